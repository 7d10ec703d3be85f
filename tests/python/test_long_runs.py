"""Long runs: a run whose stored samples cannot fit is refused before its first step, and Ctrl-C stops any run,
also one that never enters the interpreter (native schedule, samples stored rarely)."""
import itertools
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import _tarvex as tv
from conftest import _switched_rc as switched_rc
from conftest import buck_circuit

F_SW = 1e5


def buck(dt):
    b = buck_circuit()
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(dt)
    return b, cache


def options(t_end, dt, store_every=1):
    opts = tv.SimulationOptions(0.0, t_end, dt)
    opts.store_every = store_every
    return opts


def pwm(b):
    return tv.NativePwm2Switch(1.0 / F_SW, 0.5, b.graph.num_switches, True)


def fixed_step(t_end, dt, store_every=1, **kw):
    b, cache = buck(dt)
    return tv.run_transient(cache, b.graph, b.pool, options(t_end, dt, store_every), pwm(b), **kw)


def with_chain(t_end, dt, store_every=1, **kw):
    b, cache = buck(dt)
    chain = tv.CxxBlockChain()
    chain.add_pwm_generator(F_SW, duty=tv.CxxInputRef.const_value(0.5), t=tv.CxxInputRef.time(), output="g")
    sw = tv.make_chain_switch_fn(chain, b.graph.num_switches, [("g", 0)])
    return tv.run_transient_with_chain(cache, b.graph, b.pool, options(t_end, dt, store_every), sw, chain, dt, **kw)


def bdf1(t_end, dt, store_every=1):
    b = switched_rc()  # no diode: the BDF1 run refuses them
    n = b.graph.num_switches
    return tv.run_transient_bdf1(b, options(t_end, dt, store_every), lambda t: tv.SwitchStateMask(n))


# ---- stored samples that cannot fit ----------------------------------------------------------------------------

# One second at 1 ps: 10^12 + 1 samples of the buck's 5 values, each with its time and event count.
@pytest.mark.parametrize("run", [fixed_step, with_chain, bdf1], ids=["run_transient", "with_chain", "bdf1"])
def test_samples_that_cannot_fit_are_refused_before_the_first_step(run):
    b = switched_rc() if run is bdf1 else buck_circuit()
    samples, width = 10 ** 12 + 1, b.pool.state_size(b.graph)
    with pytest.raises(MemoryError) as info:
        run(1.0, 1e-12)
    text = str(info.value)
    assert text.startswith({fixed_step: "run_transient: ", with_chain: "run_transient_with_chain: ",
                            bdf1: "run_transient_bdf1: "}[run])
    assert f"store {samples} samples of {width} values each, {samples * 8 * (width + 2)} bytes" in text
    assert re.search(r"more than the \d+ bytes this process can have", text)


# 10^4 s at 100 ns: 10^11 samples, far more than any machine holds.
HUGE = (1e4, 1e-7)


@pytest.mark.parametrize("run", [fixed_step, with_chain], ids=["run_transient", "with_chain"])
def test_a_run_its_continue_callback_ends_stores_as_it_goes(run):
    cnt = itertools.count()
    r = run(*HUGE, should_continue=lambda: next(cnt) < 10)
    # Sample 0, then one per step the callback let begin.
    assert len(r.times) == 11 and r.states.shape == (11, 5)
    np.testing.assert_array_equal(r.times, np.arange(11) * 1e-7)
    assert r.final_snapshot.valid and r.final_snapshot.t == r.times[-1]


def test_a_run_with_a_live_ring_is_not_refused_up_front():
    b, cache = buck(HUGE[1])
    ring = tv.LiveRingHandle(8, b.pool.state_size(b.graph))
    ring.request_stop()  # a stopped ring stops every run it is given, before its first step
    r = tv.run_transient(cache, b.graph, b.pool, options(*HUGE), pwm(b), live_ring=ring)
    assert len(r.times) == 1


@pytest.mark.parametrize("run", [fixed_step, with_chain], ids=["run_transient", "with_chain"])
def test_a_run_nothing_can_end_early_is_still_refused_at_once(run):
    with pytest.raises(MemoryError, match=r"the run would store 100000000001 samples of 5 values each"):
        run(*HUGE)


# Under the address sanitizer the process reserves terabytes of shadow memory: no address-space limit fits it.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="an address-space limit breaks ASan")
@pytest.mark.parametrize("run, name", [("fixed_step", "run_transient"), ("with_chain", "run_transient_with_chain")])
def test_a_stoppable_run_that_runs_out_of_memory_names_the_samples_stored(run, name):
    """In a child whose address space is capped at about 600 MiB above what it uses: the run (a live ring that is
    never stopped) stores until its buffers cannot grow, then raises MemoryError with the count it reached."""
    body = textwrap.dedent(f"""
        import resource, sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import _tarvex as tv
        from test_long_runs import {run} as run, HUGE
        ring = tv.LiveRingHandle(4, 5)
        size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + (600 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            run(*HUGE, live_ring=ring)
        except MemoryError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", body], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    m = re.fullmatch(name + r": memory ran out storing the sample at t = (\S+), after (\d+) samples of 5 "
                     r"values each \((\d+) bytes with their times and event counts\); raise store_every or dt, or "
                     r"end the run sooner\n", out.stdout)
    assert m, out.stdout
    t, samples, size = float(m[1]), int(m[2]), int(m[3])
    assert 10 ** 6 < samples < 10 ** 8 and size == samples * 8 * 7
    assert t == pytest.approx(samples * 1e-7, rel=1e-9)


def test_store_every_counts_only_the_stored_samples():
    # The same second at 1 ps storing one sample in 10^9 fits; stopped at once by its continue callback.
    r = fixed_step(1.0, 1e-12, store_every=10 ** 9, should_continue=lambda: False)
    assert r.final_snapshot.valid and len(r.times) == 1


# ---- Ctrl-C ------------------------------------------------------------------------------------------------------

LONG = 20.0  # seconds of circuit time: tens of seconds of computing, which the interrupt cuts short


def engine(kind):
    def run():
        b = buck_circuit()
        ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), None)
        x0 = np.zeros(2)  # the capacitor voltage, the inductor current
        # Their step cap is 10^7 steps (100 s at the largest step of 10 us).
        if kind == "ped":
            return tv.run_ped_native_builder(ad, pwm(b), x0, LONG, store_every=10 ** 9)
        if kind == "bdf2":
            # 0.099 s at 10 ns: just under the cap, seconds of computing
            return tv.run_bdf2_native_builder(ad, pwm(b), x0, 0.099, h_fixed=1e-8, store_every=10 ** 9)
        return tv.run_auto_native_builder(ad, pwm(b), x0, LONG, store_every=10 ** 9)
    return run


def trbdf2(with_callback):
    b, cache = buck(0.0)
    if with_callback:
        # More steps than the step cap: run, not refused, since its continue callback could end it.
        return tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, LONG, 1e-6, 1e-9, 1e-8, 1e-7, pwm(b),
                                       should_continue=lambda: True)
    # No call back into Python: 0.99 s at h_max 1e-7 is just under the step cap, seconds of computing.
    return tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, 0.99, 1e-6, 1e-9, 1e-8, 1e-7, pwm(b))


def ac_sweep():
    b = buck_circuit()
    freqs = np.geomspace(1.0, 1e6, 4 * 10 ** 6)  # a second of sweeping
    m = tv.SwitchStateMask(b.graph.num_switches)
    return tv.run_mna_sweep_kernel(b.graph, b.pool, m, freqs, 0, 1)


RUNS = {
    "run_transient": lambda: fixed_step(LONG, 1e-7, store_every=10 ** 9),
    "run_transient_with_chain": lambda: with_chain(LONG, 1e-7, store_every=10 ** 9),
    "run_transient_bdf1": lambda: bdf1(LONG / 40, 1e-7, store_every=10 ** 9),  # slower per step
    "run_transient_trbdf2": lambda: trbdf2(False),
    "run_transient_trbdf2 (should_continue)": lambda: trbdf2(True),
    "run_ped_native_builder": engine("ped"),
    "run_bdf2_native_builder": engine("bdf2"),
    "run_auto_native_builder": engine("auto"),
    "run_mna_sweep_kernel": ac_sweep,
}


# Ctrl-C is SIGINT under the default handler. It is sent from a SIGALRM handler 0.3 s into the run: the alarm
# comes from the system whether or not the run holds the interpreter lock (the sweep does), and its handler runs
# when the run looks for pending signals, as SIGINT's does.
# The schedule drives a diode's bit in the BDF2 and automatic runs: expected here.
@pytest.mark.filterwarnings("ignore:.*drives the bits of the piecewise-linear diodes:RuntimeWarning")
@pytest.mark.parametrize("name", sorted(RUNS))
def test_ctrl_c_stops_a_long_run_with_keyboard_interrupt(name, sigint_raises):
    previous = signal.signal(signal.SIGALRM, lambda *_: os.kill(os.getpid(), signal.SIGINT))
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        with pytest.raises(KeyboardInterrupt):
            RUNS[name]()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0.0)
        signal.signal(signal.SIGALRM, previous)


# ---- how soon a stop arrives -------------------------------------------------------------------------------------

# A stop is due at STOP_AT seconds into the run; it must arrive within LATENCY of it (the runs look about every
# 50 ms; the bound leaves room for a loaded machine).
STOP_AT, LATENCY = 0.3, 2.0


def interrupt_latency(run, at):
    """(what run() raised, seconds from the interrupt due `at` seconds into run() to the exception), or (None, how
    long run() took) when it returned before the interrupt was due. Ctrl-C's KeyboardInterrupt comes from a SIGALRM handler, through the same signal machinery as
    SIGINT's: the alarm is due at its time whether or not the run holds the interpreter lock (a thread that sent
    the signal would wait for the lock and understate the latency), and its handler raises nothing once run()
    has returned, so a late alarm cannot escape the test."""
    returned = [False]

    def on_alarm(*_):
        if not returned[0]:
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, on_alarm)
    start = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, at)
    try:
        run()
        returned[0] = True
        return None, time.monotonic() - start
    except KeyboardInterrupt as e:
        return e, time.monotonic() - start - at
    finally:
        returned[0] = True
        signal.setitimer(signal.ITIMER_REAL, 0.0)
        signal.signal(signal.SIGALRM, previous)


def latency_mid_run(run, share, whole, tries=8):
    """Seconds from an interrupt due `share` of the run's duration into run() to its KeyboardInterrupt. `whole` is
    the duration measured before; a run that ends before the interrupt is due (it ran faster) gives its own, shorter
    duration for the next try, which also aims a further hundredth of the run earlier (run times jitter by a few
    percent on a loaded machine, more than the last share leaves), and one the interrupt never lands in fails the
    test."""
    for attempt in range(tries):
        out, seconds = interrupt_latency(run, share * whole * (1.0 - 0.01 * attempt))
        if out is not None:
            return seconds
        whole = min(whole, seconds)
    pytest.fail(f"the interrupt due at {share} of the run landed after the run had ended, {tries} times")


def stop_latency(run, stop):
    """Runs run(should_continue) with a stop due STOP_AT s in, by its continue callback ("callback") or by Ctrl-C
    ("sigint"); returns (what the run returned, or the KeyboardInterrupt it raised; seconds from the stop to that).
    A run that ends before its stop is due fails the test."""
    if stop == "sigint":
        out, latency = interrupt_latency(lambda: run(None), STOP_AT)
        assert out is not None, "the run ended before the interrupt was due"
        return out, latency
    due = time.monotonic() + STOP_AT
    out = run(lambda: time.monotonic() < due)
    latency = time.monotonic() - due
    assert latency >= 0.0, "the run ended before its stop was due"
    return out, latency


def diode_ladder(seed):
    """A source feeding a ladder of series resistors and smooth diodes to ground, whose DC Newton is told never to
    converge (zero tolerances, 10^7 iterations): a DC start that runs for minutes unless stopped."""
    rng = np.random.default_rng(seed)
    n = 150 if seed == 0 else int(rng.integers(60, 200))
    b = tv.CircuitBuilder()
    b.add_voltage_source("V", "n0", "0", 50.0 if seed == 0 else float(rng.uniform(5.0, 100.0)))
    for i in range(n):
        b.add_resistor(f"R{i}", f"n{i}", f"n{i+1}", 1.0 if seed == 0 else float(rng.uniform(0.1, 10.0)))
        b.add_shockley_diode(f"D{i}", f"n{i+1}", "0", 1e-14, 1.0)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-6)
    opts = tv.SimulationOptions(0.0, 1e-3, 1e-6)
    opts.max_newton_iterations = 10 ** 7
    opts.tol_newton_dx = opts.tol_newton_res = 0.0
    return b, cache, opts


def dc_start(seed, with_chain):
    b, cache, opts = diode_ladder(seed)
    off = lambda t: tv.SwitchStateMask(b.graph.num_switches)
    kw = dict(start_from_dc_op=True, enable_nonlinear_refresh=True)
    if with_chain:
        chain = tv.CxxBlockChain()
        return lambda go: tv.run_transient_with_chain(cache, b.graph, b.pool, opts, off, chain, 1e-6,
                                                      should_continue=go, **kw)
    return lambda go: tv.run_transient(cache, b.graph, b.pool, opts, off, should_continue=go, **kw)


def assert_cut_in_the_dc_start(r):
    """A run its own stop ended inside its DC start: a normal end, before the first sample."""
    assert isinstance(r, tv.SimulationResult)
    assert len(r.times) == 0 and len(r.states) == 0 and not r.final_snapshot.valid


# The DC start comes before the first sample: a stop there by the run's continue callback ends the run normally
# with what it has, no sample; Ctrl-C raises KeyboardInterrupt, as during the steps.
@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("with_chain", [False, True], ids=["run_transient", "with_chain"])
@pytest.mark.parametrize("stop", ["callback", "sigint"])
def test_a_stop_reaches_the_dc_start(seed, with_chain, stop):
    out, latency = stop_latency(dc_start(seed, with_chain), stop)
    if stop == "callback":
        assert_cut_in_the_dc_start(out)
    else:
        assert isinstance(out, KeyboardInterrupt), out
    assert latency < LATENCY


# A stop already asked before the call: a DC start that outlasts the run's quiet spell (10 ms) is cut at its first
# question, one that ends sooner gives the operating point as the one sample (the callback's first question comes
# after it, as it does without a DC start).
@pytest.mark.parametrize("with_chain", [False, True], ids=["run_transient", "with_chain"])
@pytest.mark.parametrize("how", ["should_continue", "live_ring"])
def test_a_stop_asked_before_the_call_ends_a_long_dc_start_normally(with_chain, how):
    b, cache, opts = diode_ladder(0)
    off = lambda t: tv.SwitchStateMask(b.graph.num_switches)
    kw = dict(start_from_dc_op=True, enable_nonlinear_refresh=True)
    if how == "live_ring":
        kw["live_ring"] = ring = tv.LiveRingHandle(4, b.pool.state_size(b.graph))
        ring.request_stop()
    else:
        kw["should_continue"] = lambda: False
    if with_chain:
        r = tv.run_transient_with_chain(cache, b.graph, b.pool, opts, off, tv.CxxBlockChain(), 1e-6, **kw)
    else:
        r = tv.run_transient(cache, b.graph, b.pool, opts, off, **kw)
    assert_cut_in_the_dc_start(r)
    if how == "live_ring":
        assert ring.get_head() == 0


def test_a_stop_asked_before_the_call_keeps_a_quick_dc_start():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V", "in", "0", 10.0)
    b.add_resistor("R1", "in", "a", 1e3)
    b.add_resistor("R2", "a", "0", 3e3)
    b.add_capacitor("C", "a", "0", 1e-6)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-6)
    r = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 1e-5, 1e-6),
                         lambda t: tv.SwitchStateMask(0), start_from_dc_op=True, should_continue=lambda: False)
    assert len(r.times) == 1 and r.final_snapshot.valid
    # The divider's 7.5 V, within what the DC solve's conductance floor (1e-12 S at each node) moves it.
    assert r.states[0][b.state_var_names().index("V(a)")] == pytest.approx(7.5, rel=1e-8)


def test_a_dc_start_the_callback_lets_finish_starts_from_the_operating_point():
    b = tv.CircuitBuilder()
    b.add_voltage_source("V", "in", "0", 10.0)
    b.add_resistor("R1", "in", "a", 1e3)
    b.add_shockley_diode("D", "a", "0", 1e-14, 1.0)
    b.add_capacitor("C", "a", "0", 1e-6)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-6)
    off = tv.SwitchStateMask(b.graph.num_switches)
    ref = tv.compute_dc_operating_point(b.graph, b.pool, off, enable_nonlinear_refresh=True)
    calls = itertools.count()
    r = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 1e-5, 1e-6), lambda t: off,
                         start_from_dc_op=True, enable_nonlinear_refresh=True,
                         should_continue=lambda: next(calls) >= 0)
    np.testing.assert_allclose(r.states[0], ref.x, rtol=1e-12, atol=1e-15)
    # The diode's forward drop at the current it passes: V_T ln(I / I_s), ideality 1 (V_T within 2 % of 25.85 mV).
    v = r.states[0][b.state_var_names().index("V(a)")]
    assert v == pytest.approx(0.02585 * np.log((10.0 - v) / 1e3 / 1e-14), rel=0.02)
    assert len(r.times) == 11


def engine_storing_every_step():
    # One sample per step of at most 10 us over 20 s, with its mask; then the conversion of samples and events.
    b = buck_circuit()
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), None)
    slow_pwm = tv.NativePwm2Switch(1e-3, 0.25, 2, True)
    return lambda: tv.run_ped_native_builder(ad, slow_pwm, np.zeros(2), 20.0, dt_max=1e-5)


def fixed_step_storing_every_step():
    b, cache = buck(1e-7)
    opts = options(0.6, 1e-7)
    return lambda: tv.run_transient(cache, b.graph, b.pool, opts, pwm(b))


# Runs that store millions of samples (hundreds of megabytes) and then hand them over: Ctrl-C arrives promptly
# wherever it lands, in the steps, in the conversion of the samples and of the event log, or in the release of
# what was stored. Before, the engine's conversion looked for no signal, and the stored buffers of both were
# copied whenever they grew.
@pytest.mark.parametrize("make", [engine_storing_every_step, fixed_step_storing_every_step],
                         ids=["run_ped_native_builder", "run_transient"])
def test_ctrl_c_stops_a_run_that_stored_millions_of_samples_promptly(make):
    run = make()
    start = time.monotonic()
    r = run()
    whole = time.monotonic() - start
    assert len(r["times"] if isinstance(r, dict) else r.times) > 2 * 10 ** 6
    del r
    for share in (0.3, 0.6, 0.8, 0.9, 0.97):
        latency = latency_mid_run(run, share, whole)
        assert latency < LATENCY, (share, latency)


def switched_ladder(sections, switches):
    """An RC ladder of `sections` 1-ohm/1-uF sections fed by 1 V, with `switches` switches to ground spread along it:
    an eager build factorises 2^switches step matrices of the ladder's size."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "n0", "0", 1.0)
    for i in range(sections):
        b.add_resistor(f"R{i}", f"n{i}", f"n{i + 1}", 1.0)
        b.add_capacitor(f"C{i}", f"n{i + 1}", "0", 1e-6)
    for k in range(switches):
        b.add_switch(f"S{k}", f"n{(k + 1) * sections // (switches + 1)}", "0", 1.0, 1e-9)
    return b


# The eager build of 2^16 masks takes seconds: Ctrl-C 0.3 s in ends it between two masks, with the masks built so
# far kept, where before it landed only after the last one.
# The build looks for signals between masks, so a handler runs inside it: one that rebuilds the cache or changes the
# circuit is refused as during a run, instead of leaving a cache that reports the handler's step over the build's
# segments (made partly with the old values).
@pytest.mark.parametrize("change", ["rebuild", "revalue"])
def test_a_signal_handler_cannot_change_what_an_eager_build_is_making(change):
    b = switched_ladder(100, 16)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    act = {"rebuild": lambda: cache.build_lazy(3e-6), "revalue": lambda: b.update_resistor_R("R5", 2.0)}[change]
    previous = signal.signal(signal.SIGALRM, lambda *_: act())
    signal.setitimer(signal.ITIMER_REAL, STOP_AT)
    try:
        with pytest.raises(RuntimeError, match="in use"):
            cache.build(1e-6)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0.0)
        signal.signal(signal.SIGALRM, previous)
    assert cache.dt() == 1e-6
    assert 0 < cache.num_built_segments() < 2 ** 16
    cache.build_lazy(3e-6)  # held no longer
    b.update_resistor_R("R5", 2.0)


def test_ctrl_c_stops_an_eager_cache_build_between_masks(sigint_raises):
    b = switched_ladder(100, 16)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    out, _ = interrupt_latency(lambda: cache.build(1e-6), STOP_AT)
    assert isinstance(out, KeyboardInterrupt), "the build ended before the interrupt was due"
    assert 0 < cache.num_built_segments() < 2 ** 16
