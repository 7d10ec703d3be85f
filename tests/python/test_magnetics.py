"""Magnetic devices from Python: the CircuitBuilder adders for transformers and saturable inductors, their argument
conversion and refusals, runs through them, and the Jiles-Atherton probes ja_replay / ja_evaluate."""
import math
import pickle

import numpy as np
import pytest

import _tarvex as tv

MU0 = 1.2566370614359173e-6
# Core of the probes: 50 turns on 1 cm² x 10 cm with a 0.1 mm gap, the default soft material.
CORE = dict(N=50.0, Ae=1e-4, le=0.1, lg=1e-4, Ms=4e5, a=50.0, alpha=5e-5, c=0.2, k=30.0)


def names(b):
    return [d.name for d in b.devices()]


def sine_run(b, t_end, dt=1e-6, t_start=0.0, resume_from=None):
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(dt)
    opts = tv.SimulationOptions(t_start, t_end, dt)
    return tv.run_transient(cache, g, p, opts, lambda t: tv.SwitchStateMask(g.num_switches), resume_from=resume_from)


def test_adders_return_the_builder_and_name_their_branches():
    b = tv.CircuitBuilder()
    assert b.add_transformer("T1", "a", "0", "b", "0", 1e-3, 4e-3, 0.95) is b
    assert b.add_ideal_transformer("X1", "c", "0", "d", "0", 2.0) is b
    assert b.add_multi_winding_transformer("W", [["e", "0", 1e-3], ("f", "0", 2e-3)], [[1, 0.9], [0.9, 1]]) is b
    assert b.add_inductor("La", "g", "0", 1e-3) is b
    assert b.add_inductor("Lb", "h", "0", 1e-3) is b
    assert b.add_inductor_coupling("La", "Lb", 0.5) is b
    assert b.add_saturable_inductor("S1", "i", "0", 1e-3, 2.0) is b
    assert b.add_saturable_inductor_table("S2", "j", "0", [0, 1, 2], [0, 1e-3, 1.5e-3]) is b
    assert b.add_gapped_core_inductor("S3", "k", "0", 20, 1.25e-4, 0.08, 5e-4) is b
    assert b.add_hysteretic_core_inductor("S4", "l", "0", 50, 1e-4, 0.1, 0.0, Ms=4e5, a=50, alpha=5e-5, c=0.2,
                                          k=30) is b
    assert b.add_saturable_transformer("ST", "m", "0", "n", "0", 20, 40, 1.25e-4, 0.08, 5e-4) is b
    assert b.add_saturable_transformer_n("SN", "o", "0", 10, 1e-6, [("p", "0", 5, 0.0), ["q", "0", 20, 1e-6]],
                                         1.25e-4, 0.08, 5e-4) is b
    assert names(b) == ["T1.p", "T1.s", "X1", "W.w0", "W.w1", "La", "Lb", "S1", "S2", "S3", "S4", "ST.m", "ST",
                        "SN.lp", "SN.m", "SN.s0", "SN.ls1", "SN.s1"]
    kinds = {c["name"]: c["kind"] for c in b.components()}
    assert kinds["X1"] == "ideal_transformer" and kinds["S4"] == "saturable_inductor" and kinds["W.w1"] == "inductor"
    # The single-secondary form builds exactly what the N-secondary one does.
    c, d = tv.CircuitBuilder(), tv.CircuitBuilder()
    c.add_saturable_transformer("V", "p", "0", "s", "0", 20, 40, 1.25e-4, 0.08, 5e-4, L_leak_p=1e-6, L_leak_s=2e-6)
    d.add_saturable_transformer_n("V", "p", "0", 20, 1e-6, [("s", "0", 40, 2e-6)], 1.25e-4, 0.08, 5e-4)
    assert names(c) == names(d) == ["V.lp", "V.m", "V.ls", "V"]
    assert c.state_var_names() == d.state_var_names()


def test_conversion_errors_are_type_errors():
    b = tv.CircuitBuilder()
    with pytest.raises(TypeError):
        b.add_multi_winding_transformer("W", [("a", "0")])
    with pytest.raises(TypeError):
        b.add_multi_winding_transformer("W", [("a", "0", "1mH"), ("b", "0", 1e-3)])
    with pytest.raises(TypeError):
        b.add_saturable_transformer_n("T", "p", "0", 20, 0.0, [("s", "0", 40)], 1e-4, 0.08, 0.0)
    with pytest.raises(TypeError):
        b.add_gapped_core_inductor("L", "a", "0", 20, 1e-4, 0.08, 5e-4, knots=128.0)
    with pytest.raises(TypeError):
        b.add_hysteretic_core_inductor("L", "a", "0", 50, 1e-4, 0.1, 0.0, a=50, alpha=5e-5, c=0.2, k=30)
    with pytest.raises(TypeError):
        b.add_hysteretic_core_inductor("L", "a", "0", 50, 1e-4, 0.1, 0.0, 4e5, 50, 5e-5, 0.2, 30, substeps_min=8.0)
    assert b.graph.num_nodes == 0 and b.num_branches == 0


def test_native_refusals_are_value_errors_and_leave_the_builder_untouched():
    b = tv.CircuitBuilder()
    b.add_inductor("L1", "a", "0", 1e-3)
    b.add_resistor("R1", "a", "0", 1.0)
    refusals = [
        (lambda: b.add_multi_winding_transformer("W", [("x", "0", 1e-3)]), "at least 2 windings (got 1)"),
        # k12 = k13 = 1 with k23 = 0: no magnetic structure has that matrix (k = 1 everywhere is fine).
        (lambda: b.add_multi_winding_transformer("W", [("x", "0", 1e-3), ("y", "0", 1e-3), ("z", "0", 1e-3)],
                                                 [[1, 1, 1], [1, 1, 0], [1, 0, 1]]),
         "not realisable"),
        (lambda: b.add_multi_winding_transformer("W", [("x", "0", 1e-3), ("y", "0", 0.0)], [[1, 0.5]]),
         "every winding inductance must be > 0 (got 0)"),
        (lambda: b.add_ideal_transformer("X", "gnd", "0", "s", "t", 2.0), "primary terminals are the same node"),
        (lambda: b.add_transformer("T", "x", "0", "y", "0", 1e-3, float("nan")), "L_p and L_s must be > 0"),
        (lambda: b.add_inductor_coupling("L1", "R1", 0.5), "'R1' is not a linear inductor"),
        (lambda: b.add_saturable_inductor("S", "x", "0", 1e-3, -1.0), "I_sat must be > 0 (got -1)"),
        (lambda: b.add_saturable_inductor_table("S", "x", "0", [0, 1], [0, 1e-3]),
         'add_saturable_inductor_table("S"): a flux table needs at least 3 knots'),
        (lambda: b.add_gapped_core_inductor("S", "x", "0", 20, 2e-2, 0.08, 5e-4), "is this mm\u00b2 typed as m\u00b2?"),
        (lambda: b.add_hysteretic_core_inductor("S", "x", "0", 50, 1e-4, 0.1, 0.0, 4e5, 50, 4e-4, 0.2, 30),
         "not a soft magnet"),
        (lambda: b.add_saturable_transformer("T", "x", "0", "y", "0", 20, 40, 2e-2, 0.08, 5e-4, L_leak_p=1e-6),
         'add_gapped_core_inductor("T.m"): Ae = 0.02'),
    ]
    for call, part in refusals:
        with pytest.raises(ValueError, match=None) as info:
            call()
        assert part in str(info.value), str(info.value)
        assert b.graph.num_nodes == 1 and b.num_branches == 2, part
    with pytest.raises(IndexError, match="nosuch"):
        b.add_inductor_coupling("L1", "nosuch", 0.5)


NOT_REALISABLE = "these couplings are not realisable"


def three_inductors():
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("V1", "in", "0", 0.0, 10.0, 1e3)
    b.add_resistor("R1", "in", "a", 10.0)
    for name, node, L in (("La", "a", 1e-3), ("Lb", "b", 4e-3), ("Lc", "c", 2e-3)):
        b.add_inductor(name, node, "0", L)
    b.add_resistor("Rb", "b", "0", 10.0)
    b.add_resistor("Rc", "c", "0", 10.0)
    return b


@pytest.mark.parametrize("before, call, part", [
    ([("La", "Lb", 0.5)], ("La", "Lb", 0.5), 'add_inductor_coupling("La", "Lb"): these inductors are already coupled'),
    ([("La", "Lb", 0.5)], ("Lb", "La", 0.2), "already coupled (k = 0.5)"),
    # k_ab = k_ac = 1 forces k_bc = 1: every other k_bc has a negative eigenvalue.
    ([("La", "Lb", 1.0), ("La", "Lc", 1.0)], ("Lb", "Lc", 0.0), NOT_REALISABLE),
    ([("La", "Lb", 1.0), ("La", "Lc", 1.0)], ("Lb", "Lc", 0.9), "not positive semi-definite"),
    ([("La", "Lb", 0.99), ("Lb", "Lc", 0.99)], ("Lc", "La", 0.0), "(coupled set 'Lc', 'La', 'Lb')"),
], ids=["same-pair", "same-pair-reversed", "k-1-1-0", "k-1-1-0.9", "tight-chain-open"])
def test_inductor_coupling_refuses_duplicates_and_unrealisable_sets(before, call, part):
    b = three_inductors()
    for args in before:
        b.add_inductor_coupling(*args)
    state = (names(b), b.num_branches, b.graph.num_nodes, b.state_var_names())
    with pytest.raises(ValueError) as info:
        b.add_inductor_coupling(*call)
    assert part in str(info.value), str(info.value)
    assert (names(b), b.num_branches, b.graph.num_nodes, b.state_var_names()) == state
    # Nothing of the refused coupling stays: the pair is still free for a coupling the set can have.
    if len(before) == 2:
        b.add_inductor_coupling(call[0], call[1], 1.0 if before[0][2] == 1.0 else 0.99)


def test_inductor_coupling_refusal_is_the_multi_winding_one():
    pairwise = three_inductors()
    pairwise.add_inductor_coupling("La", "Lb", 1.0)
    pairwise.add_inductor_coupling("La", "Lc", 1.0)
    with pytest.raises(ValueError) as a:
        pairwise.add_inductor_coupling("Lb", "Lc", 0.0)
    with pytest.raises(ValueError) as b:
        tv.CircuitBuilder().add_multi_winding_transformer(
            "W", [("a", "0", 1e-3), ("b", "0", 4e-3), ("c", "0", 2e-3)], [[1, 1, 1], [1, 1, 0], [1, 0, 1]])
    advice = "Three windings with k12 = k13 = 1 and k23 < 1 is the classic case"
    assert str(a.value)[str(a.value).index(advice):] == str(b.value)[str(b.value).index(advice):]
    assert NOT_REALISABLE in str(a.value) and NOT_REALISABLE in str(b.value)


def trbdf2_run(b, t_end):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-6)
    idle = tv.SwitchStateMask(b.graph.num_switches)
    return tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, t_end, 1e-6, 1e-9, 1e-6, 1e-5, lambda t: idle)[0]


def ac_sweep(b):
    names_ = b.state_var_names()
    return tv.run_mna_sweep_kernel(b.graph, b.pool, tv.SwitchStateMask(b.graph.num_switches), [1e3],
                                   names_.index("I(La)"), names_.index("V(a)"))


# A pair never coupled stays at k = 0 when the set is used: k_ab = k_ac = 1 with b and c left uncoupled is the
# indefinite set that drove a passive 10 V circuit to 6e49 V. Each run refuses it before its first step.
@pytest.mark.parametrize("run_it, who", [
    (lambda b: sine_run(b, 1e-4), "HistoryState"),
    (lambda b: trbdf2_run(b, 1e-4), "HistoryState"),
    (ac_sweep, "run_mna_sweep"),
], ids=["fixed-step", "trbdf2", "ac-sweep"])
@pytest.mark.parametrize("pairs", [
    [("La", "Lb", 1.0), ("La", "Lc", 1.0)],
    [("La", "Lb", 0.99), ("Lb", "Lc", 0.99)],
], ids=["k-1-1-gap", "tight-chain-gap"])
def test_runs_refuse_a_coupled_set_left_unrealisable(run_it, who, pairs):
    b = three_inductors()
    for pair in pairs:
        b.add_inductor_coupling(*pair)
    with pytest.raises(ValueError) as info:
        run_it(b)
    assert str(info.value).startswith(f"{who}: the couplings among 'La', 'Lb', 'Lc' (a pair never coupled has "
                                      "k = 0): " + NOT_REALISABLE), str(info.value)
    # Closing the set with the coupling it needs makes it realisable, and the run goes through.
    b.add_inductor_coupling("Lb" if pairs[0][2] == 1.0 else "La", "Lc", 1.0 if pairs[0][2] == 1.0 else 0.98)
    run_it(b)


def test_realisable_tight_couplings_run_bounded():
    # Three windings pair-wise at k = 0.99 from a 10 V source: every node stays within the source's swing.
    b = three_inductors()
    for pair in (("La", "Lb"), ("La", "Lc"), ("Lb", "Lc")):
        b.add_inductor_coupling(*pair, 0.99)
    r = sine_run(b, 2e-3)
    assert np.all(np.isfinite(r.states))
    volts = [b.state_var_names().index(f"V({n})") for n in ("a", "b", "c")]
    # A passive network driven by 10 V: turns ratios up to sqrt(4e-3 / 1e-3) = 2 bound the windings' voltages.
    assert np.abs(r.states[:, volts]).max() < 25.0


@pytest.mark.parametrize("k_matrix, part", [
    ([[1, 0.5, 0.5], [0.5, 1], [0.5, 0.5, 1]], "gives no k[1][2] (row 1 has 2 entries)"),
    ([[1, 0.5, 0.5]], "gives no k[1][2] (row 1 has 0 entries)"),
    ([[1, 0.5], [0.5, 1]], "gives no k[0][2] (row 0 has 2 entries)"),
], ids=["short-row", "missing-row", "2x2-for-3"])
def test_multi_winding_refuses_a_k_matrix_with_missing_entries(k_matrix, part):
    b = tv.CircuitBuilder()
    with pytest.raises(ValueError) as info:
        b.add_multi_winding_transformer("W", [("a", "0", 1e-3), ("b", "0", 1e-3), ("c", "0", 1e-3)], k_matrix)
    assert 'add_multi_winding_transformer("W"): k_matrix' in str(info.value)
    assert part in str(info.value)
    assert b.num_branches == 0 and b.graph.num_nodes == 0


def test_defaults_of_the_core_adders():
    doc = tv.CircuitBuilder.add_gapped_core_inductor.__doc__
    assert "mu_r0: typing.SupportsFloat" in doc and "= 2000.0" in doc and "knots: typing.SupportsInt" in doc
    assert "= 128" in doc and "B_sat: typing.SupportsFloat | typing.SupportsIndex = 0.35" in doc
    doc = tv.CircuitBuilder.add_saturable_transformer.__doc__
    assert "L_leak_p: typing.SupportsFloat | typing.SupportsIndex = 0.0" in doc
    doc = tv.CircuitBuilder.add_saturable_transformer_n.__doc__
    assert "L_leak_p: typing.SupportsFloat | typing.SupportsIndex," in doc  # no default here


def test_two_winding_transformer_run_gives_the_open_circuit_ratio():
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("V1", "p", "0", 0.0, 1.0, 1e3)
    b.add_transformer("T1", "p", "0", "s", "0", 1e-3, 4e-3, 0.9)
    b.add_resistor("RL", "s", "0", 1e6)
    r = sine_run(b, 3e-3)
    v_s = r.states[r.states.shape[0] // 2:, b.state_var_names().index("V(s)")]
    assert v_s.max() == pytest.approx(0.9 * 2.0, rel=1e-3)


def test_saturable_devices_run_and_their_history_is_in_the_snapshot():
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("V1", "in", "0", 0.0, 3.0, 1e3)
    b.add_resistor("R1", "in", "a", 1.0)
    b.add_hysteretic_core_inductor("LH", "a", "0", 50, 1e-4, 0.1, 1e-4, 4e5, 50, 5e-5, 0.2, 30)
    r = sine_run(b, 2e-3)
    i = r.states[:, b.state_var_names().index("I(LH)")]
    assert np.all(np.isfinite(i)) and np.abs(i).max() > 0.1
    snap = r.final_snapshot
    assert len(snap.saturable_history) == 7
    # The recorded winding current replayed through ja_replay ends where the run's core ended.
    H, M, B = tv.ja_replay(50, 1e-4, 0.1, 1e-4, 4e5, 50, 5e-5, 0.2, 30, 0.0, i[1:])
    assert H[-1] == pytest.approx(snap.saturable_history[3], rel=1e-9, abs=1e-9)
    assert M[-1] == pytest.approx(snap.saturable_history[4], rel=1e-9, abs=1e-9)
    # A pickled snapshot carries the core state: resuming from it continues the run.
    whole = sine_run(b, 3e-3)
    resumed = sine_run(b, 3e-3, t_start=snap.t, resume_from=pickle.loads(pickle.dumps(snap)))
    np.testing.assert_allclose(resumed.final_snapshot.saturable_history, whole.final_snapshot.saturable_history,
                               rtol=1e-9, atol=1e-9)


def ja_rule_substeps(dH):
    n = math.ceil(2 * abs(dH) / max(1e-12, 0.25 * CORE["a"]))
    return max(min(n, 4096), 8)


def test_ja_replay_chained_with_ja_evaluate_reproduces_the_next_sample():
    cur = 1.5 * np.sin(np.linspace(0, 4 * math.pi, 200))
    H, M, B = tv.ja_replay(M0=1e3, current=cur, **CORE)
    for arr in (H, M, B):
        assert arr.dtype == np.float64 and arr.shape == (200,) and arr.flags.owndata
    np.testing.assert_allclose(B, MU0 * (H + M), rtol=1e-15)
    assert np.all(np.abs(M) <= CORE["Ms"])
    direction = 1.0
    prev_H = 0.0
    for j in range(len(cur) - 1):
        dH = H[j] - prev_H
        direction = 1.0 if dH > 0 else (-1.0 if dH < 0 else direction)
        n_sub = ja_rule_substeps(dH)
        out = tv.ja_evaluate(H_n=H[j], M_n=M[j], n_sub=n_sub, hint=direction, i=cur[j + 1], **CORE)
        assert len(out) == 5
        assert out[0] == H[j + 1] and out[1] == M[j + 1]
        assert out[2] == pytest.approx(CORE["N"] * CORE["Ae"] * MU0 * (out[0] + out[1]), rel=1e-14)
        assert out[3] > 0 and out[4] >= 0
        prev_H = H[j]
    # The first sample always starts from H = 0, M = M0: replaying from the second sample on differs.
    H2, M2, _ = tv.ja_replay(M0=1e3, current=cur[1:], **CORE)
    assert H2[0] != H[1]


def test_ja_probe_edge_cases():
    H, M, B = tv.ja_replay(M0=0.0, current=np.array([]), **CORE)
    assert H.shape == M.shape == B.shape == (0,)
    with pytest.raises(ValueError, match="array has incorrect number of dimensions: 2; expected 1"):
        tv.ja_replay(M0=0.0, current=np.zeros((2, 2)), **CORE)
    bad = dict(CORE, Ms=0.0)
    with pytest.raises(ValueError, match="^ja_replay: Ms = 0"):
        tv.ja_replay(M0=0.0, current=np.zeros((2, 2)), **bad)
    with pytest.raises(TypeError):
        tv.ja_replay(M0=0.0, current="abc", **CORE)
    # Sub-step counts out of range are clamped, and a huge finite current gives numbers, never a crash.
    ref = tv.ja_evaluate(H_n=10.0, M_n=100.0, n_sub=4096, hint=1.0, i=0.5, **CORE)
    assert tv.ja_evaluate(H_n=10.0, M_n=100.0, n_sub=10**15, hint=1.0, i=0.5, **CORE) == ref
    low = tv.ja_evaluate(H_n=10.0, M_n=100.0, n_sub=1, hint=1.0, i=0.5, **CORE)
    assert tv.ja_evaluate(H_n=10.0, M_n=100.0, n_sub=-7, hint=1.0, i=0.5, **CORE) == low
    out = tv.ja_evaluate(H_n=0.0, M_n=0.0, n_sub=8, hint=1.0, i=1e300, **CORE)
    assert len(out) == 5
    H, M, B = tv.ja_replay(M0=0.0, current=[0.1, 1e300, 0.2], **CORE)
    assert H.shape == (3,)


NAN, INF = float("nan"), float("inf")
STATE = dict(H_n=10.0, M_n=100.0, n_sub=8, hint=1.0, i=0.5)


@pytest.mark.parametrize("call, message", [
    (lambda: tv.ja_replay(M0=0.0, current=[0.1, NAN, 0.2], **CORE), "ja_replay: current[1] must be finite (got nan)"),
    (lambda: tv.ja_replay(M0=0.0, current=[INF], **CORE), "ja_replay: current[0] must be finite (got inf)"),
    (lambda: tv.ja_replay(M0=0.0, current=np.array([0.0, 1.0, -INF]), **CORE),
     "ja_replay: current[2] must be finite (got -inf)"),
    (lambda: tv.ja_evaluate(**dict(STATE, i=NAN), **CORE), "ja_evaluate: i must be finite (got nan)"),
    (lambda: tv.ja_evaluate(**dict(STATE, i=INF), **CORE), "ja_evaluate: i must be finite (got inf)"),
    (lambda: tv.ja_evaluate(**dict(STATE, H_n=NAN), **CORE), "ja_evaluate: H_n must be finite (got nan)"),
    (lambda: tv.ja_evaluate(**dict(STATE, M_n=-INF), **CORE), "ja_evaluate: M_n must be finite (got -inf)"),
    (lambda: tv.ja_evaluate(**dict(STATE, hint=NAN), **CORE), "ja_evaluate: hint must be finite (got nan)"),
], ids=["replay-nan", "replay-inf", "replay-minus-inf", "evaluate-i-nan", "evaluate-i-inf", "evaluate-H_n",
        "evaluate-M_n", "evaluate-hint"])
def test_ja_probes_refuse_non_finite_samples(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value).startswith(message), str(info.value)


@pytest.mark.parametrize("L_0, L_residual, message", [
    (-1e-3, 0.0, 'add_saturable_inductor("S"): L_0 must be > 0 (got -0.001)'),
    (1e-3, -1e-5, 'add_saturable_inductor("S"): L_residual must be >= 0 (got -1e-05)'),
    (-1e-3, -1e-5, "L_0 must be > 0"),
    (0.0, 1e-5, "L_0 must be non-zero (got 0)"),
    (1e-3, NAN, "L_residual must be finite (got nan)"),
], ids=["negative-L0", "negative-Lres", "both-negative", "zero-L0", "nan-Lres"])
def test_saturable_inductor_refuses_inductances_that_grow_without_bound(L_0, L_residual, message):
    b = tv.CircuitBuilder()
    b.add_resistor("R1", "a", "0", 1.0)
    with pytest.raises(ValueError) as info:
        b.add_saturable_inductor("S", "a", "0", L_0, 2.0, L_residual)
    assert message in str(info.value), str(info.value)
    assert names(b) == ["R1"] and b.graph.num_nodes == 1


def test_saturable_inductor_without_residual_inductance_stays_bounded():
    # L_residual = 0 is the fully saturated short: the current is held by the resistor, |i| <= V/R.
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("V1", "in", "0", 0.0, 10.0, 1e3)
    b.add_resistor("R1", "in", "a", 2.0)
    b.add_saturable_inductor("S", "a", "0", 1e-3, 0.5, 0.0)
    r = sine_run(b, 2e-3)
    i = r.states[:, b.state_var_names().index("I(S)")]
    assert np.all(np.isfinite(i))
    assert np.abs(i).max() <= 10.0 / 2.0 * (1 + 1e-6)
    assert np.abs(i).max() > 2.0  # it did saturate: far beyond I_sat


def three_winding_under_load(L, dt, run):
    """100 V, 50 Hz on the primary of a three-winding transformer given no k_matrix (k = 1 everywhere), 10 ohm on
    the second winding and 20 ohm on the third, for three periods. Returns t and the three winding voltages."""
    b = tv.CircuitBuilder()
    b.add_sine_voltage_source("V", "p", "0", 0.0, 100.0, 50.0)
    b.add_multi_winding_transformer("T", [("p", "0", L[0]), ("s", "0", L[1]), ("u", "0", L[2])])
    b.add_resistor("Rs", "s", "0", 10.0)
    b.add_resistor("Ru", "u", "0", 20.0)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    idle = tv.SwitchStateMask(0)
    if run == "fixed":
        res = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 0.06, dt), lambda t: idle)
    else:
        res = tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, 0.06, 1e-6, 1e-9, dt, 10 * dt, lambda t: idle)[0]
    x = res.states
    return np.asarray(res.times), [x[:, b.node_id_of(n)] for n in ("p", "s", "u")]


@pytest.mark.parametrize("run", ["fixed", "trbdf2"])
@pytest.mark.parametrize("L", [(1e-2, 1e-2, 1e-2), (1e-2, 4e-2, 0.25e-2), (2e-3, 0.5e-3, 18e-3)],
                         ids=["1:1:1", "1:2:0.5", "1:0.5:3"])
def test_perfectly_coupled_three_winding_transformer_gives_the_turns_ratios(L, run):
    # With k = 1 every winding links the same flux: v_j = n_j·v_p with n_j = sqrt(L_j/L_1), whatever the loads.
    # Checked to 1e-6 of the 100 V amplitude (the fixed-step run gives about 1e-9).
    t, (vp, vs, vu) = three_winding_under_load(L, 1e-5, run)
    assert np.abs(vp).max() == pytest.approx(100.0, rel=1e-3)
    for v, Lj in ((vs, L[1]), (vu, L[2])):
        np.testing.assert_allclose(v, math.sqrt(Lj / L[0]) * vp, atol=1e-4)
