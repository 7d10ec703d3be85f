"""The per-switch-mask cache from Python: construction and lifetime, eager and lazy builds, the byte budget,
counters, parametric refactorisation and the switch census."""
import gc
import pickle
import signal

import numpy as np
import pytest

import _tarvex as tv


def switched_divider(n_switches=2, r1=1000.0, c1=1e-6):
    """V1 -> in, R1 in-mid, R2 mid-gnd, C1 mid-gnd, and n switches from mid to ground through 1 kOhm each
    (ideal when open, so the DC divider ratio is exact)."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "gnd", 10.0)
    b.add_resistor("R1", "in", "mid", r1)
    b.add_resistor("R2", "mid", "gnd", 3000.0)
    b.add_capacitor("C1", "mid", "gnd", c1)
    for k in range(n_switches):
        b.add_switch(f"S{k}", "mid", f"s{k}", 1e3, 0.0)
        b.add_resistor(f"Rs{k}", f"s{k}", "gnd", 1000.0)
    return b


def mid_voltage(b):
    x = tv.compute_dc_op(b.graph, b.pool, tv.SwitchStateMask(b.graph.num_switches), 0.0, 0.0)
    return x[b.node_id_of("mid")]


# ---------------------------------------------------------------------------------------------------------
# Construction, defaults, lifetime

def test_fresh_cache_defaults():
    b = switched_divider()
    c = tv.PwlStateSpaceCache(b.graph, b.pool)
    assert c.dt() == 0.0
    assert c.num_built_segments() == 0
    assert c.num_event_entries() == 0
    assert c.segment_budget_bytes() == 1073741824
    assert c.segment_cache_bytes() == 0
    m = c.metrics()
    for name in ("rank1_hits", "multi_bit_rank1_hits", "full_refactor_hits", "fallbacks", "segment_evictions",
                 "event_hits", "event_refactors", "event_builds"):
        assert getattr(m, name) == 0
    assert repr(m) == "CacheMetrics(evictions=0, event_hits=0, event_refactors=0, event_builds=0)"


def test_records_cannot_be_built_or_changed_from_python():
    for cls in (tv.CacheMetrics, tv.ParametricRefactorResult):
        with pytest.raises(TypeError):
            cls()
    b = switched_divider()
    c = tv.PwlStateSpaceCache(b.graph, b.pool)
    m = c.metrics()
    with pytest.raises(AttributeError):
        m.event_hits = 3
    with pytest.raises(AttributeError):
        c.extra = 1
    with pytest.raises(TypeError):
        pickle.dumps(c)


def test_cache_keeps_graph_and_pool_alive():
    b = switched_divider(1)
    c = tv.PwlStateSpaceCache(b.graph, b.pool)
    del b
    gc.collect()
    c.build(1e-6)
    assert c.num_built_segments() == 2


# ---------------------------------------------------------------------------------------------------------
# Builds

@pytest.mark.parametrize("n_switches", [0, 1, 3])
def test_eager_build_makes_every_mask(n_switches):
    b = switched_divider(n_switches)
    c = tv.PwlStateSpaceCache(b.graph, b.pool)
    c.build()
    assert c.dt() == 0.0
    assert c.num_built_segments() == 2 ** n_switches
    c.build(2e-6)
    assert c.dt() == 2e-6
    assert c.num_built_segments() == 2 ** n_switches
    assert c.segment_cache_bytes() > 0


def test_lazy_build_defers_every_segment():
    b = switched_divider(3)
    c = tv.PwlStateSpaceCache(b.graph, b.pool)
    c.build(1e-6)
    assert c.num_built_segments() == 8
    c.build_lazy(5e-7)  # discards what the eager build made
    assert c.dt() == 5e-7
    assert c.num_built_segments() == 0
    assert c.segment_cache_bytes() == 0
    with pytest.raises(TypeError):
        c.build_lazy()  # dt is required here


def test_eager_build_refuses_64_switches():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "gnd", 1.0)
    for k in range(64):
        b.add_switch(f"S{k}", "a", "gnd", 1.0, 1e-9)
    c = tv.PwlStateSpaceCache(b.graph, b.pool)
    with pytest.raises(ValueError, match=r"^SwitchStateEnumerator: num_switches >= 64 is unsupported"):
        c.build(1e-6)
    c.build_lazy(1e-6)  # the lazy path is the way out
    assert c.num_built_segments() == 0


def test_singular_mask_fails_the_eager_build():
    # A node reached only through a switch floats when the switch is open.
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "gnd", 1.0)
    b.add_switch("S0", "a", "f", 1.0, 0.0)
    b.add_resistor("R0", "a", "gnd", 10.0)
    c = tv.PwlStateSpaceCache(b.graph, b.pool)
    with pytest.raises(RuntimeError, match=r"^PwlStateSpaceCache: (structurally|numerically) singular for mask"):
        c.build(1e-6)


def test_a_run_after_ctrl_c_stopped_an_eager_build_builds_the_masks_it_meets():
    """A chain of 14 switches (16,384 masks): Ctrl-C (a KeyboardInterrupt from a signal handler, which the build
    runs between masks) stops the build part-way. A run then builds the masks the build did not reach and returns
    what a run on a lazily built cache returns, where it used to fail at the first missing mask."""
    n = 14
    b = tv.CircuitBuilder()
    b.add_voltage_source("V", "n0", "0", 10.0)
    for k in range(n):
        b.add_switch(f"S{k}", f"n{k}", f"n{k + 1}", 1e3, 1e-9)
        b.add_resistor(f"R{k}", f"n{k + 1}", "0", 10.0)
    b.add_capacitor("C", f"n{n}", "0", 1e-6)
    all_on = tv.SwitchStateMask(n)
    for k in range(n):
        all_on.set(k, True)
    armed = []

    def on_alarm(*_):
        if armed:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        # The alarm repeats until it lands inside a build (one landing before the call stops nothing built).
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        for _ in range(50):
            cache = tv.PwlStateSpaceCache(b.graph, b.pool)
            try:
                armed.append(True)
                cache.build(1e-6)
            except KeyboardInterrupt:
                pass
            finally:
                armed.clear()
            if 0 < cache.num_built_segments() < 2 ** (n - 1):  # short of the all-on mask (the 10,923rd)
                break
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0.0)
        signal.signal(signal.SIGALRM, previous)
    built = cache.num_built_segments()
    assert 0 < built < 2 ** (n - 1) and cache.dt() == 1e-6
    lazy = tv.PwlStateSpaceCache(b.graph, b.pool)
    lazy.build_lazy(1e-6)
    opts = tv.SimulationOptions(0.0, 1e-5, 1e-6)
    runs = [tv.run_transient(c, b.graph, b.pool, opts, lambda t: all_on).states for c in (cache, lazy)]
    np.testing.assert_array_equal(runs[0], runs[1])
    assert runs[0][-1, b.state_var_names().index(f"V(n{n})")] > 0.0
    assert cache.num_built_segments() == built + 1  # the all-on mask
    cache.build(1e-6)  # a whole build afterwards is the ordinary eager cache
    assert cache.num_built_segments() == 2 ** n


def test_segment_budget():
    b = switched_divider()
    c = tv.PwlStateSpaceCache(b.graph, b.pool)
    c.set_segment_budget_bytes(0)
    assert c.segment_budget_bytes() == 0
    c.set_segment_budget_bytes(12345)
    assert c.segment_budget_bytes() == 12345
    with pytest.raises(TypeError):
        c.set_segment_budget_bytes(-1)


# ---------------------------------------------------------------------------------------------------------
# Parametric refactorisation

def test_refactor_updates_every_segment_and_the_pool():
    b = switched_divider(2)
    c = tv.PwlStateSpaceCache(b.graph, b.pool)
    c.build(1e-6)
    assert mid_voltage(b) == pytest.approx(7.5, rel=1e-12)
    r = c.refactor_parametric(b.branch_id_of("R1"), 3000.0)
    assert r.masks_processed == 4
    assert r.path_refactor_hits + r.fallback_hits == r.masks_processed
    assert r.wall_time_us >= 0.0
    # The new value went into the builder's pool: the divider is now 3k over 3k.
    assert mid_voltage(b) == pytest.approx(5.0, rel=1e-12)
    assert c.num_built_segments() == 4


def test_refactor_batch_applies_in_order():
    b = switched_divider(1)
    c = tv.PwlStateSpaceCache(b.graph, b.pool)
    c.build(1e-6)
    v1, r1, r2, c1 = (b.branch_id_of(n) for n in ("V1", "R1", "R2", "C1"))
    r = c.refactor_parametric_batch([(v1, 4.0), (r1, 1000.0), (r2, 1000.0), (c1, 2e-6), (r1, 3000.0)])
    assert r.masks_processed == 2
    assert r.path_refactor_hits + r.fallback_hits == 2
    # V = 4, R1 = 3k (the later update wins), R2 = 1k.
    assert mid_voltage(b) == pytest.approx(1.0, rel=1e-12)


def test_refactor_empty_batch_changes_nothing():
    b = switched_divider(1)
    c = tv.PwlStateSpaceCache(b.graph, b.pool)
    c.build(1e-6)
    r = c.refactor_parametric_batch([])
    assert (r.masks_processed, r.path_refactor_hits, r.fallback_hits) == (0, 0, 0)
    assert c.num_built_segments() == 2
    assert mid_voltage(b) == pytest.approx(7.5, rel=1e-12)


def test_refactor_current_only_touches_the_pool_alone():
    b = switched_divider(1)
    c = tv.PwlStateSpaceCache(b.graph, b.pool)
    c.build(1e-6)
    r = c.refactor_parametric(b.branch_id_of("R2"), 1000.0, tv.ParametricRefactorMode.CurrentOnly)
    assert (r.masks_processed, r.path_refactor_hits, r.fallback_hits) == (0, 0, 0)
    assert mid_voltage(b) == pytest.approx(5.0, rel=1e-12)


def test_refactor_errors():
    b = switched_divider(1)
    c = tv.PwlStateSpaceCache(b.graph, b.pool)
    c.build(1e-6)
    with pytest.raises(IndexError, match=r"^DevicePool::kind_of: branch_id 99 not registered$"):
        c.refactor_parametric(99, 1.0)
    s0 = b.branch_id_of("S0")
    with pytest.raises(IndexError) as info:
        c.refactor_parametric(s0, 1.0)
    assert str(info.value) == (
        f"PwlStateSpaceCache::refactor_parametric: branch {s0} has device kind 2 which is not supported by the "
        "v1.4.0 parametric refactor pipeline (Resistor / Inductor / Capacitor / VoltageSource only). Rebuild the "
        "cache via build_lazy(dt) after updating this device.")
    with pytest.raises(IndexError):
        c.refactor_parametric_batch([(b.branch_id_of("R1"), 2000.0), (s0, 1.0)])
    # Branch ids are 32-bit: a wider int is refused rather than narrowed onto another branch.
    with pytest.raises(TypeError):
        c.refactor_parametric(2 ** 32 + b.branch_id_of("R1"), 5.0)
    with pytest.raises(TypeError):
        c.refactor_parametric_batch([(2 ** 32, 5.0)])
    with pytest.raises(TypeError):
        c.refactor_parametric_batch([b.branch_id_of("R1")])
    with pytest.raises(TypeError):
        c.refactor_parametric(b.branch_id_of("R1"), 5.0, 1)


def test_refactor_mode_enum():
    M = tv.ParametricRefactorMode
    assert {k: int(v) for k, v in M.__members__.items()} == {"AllActive": 0, "CurrentOnly": 1}
    assert repr(M.CurrentOnly) == "<ParametricRefactorMode.CurrentOnly: 1>"
    assert str(M.AllActive) == "ParametricRefactorMode.AllActive"
    assert M(1) == M.CurrentOnly and M(7).name == "???"
    assert pickle.loads(pickle.dumps(M.CurrentOnly)) == M.CurrentOnly
    assert not hasattr(tv, "AllActive")
    doc = tv.PwlStateSpaceCache.refactor_parametric.__doc__
    assert "mode: _tarvex.ParametricRefactorMode = <ParametricRefactorMode.AllActive: 0>" in doc
    assert "-> _tarvex.ParametricRefactorResult" in doc


# ---------------------------------------------------------------------------------------------------------
# Runs through the cache (lazy segments, eviction, refreshed factors)

def run(cache, b, switch_fn, t_end, dt):
    if not hasattr(tv, "run_transient") or not hasattr(tv, "SimulationOptions"):
        pytest.skip("the transient run is not registered in this build")
    opts = tv.SimulationOptions()
    opts.t_start = 0.0
    opts.t_end = t_end
    opts.dt = dt
    return tv.run_transient(cache, b.graph, b.pool, opts, switch_fn)


def all_masks_schedule(T):
    # Four windows, one per mask of two switches.
    masks = []
    for k in range(4):
        m = tv.SwitchStateMask(2)
        m.set(0, bool(k & 1))
        m.set(1, bool(k & 2))
        masks.append(m)
    return tv.NativeMultiMaskPwm(T, [0.25, 0.5, 0.75, 1.0], masks)


def test_lazy_run_builds_only_visited_masks():
    b = switched_divider(2)
    c = tv.PwlStateSpaceCache(b.graph, b.pool)
    c.build_lazy(1e-6)
    one = tv.SwitchStateMask(2)
    one.set(1, True)
    run(c, b, lambda t: one, 2e-5, 1e-6)
    assert c.num_built_segments() == 1


def test_byte_budget_evicts_and_rebuilds_transparently():
    b = switched_divider(2)
    sched = all_masks_schedule(2e-5)
    free = tv.PwlStateSpaceCache(b.graph, b.pool)
    free.build_lazy(1e-6)
    free.set_segment_budget_bytes(0)
    ref = run(free, b, sched, 1e-4, 1e-6)
    assert free.num_built_segments() == 4
    assert free.metrics().segment_evictions == 0
    per_segment = free.segment_cache_bytes() / 4

    tight = tv.PwlStateSpaceCache(b.graph, b.pool)
    tight.build_lazy(1e-6)
    tight.set_segment_budget_bytes(int(1.5 * per_segment))  # room for one segment
    got = run(tight, b, sched, 1e-4, 1e-6)
    assert tight.num_built_segments() <= 1
    # Five periods of four masks: every window change after the first evicts.
    assert tight.metrics().segment_evictions >= 19
    np.testing.assert_allclose(np.asarray(got.states), np.asarray(ref.states), rtol=1e-12, atol=1e-12)


def test_refactored_cache_runs_like_a_fresh_build():
    on = tv.SwitchStateMask(1)
    on.set(0, True)
    off = tv.SwitchStateMask(1)

    def sw(t):
        return on if (t % 2e-5) < 1e-5 else off

    b = switched_divider(1)
    c = tv.PwlStateSpaceCache(b.graph, b.pool)
    c.build(1e-6)
    run(c, b, sw, 1e-5, 1e-6)  # use the cache once before the change
    c.refactor_parametric_batch([(b.branch_id_of("R1"), 500.0), (b.branch_id_of("C1"), 3e-7)])
    got = run(c, b, sw, 1e-4, 1e-6)

    fresh_b = switched_divider(1, r1=500.0, c1=3e-7)
    fresh = tv.PwlStateSpaceCache(fresh_b.graph, fresh_b.pool)
    fresh.build(1e-6)
    ref = run(fresh, fresh_b, sw, 1e-4, 1e-6)
    np.testing.assert_allclose(np.asarray(got.states), np.asarray(ref.states), rtol=1e-10, atol=1e-12)


# ---------------------------------------------------------------------------------------------------------
# Switch census

def test_switch_census_diode_between_two_switches():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "gnd", 1.0)
    b.add_switch("S0", "a", "b", 1.0, 1e-9)
    b.add_diode("D0", "b", "c", 1.0, 1e-9, 0.7)
    b.add_switch("S1", "c", "gnd", 1.0, 1e-9)
    assert tv._switch_census(b.graph, b.pool) == (3, 1, [0, 2])


@pytest.mark.parametrize(
    "layout, expected",
    [
        ("", (0, 0, [])),
        ("ss", (2, 0, [0, 1])),
        ("dd", (2, 2, [])),
        ("dsdsd", (5, 3, [1, 3])),
        ("s" * 70 + "d", (71, 1, list(range(70)))),
    ],
)
def test_switch_census_table(layout, expected):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "gnd", 1.0)
    b.add_resistor("R", "a", "gnd", 1.0)  # a passive branch takes no mask bit
    for k, kind in enumerate(layout):
        if kind == "s":
            b.add_switch(f"S{k}", "a", "gnd", 1.0, 1e-9)
        else:
            b.add_diode(f"D{k}", "a", "gnd", 1.0, 1e-9, 0.7)
    assert tv._switch_census(b.graph, b.pool) == expected


def test_mosfet_body_diode_is_solver_owned():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "gnd", 1.0)
    b.add_mosfet("M1", "a", "gnd", 0.01, 1e6, True, 0.7)
    n, n_diodes, controlled = tv._switch_census(b.graph, b.pool)
    assert (n, n_diodes) == (2, 1)
    assert controlled == [b.switch_index_of("M1")]


def plain_rc():
    # 1 V, 1 kΩ, 1 µF: tau = 1 ms.
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "gnd", 1.0)
    b.add_resistor("R1", "in", "out", 1e3)
    b.add_capacitor("C1", "out", "gnd", 1e-6)
    return b


def test_refactor_through_one_cache_never_leaves_another_cache_on_old_factors():
    """Two caches over one builder: refactor_parametric through B writes C1 into the shared pool. A run on A must
    then either refuse (RuntimeError) or answer like a fresh cache, never pair its old factors with the new value
    (the run's companion history reads C from the pool)."""
    b = plain_rc()
    g, p = b.graph, b.pool
    dt = 1e-5
    a, other = tv.PwlStateSpaceCache(g, p), tv.PwlStateSpaceCache(g, p)
    a.build(dt)
    other.build(dt)
    other.refactor_parametric(b.branch_id_of("C1"), 2e-6)
    idle = tv.SwitchStateMask(0)
    opts = tv.SimulationOptions(0.0, 2e-3, dt)
    reference = tv.run_transient(other, g, p, opts, lambda t: idle)
    out = b.state_var_names().index("V(out)")
    assert reference.states[-1, out] == pytest.approx(1.0 - np.exp(-1.0), abs=1e-3)  # tau = 2 ms now
    try:
        stale = tv.run_transient(a, g, p, opts, lambda t: idle)
    except RuntimeError:
        return
    np.testing.assert_allclose(stale.states, reference.states, rtol=1e-9, atol=1e-12)


def test_direct_value_update_is_never_solved_with_old_factors():
    """An update_* on the builder after the cache factorised must not be paired with the old factors: the run
    refuses until the cache is rebuilt or refreshed, and then answers with the new value (tau = R*C)."""
    b = plain_rc()
    g, p = b.graph, b.pool
    dt = 1e-5
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build(dt)
    idle = tv.SwitchStateMask(0)
    opts = tv.SimulationOptions(0.0, 2e-3, dt)
    b.update_resistor_R("R1", 2e3)
    with pytest.raises(RuntimeError, match="changed after this cache factorised"):
        tv.run_transient(cache, g, p, opts, lambda t: idle)
    # refactor_parametric picks up the direct change too (the values in the pool are what gets factorised).
    cache.refactor_parametric(b.branch_id_of("C1"), 1e-6)
    out = b.state_var_names().index("V(out)")
    refreshed = tv.run_transient(cache, g, p, opts, lambda t: idle)
    assert refreshed.states[-1, out] == pytest.approx(1.0 - np.exp(-1.0), abs=1e-3)  # tau = 2 ms
    cache.build_lazy(dt)
    rebuilt = tv.run_transient(cache, g, p, opts, lambda t: idle)
    np.testing.assert_allclose(rebuilt.states, refreshed.states, rtol=1e-9, atol=1e-12)
