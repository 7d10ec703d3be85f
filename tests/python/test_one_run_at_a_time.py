"""Objects that several runs could share (a block chain and the callables it makes, a live ring, a cache) serve one
run at a time: while a run holds one, any other use, from another thread or from the run's own callbacks, is
refused with "in use", and the run is not disturbed. Races are made deterministic by pausing the run inside one of
its own callbacks; cases with threads run in a child process each, so that a regression fails one test instead of
killing pytest."""
import os
import re
import subprocess
import sys
import textwrap
import threading
import warnings

import numpy as np
import pytest

import _tarvex as tv

R = tv.CxxInputRef
DT = 1e-6
STEPS = 20
IN_USE = "the chain is in use by a running simulation"


def rc(r=1e3):
    # 1 V through r into 1 µF: no switches.
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "in", "0", 1.0)
    b.add_resistor("R1", "in", "out", r)
    b.add_capacitor("C1", "out", "0", 1e-6)
    return b


def ready(b, steps=STEPS):
    g, p = b.graph, b.pool
    cache = tv.PwlStateSpaceCache(g, p)
    cache.build_lazy(DT)
    return cache, g, p, tv.SimulationOptions(0.0, steps * DT, DT)


def assert_rc_charge(res):
    # From 0 V: v_out = 1 - exp(-t / RC), within 1e-3 V, more than the half step's charge (5e-4 V) that the first
    # step from a state inconsistent with the source loses (a static cache would give the DC solution, 1 V).
    np.testing.assert_allclose(res.states[:, 1], 1.0 - np.exp(-np.asarray(res.times) / 1e-3), atol=1e-3)


def counting_chain():
    # y grows by the chain's dt at every observer call.
    c = tv.CxxBlockChain()
    c.add_integrator(1.0, -1e9, 1e9, R.const_value(1.0), R.dt(), "y")
    c.record_channel("y")
    return c


def no_switches(t):
    return tv.SwitchStateMask(0)


def refused(call, prefix):
    try:
        call()
    except RuntimeError as e:
        assert str(e).startswith(prefix), (prefix, str(e))
    else:
        raise AssertionError(prefix + ": not refused")


def first_call_outcome(seen, call):
    # Records, on its first use only, what call() raised (None when it returned).
    if not seen:
        try:
            call()
            seen.append(None)
        except Exception as e:  # noqa: BLE001 - the exception itself is what the test checks
            seen.append(e)


def while_paused(start_run, during):
    """start_run(hook) runs on a worker thread; the run calls hook() from its own callbacks, and the first call
    waits until `during` has run on this thread. Returns the run's result."""
    started, released, out = threading.Event(), threading.Event(), {}

    def hook():
        if not started.is_set():
            started.set()
            assert released.wait(60)
        return True

    def worker():
        try:
            out["result"] = start_run(hook)
        except BaseException as e:  # noqa: BLE001 - re-raised on this thread
            out["error"] = e

    th = threading.Thread(target=worker)
    th.start()
    try:
        assert started.wait(60), out
        during()
    finally:
        released.set()
        th.join()
    if "error" in out:
        raise out["error"]
    return out["result"]


# --- the run's own callbacks ---------------------------------------------------------------------------------------

# Each run drives the chain and calls back into Python (its switch function) on its own thread.
def drive_chain_run(chain, switch_fn, b):
    cache, g, p, opts = ready(b)
    return tv.run_transient_with_chain(cache, g, p, opts, switch_fn, chain, DT)


def drive_run_transient(chain, switch_fn, b):
    cache, g, p, opts = ready(b)
    return tv.run_transient(cache, g, p, opts, switch_fn, step_observer=chain.make_step_observer(DT))


def drive_trbdf2(chain, switch_fn, b):
    cache, g, p, opts = ready(b)
    res, _ = tv.run_transient_trbdf2(cache, g, p, 0.0, STEPS * DT, 1e-4, 1e-6, DT, DT, switch_fn,
                                     step_observer=chain.make_step_observer(DT))
    return res


def drive_bdf1(chain, switch_fn, b):
    _, _, _, opts = ready(b)
    return tv.run_transient_bdf1(b, opts, switch_fn, step_observer=chain.make_step_observer(DT))


DRIVERS = [drive_chain_run, drive_run_transient, drive_trbdf2, drive_bdf1]

# (what the callback does with the chain, the function its refusal names)
CHAIN_USES = [
    (lambda c: c.add_gain(2.0, R.time(), "g"), "BlockChain::add_step"),
    (lambda c: c.add_thermal_power_injection(R.const_value(1.0), 0, "P"), "BlockChain::declare_indices"),
    (lambda c: c.reset(), "BlockChain::reset"),
    (lambda c: c.bind_nodes(lambda name: 0), "BlockChain::bind_nodes"),
    (lambda c: c.set_channel("y", 5.0), "BlockChain::set_channel"),
    (lambda c: c.set_b_extra(0, 1.0), "BlockChain::set_b_extra"),
    (lambda c: c.record_channel("g"), "BlockChain::record_channel"),
    (lambda c: c.clear_recordings(), "BlockChain::clear_recordings"),
    (lambda c: c.get_channel("y"), "CxxBlockChain.get_channel"),
    (lambda c: c.get_channel_history("y"), "CxxBlockChain.get_channel_history"),
    (lambda c: c.get_recording_times(), "CxxBlockChain.get_recording_times"),
    (lambda c: c.size(), "CxxBlockChain.size"),
    (lambda c: c.make_step_observer(DT), "CxxBlockChain.make_step_observer"),
    (lambda c: c.make_b_extra_fn(3), "CxxBlockChain.make_b_extra_fn"),
    (lambda c: tv.make_chain_switch_fn(c, 0, []), "make_chain_switch_fn"),
    # A run started from a callback of the run that holds the chain.
    (lambda c: drive_chain_run(c, no_switches, rc()), "run_transient_with_chain"),
]

# What the run's own callbacks may do with its chain: read it, make its callables, and set channel values, none of
# which moves what the run iterates. Everything else from CHAIN_USES changes the chain and is refused.
OWN_CALLBACK_MAY = {"BlockChain::set_channel", "CxxBlockChain.get_channel", "CxxBlockChain.get_channel_history",
                    "CxxBlockChain.get_recording_times", "CxxBlockChain.size", "CxxBlockChain.make_step_observer",
                    "CxxBlockChain.make_b_extra_fn", "make_chain_switch_fn"}


def assert_outcome(seen, where):
    # seen[0]: what the first use from the run's own callback raised (None when it returned).
    if where in OWN_CALLBACK_MAY:
        assert seen[0] is None, seen
    else:
        assert isinstance(seen[0], RuntimeError), seen
        assert str(seen[0]).startswith(f"{where}: {IN_USE}"), str(seen[0])


@pytest.mark.parametrize("drive", DRIVERS, ids=lambda d: d.__name__)
@pytest.mark.parametrize("use, where", CHAIN_USES, ids=[w for _, w in CHAIN_USES])
def test_chain_changes_from_the_runs_own_callback_are_refused(drive, use, where):
    chain = counting_chain()
    seen = []

    def switch_fn(t):
        first_call_outcome(seen, lambda: use(chain))
        return tv.SwitchStateMask(0)

    res = drive(chain, switch_fn, rc())
    assert_outcome(seen, where)
    # The run went on undisturbed: one integration step of the chain per observer call, nothing else.
    y = chain.get_channel_history("y")
    assert chain.size() == 1 and y.size == chain.get_recording_times().size
    np.testing.assert_allclose(y, DT * np.arange(1, y.size + 1), rtol=1e-12)
    if drive is not drive_trbdf2:
        assert y.size == res.states.shape[0]
    use(chain)  # free again once the run is over


@pytest.mark.parametrize("drive", DRIVERS, ids=lambda d: d.__name__)
def test_the_runs_own_chain_callables_read_on_its_thread(drive):
    # The chain's switch function and source vector, called back through the interpreter by the run that holds
    # the chain (as inside a combined schedule), read on the run's own thread, where nothing else steps the chain.
    chain = counting_chain()
    chain.add_gain(1.0 / (11 * DT), R.time(), "gate")  # above 0.5 from 5.5 µs on
    seen = []
    gate = tv.make_chain_switch_fn(chain, 1, [("gate", 0)])
    sources = chain.make_b_extra_fn(rc().pool.state_size(rc().graph))

    def switch_fn(t):
        seen.append((gate(t).get(0), sources(t).sum()))
        return tv.SwitchStateMask(0)

    drive(chain, switch_fn, rc())
    assert seen and all(s == 0.0 for _, s in seen)
    assert any(on for on, _ in seen) and not seen[0][0]  # the gate channel crossed 0.5 during the run


# Fixed-step and stiff runs given a chain's switch function or source vector (and no observer of it).
def run_fixed(sw, extra, b):
    cache, g, p, opts = ready(b)
    return tv.run_transient(cache, g, p, opts, sw, b_extra_fn=extra)


def run_trbdf2(sw, extra, b):
    cache, g, p, _ = ready(b)
    res, _ = tv.run_transient_trbdf2(cache, g, p, 0.0, STEPS * DT, 1e-4, 1e-6, DT, DT, sw, b_extra_fn=extra)
    return res


def run_bdf1(sw, extra, b):
    return tv.run_transient_bdf1(b, ready(b)[3], sw, b_extra_fn=extra)


@pytest.mark.parametrize("via", ["switch_fn", "b_extra_fn"])
@pytest.mark.parametrize("run", [run_fixed, run_trbdf2, run_bdf1], ids=lambda r: r.__name__)
@pytest.mark.parametrize("use, where", CHAIN_USES, ids=[w for _, w in CHAIN_USES])
def test_a_run_given_only_a_chains_switch_fn_or_sources_holds_the_chain(run, via, use, where):
    chain = counting_chain()
    b = rc()
    n = b.pool.state_size(b.graph)
    seen = []

    def callback():
        first_call_outcome(seen, lambda: use(chain))

    if via == "switch_fn":
        sw, extra = tv.make_chain_switch_fn(chain, 0, []), (lambda t: (callback(), np.zeros(n))[1])
    else:
        sw, extra = (lambda t: (callback(), tv.SwitchStateMask(0))[1]), chain.make_b_extra_fn(n)
    res = run(sw, extra, b)
    assert_outcome(seen, where)
    assert_rc_charge(res)
    assert chain.size() == 1 and chain.get_channel_history("y").size == 0  # nothing stepped the chain
    use(chain)  # free again once the run is over


def test_a_chain_switch_fn_in_a_combined_schedule_drives_its_own_chains_run(rc_circuit):
    # Bit 0 closes at 10 µs through the chain; the same run with the chain's switch function given directly.
    results = []
    for combine in (False, True):
        b = rc_circuit()
        g, p = b.graph, b.pool
        cache = tv.PwlStateSpaceCache(g, p)
        cache.build_lazy(DT)
        chain = tv.CxxBlockChain()
        chain.add_math_block("sub", R.time(), R.const_value(10e-6 - 0.5), "gate")
        sw = tv.make_chain_switch_fn(chain, g.num_switches, [("gate", 0)])
        if combine:
            sw = tv.make_combined_switch_fn(g.num_switches, [sw])
        results.append(tv.run_transient_with_chain(cache, g, p, tv.SimulationOptions(0.0, 40e-6, DT), sw, chain,
                                                   DT))
    np.testing.assert_array_equal(results[0].states, results[1].states)
    assert results[0].states[-1].max() > 0.01  # the switch did close


def test_bind_nodes_callback_cannot_add_to_the_chain():
    # Adding node blocks from inside bind_nodes's own callback used to grow the map it walks, without end.
    child(r"""
        c = tv.CxxBlockChain()
        c.add_gain(1.0, R.node("a"), "y")
        calls = []
        def node_id_of(name):
            calls.append(name)
            c.add_gain(1.0, R.node("b" + str(len(calls))), "z")
            return 0
        try:
            c.bind_nodes(node_id_of)
        except RuntimeError as e:
            assert str(e).startswith("BlockChain::add_step: " + IN_USE), e
        else:
            raise AssertionError("bind_nodes took blocks from its own callback")
        assert calls == ["a"] and c.size() == 1
        c.bind_nodes(lambda name: 1)  # free again
        obs = c.make_step_observer(1.0)
        obs(0.0, np.array([0.0, 4.0]))
        assert c.get_channel("y") == 4.0
    """)


CACHE_IN_USE = "the cache is in use by a running simulation"

# (what the callback does with the run's cache, the start of the refusal)
CACHE_USES = [
    (lambda cache, b: cache.build(DT), f"PwlStateSpaceCache::build: {CACHE_IN_USE}"),
    (lambda cache, b: cache.build_lazy(DT), f"PwlStateSpaceCache::build_lazy: {CACHE_IN_USE}"),
    (lambda cache, b: cache.refactor_parametric(b.branch_id_of("R1"), 2e3), "PwlStateSpaceCache::refactor_parametric"),
    # Reads: allowed from the run's own callbacks (None), where no segment is being built.
    (lambda cache, b: cache.segment_cache_bytes(), None),
    (lambda cache, b: cache.num_built_segments(), None),
    (lambda cache, b: cache.num_event_entries(), None),
    (lambda cache, b: cache.set_segment_budget_bytes(1), f"PwlStateSpaceCache.set_segment_budget_bytes: {CACHE_IN_USE}"),
    (lambda cache, b: tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, STEPS * DT, DT), no_switches),
     "PwlStateSpaceCache: the cache is already in use by another run"),
]


@pytest.mark.parametrize("use, where", CACHE_USES, ids=[
    "build", "build_lazy", "refactor_parametric", "segment_cache_bytes", "num_built_segments", "num_event_entries",
    "set_segment_budget_bytes", "second run"])
def test_cache_changes_from_the_runs_own_callback_are_refused(use, where):
    b = rc()
    cache, g, p, opts = ready(b)
    seen = []

    def observer(t, x):
        if not seen:
            try:
                use(cache, b)
                seen.append(None)
            except RuntimeError as e:
                seen.append(e)

    res = tv.run_transient(cache, g, p, opts, no_switches, step_observer=observer)
    if where is None:
        assert seen[0] is None, seen
    else:
        assert isinstance(seen[0], RuntimeError) and str(seen[0]).startswith(where), seen
    assert cache.num_built_segments() == 1 and cache.segment_budget_bytes() == 1 << 30
    assert_rc_charge(res)
    use(cache, b)  # free again once the run is over


def test_a_refactor_on_a_pool_another_run_holds_is_refused_by_name_and_keeps_its_segments():
    b = rc()
    cache, g, p, opts = ready(b)
    other = tv.PwlStateSpaceCache(g, p)
    other.build_lazy(DT)
    tv.run_transient(other, g, p, opts, no_switches)  # builds the segment of the mask the run takes
    built = other.num_built_segments()
    seen = []

    def observer(t, x):
        if not seen:
            try:
                other.refactor_parametric(b.branch_id_of("R1"), 2e3)
                seen.append(None)
            except RuntimeError as e:
                seen.append(e)

    res = tv.run_transient(cache, g, p, opts, no_switches, step_observer=observer)
    assert isinstance(seen[0], RuntimeError) and str(seen[0]).startswith(
        "PwlStateSpaceCache::refactor_parametric: the circuit is in use by a running simulation"), seen
    assert built == 1 and other.num_built_segments() == built
    assert_rc_charge(res)
    assert other.refactor_parametric(b.branch_id_of("R1"), 2e3).masks_processed == built  # free again


# --- other threads, and a second run ---------------------------------------------------------------------------

# A child process takes this module's helpers.
PRELUDE = f"""
import sys, threading
import numpy as np
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
from test_one_run_at_a_time import *
"""


def child(body):
    """Runs PRELUDE + body in a fresh interpreter (the sanitizer preload and PYTHONPATH are inherited)."""
    code = PRELUDE + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ))
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"


THREAD_CASES = {
    "chain readers and writers from another thread": r"""
        chain = counting_chain()
        obs, src = chain.make_step_observer(DT), chain.make_b_extra_fn(3)
        sw = tv.make_chain_switch_fn(chain, 0, [])
        cache, g, p, opts = ready(rc())
        def during():
            for call, prefix in [
                    (lambda: chain.get_channel_history("y"), "CxxBlockChain.get_channel_history"),
                    (lambda: chain.get_recording_times(), "CxxBlockChain.get_recording_times"),
                    (lambda: chain.get_channel("y"), "CxxBlockChain.get_channel"),
                    (lambda: chain.add_gain(1.0, R.time(), "g"), "BlockChain::add_step"),
                    (lambda: chain.reset(), "BlockChain::reset"),
                    (lambda: chain.bind_nodes(lambda n: 0), "BlockChain::bind_nodes"),
                    (lambda: obs(0.0, np.zeros(3)), "CxxBlockChain step observer"),
                    (lambda: src(0.0), "CxxBlockChain b_extra_fn"),
                    (lambda: sw(0.0), "CxxBlockChain switch_fn")]:
                refused(call, prefix + ": " + IN_USE)
        res = while_paused(lambda hook: tv.run_transient_with_chain(cache, g, p, opts, no_switches, chain, DT,
                                                                    should_continue=hook), during)
        y = chain.get_channel_history("y")
        assert y.size == res.states.shape[0] and np.allclose(y, DT * np.arange(1, y.size + 1), rtol=1e-12)
    """,
    "a second chain run on the same chain": r"""
        chain = counting_chain()
        first, second = ready(rc()), ready(rc(2e3))
        def during():
            cache, g, p, opts = second
            refused(lambda: tv.run_transient_with_chain(cache, g, p, opts, no_switches, chain, DT),
                    "run_transient_with_chain: " + IN_USE)
            cache.build_lazy(DT)  # the refused run released what it had taken
        cache, g, p, opts = first
        res = while_paused(lambda hook: tv.run_transient_with_chain(cache, g, p, opts, no_switches, chain, DT,
                                                                    should_continue=hook), during)
        assert abs(chain.get_channel("y") - DT * res.states.shape[0]) < 1e-12 * DT * res.states.shape[0]
    """,
    "one step observer callable in two runs": r"""
        # The integrator of 1.0 must read (calls of one run) x dt, not the two runs' calls interleaved.
        chain = counting_chain()
        obs = chain.make_step_observer(DT)
        first, second = ready(rc()), ready(rc(2e3))
        def during():
            for run in (lambda c, g, p, o: tv.run_transient(c, g, p, o, no_switches, step_observer=obs),
                        lambda c, g, p, o: tv.run_transient_trbdf2(c, g, p, 0.0, o.t_end, 1e-4, 1e-6, DT, DT,
                                                                   no_switches, step_observer=obs)):
                refused(lambda: run(*second), "run_transient")
        cache, g, p, opts = first
        res = while_paused(lambda hook: tv.run_transient(cache, g, p, opts, no_switches, step_observer=obs,
                                                         should_continue=hook), during)
        assert abs(chain.get_channel("y") - DT * res.states.shape[0]) < 1e-12 * DT * res.states.shape[0]
        obs(0.0, np.zeros(3))  # free again
    """,
    "one live ring fed by two runs": r"""
        first, second = ready(rc()), ready(rc(2e3))
        ring = tv.LiveRingHandle(64, 3, 1)
        def during():
            cache, g, p, opts = second
            refused(lambda: tv.run_transient(cache, g, p, opts, no_switches, live_ring=ring),
                    "LiveRing: the ring is in use")
            cache.build_lazy(DT)  # the refused run released the cache it had taken
        cache, g, p, opts = first
        res = while_paused(lambda hook: tv.run_transient(cache, g, p, opts, no_switches, live_ring=ring,
                                                         should_continue=hook), during)
        n = res.states.shape[0]
        assert ring.get_head() == n
        np.testing.assert_array_equal(ring.t_buf[:n], res.times)
        np.testing.assert_array_equal(ring.x_buf[:n], res.states)
        cache2, g2, p2, opts2 = second
        tv.run_transient(cache2, g2, p2, opts2, no_switches, live_ring=ring)  # free again
        assert ring.get_head() == 2 * n
    """,
    "readers racing a running chain": r"""
        # The original crash: recordings read in a loop while the run grows them without the interpreter lock
        # (a native schedule: the run takes the lock at no step).
        chain = counting_chain()
        cache, g, p, opts = ready(rc(), steps=20000)
        no_switches = tv.make_combined_switch_fn(0, [])
        done, bad = threading.Event(), []
        def reader():
            while not done.is_set():
                for call in (lambda: chain.get_channel_history("y"), chain.get_recording_times):
                    try:
                        call()
                    except RuntimeError as e:
                        if IN_USE not in str(e):
                            bad.append(str(e))
        th = threading.Thread(target=reader)
        th.start()
        try:
            for _ in range(3):
                res = tv.run_transient_with_chain(cache, g, p, opts, no_switches, chain, DT)
        finally:
            done.set()
            th.join()
        assert not bad, bad[:3]
        assert chain.get_channel_history("y").size == 3 * res.states.shape[0]
    """,
}


@pytest.mark.parametrize("body", THREAD_CASES.values(), ids=THREAD_CASES.keys())
def test_shared_object_use_from_another_thread(body):
    child(body)


# --- holds come before the checks ----------------------------------------------------------------------------------

class StateThatRebuilds:
    """An initial state whose conversion, which the run makes after releasing nothing yet, changes what the run
    shares: the run must already hold it."""

    def __init__(self, n, action):
        self.n, self.action, self.outcome = n, action, None

    def __array__(self, dtype=None, copy=None):
        try:
            self.action()
            self.outcome = "done"
        except RuntimeError as e:
            self.outcome = e
        return np.zeros(self.n)


def start_fixed(cache, g, p, chain, x0):
    return tv.run_transient(cache, g, p, tv.SimulationOptions(0.0, STEPS * DT, DT), no_switches, initial_state=x0)


def start_chain(cache, g, p, chain, x0):
    return tv.run_transient_with_chain(cache, g, p, tv.SimulationOptions(0.0, STEPS * DT, DT), no_switches, chain,
                                       DT, initial_state=x0)


def start_trbdf2(cache, g, p, chain, x0):
    return tv.run_transient_trbdf2(cache, g, p, 0.0, STEPS * DT, 1e-4, 1e-6, DT, DT, no_switches,
                                   initial_state=x0)[0]


@pytest.mark.parametrize("start", [start_fixed, start_chain, start_trbdf2], ids=lambda s: s.__name__)
@pytest.mark.parametrize("action, where", [
    # A static rebuild in the gap made the run answer with a DC solution.
    (lambda cache, chain: cache.build(0.0), "PwlStateSpaceCache::build: the cache is in use"),
    (lambda cache, chain: cache.build_lazy(DT), "PwlStateSpaceCache::build_lazy: the cache is in use"),
], ids=["build", "build_lazy"])
def test_a_run_holds_its_cache_before_it_converts_and_checks(start, action, where):
    b = rc()
    cache, g, p, _ = ready(b)
    chain = counting_chain()
    x0 = StateThatRebuilds(p.state_size(g), lambda: action(cache, chain))
    got = start(cache, g, p, chain, x0)
    assert isinstance(x0.outcome, RuntimeError) and str(x0.outcome).startswith(where), x0.outcome
    ref_cache, g2, p2, _ = ready(rc())
    ref = start(ref_cache, g2, p2, counting_chain(), np.zeros(p2.state_size(g2)))
    np.testing.assert_array_equal(got.states, ref.states)
    assert_rc_charge(got)


def start_fixed_observed(cache, g, p, chain, x0):
    return tv.run_transient(cache, g, p, tv.SimulationOptions(0.0, STEPS * DT, DT), no_switches,
                            step_observer=chain.make_step_observer(DT), initial_state=x0)


def start_trbdf2_observed(cache, g, p, chain, x0):
    return tv.run_transient_trbdf2(cache, g, p, 0.0, STEPS * DT, 1e-4, 1e-6, DT, DT, no_switches, initial_state=x0,
                                   step_observer=chain.make_step_observer(DT))[0]


@pytest.mark.parametrize("start", [start_chain, start_fixed_observed, start_trbdf2_observed],
                         ids=lambda s: s.__name__)
def test_a_chain_run_holds_its_chain_before_it_converts(start):
    b = rc()
    cache, g, p, _ = ready(b)
    chain = counting_chain()
    x0 = StateThatRebuilds(p.state_size(g), lambda: chain.add_gain(1.0, R.time(), "g"))
    start(cache, g, p, chain, x0)
    assert isinstance(x0.outcome, RuntimeError) and str(x0.outcome).startswith(f"BlockChain::add_step: {IN_USE}")
    assert chain.size() == 1


# --- positions and steps the chain would read as 0.0 or integrate over as NaN ------------------------------------

def chain_reading(idx):
    c = tv.CxxBlockChain()
    c.add_gain(1.0, R.node_idx(idx), "v")
    return c


def chain_injecting(row):
    c = tv.CxxBlockChain()
    c.set_b_extra(row, 1.0)
    return c


def run_chain(chain, chain_dt=DT, **kw):
    cache, g, p, opts = ready(rc())
    return tv.run_transient_with_chain(cache, g, p, opts, no_switches, chain, chain_dt, **kw)


def run_with_observer(chain):
    cache, g, p, opts = ready(rc())
    return tv.run_transient(cache, g, p, opts, no_switches, step_observer=chain.make_step_observer(DT))


OUTSIDE = "outside the circuit's state of size 3"

BAD_CHAIN_INPUT = [
    (lambda: run_chain(counting_chain(), 0.0), ValueError,
     r"^run_transient_with_chain: chain_dt must be finite and > 0 \(got 0\)"),
    (lambda: run_chain(counting_chain(), float("nan")), ValueError,
     r"^run_transient_with_chain: chain_dt must be finite and > 0 \(got nan\)"),
    (lambda: run_chain(counting_chain(), -DT), ValueError, r"^run_transient_with_chain: chain_dt must be finite"),
    (lambda: counting_chain().make_step_observer(0.0), ValueError,
     r"^BlockChain::make_step_observer: dt must be finite and > 0 \(got 0\)"),
    (lambda: counting_chain().make_step_observer(float("inf")), ValueError,
     r"^BlockChain::make_step_observer: dt must be finite and > 0 \(got inf\)"),
    (lambda: R.node_idx(-1), IndexError, r"^InputRef::node_index: idx must be a position .* got -1$"),
    (lambda: chain_injecting(-1), IndexError, r"^BlockChain::set_b_extra: idx must be a row .* got -1$"),
]


@pytest.mark.parametrize("call, error, message", BAD_CHAIN_INPUT, ids=[m[1:40] for _, _, m in BAD_CHAIN_INPUT])
def test_chain_positions_and_steps_are_refused(call, error, message):
    with pytest.raises(error, match=message):
        call()


# Positions outside the state read 0.0 and rows outside it are left out of the source vector; as that is likely
# a slip, whatever learns the state size says so.
READ_ZERO = "it reads 0.0 there"
LEFT_OUT = "the source vector leaves that row out"
OUTSIDE_CHAIN_INPUT = [
    (lambda: run_chain(chain_reading(3)),
     rf"^run_transient_with_chain: a block of the chain reads state position 3 through a node_idx input, {OUTSIDE}; "
     rf"{READ_ZERO}$"),
    (lambda: run_with_observer(chain_reading(7)),
     rf"^run_transient: a block of the chain reads state position 7 through a node_idx input, {OUTSIDE}; "
     rf"{READ_ZERO}$"),
    (lambda: chain_reading(3).make_step_observer(DT)(0.0, np.zeros(3)),
     rf"^CxxBlockChain step observer: a block of the chain reads state position 3 .*, {OUTSIDE}; {READ_ZERO}$"),
    (lambda: run_chain(chain_injecting(3)),
     rf"^run_transient_with_chain: the chain injects into source row 3 \(set_b_extra\), {OUTSIDE}; {LEFT_OUT}$"),
    (lambda: chain_injecting(5).make_b_extra_fn(3),
     rf"^BlockChain::make_b_extra_fn: the chain injects into source row 5 \(set_b_extra\), {OUTSIDE}; {LEFT_OUT}$"),
]


@pytest.mark.parametrize("call, message", OUTSIDE_CHAIN_INPUT, ids=[m[1:40] for _, m in OUTSIDE_CHAIN_INPUT])
def test_chain_positions_outside_the_state_are_named(call, message):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    said = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert len(said) == 1 and re.search(message, said[0]), said


def test_refused_chain_runs_leave_nothing_held():
    chain = chain_reading(3)
    cache, g, p, opts = ready(rc())
    ring = tv.LiveRingHandle(8, 3, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the warning on the position outside the state, as an error
        with pytest.raises(RuntimeWarning):
            tv.run_transient_with_chain(cache, g, p, opts, no_switches, chain, DT, live_ring=ring)
    with pytest.raises(ValueError):
        tv.run_transient_with_chain(cache, g, p, opts, no_switches, counting_chain(), float("nan"), live_ring=ring)
    assert ring.get_head() == 0
    chain.set_channel("v", 1.0)
    cache.build_lazy(DT)
    ok = tv.CxxBlockChain()
    ok.add_gain(1.0, R.node_idx(1), "v")  # the capacitor's node
    ok.record_channel("v")
    res = tv.run_transient_with_chain(cache, g, p, opts, no_switches, ok, DT, live_ring=ring)
    assert ring.get_head() == res.states.shape[0]
    # The observer sees the state at the start of each step: v lags the samples by one.
    np.testing.assert_array_equal(ok.get_channel_history("v")[1:], res.states[:-1, 1])


# --- the event-driven engine's runs ------------------------------------------------------------------------------

ENGINE_T_END = 2e-5


class DecaySystem:
    """dx/dt = -x/tau + b(t) with 3 states and tau = 1 ms, for the runs over a Python system; b_vector is given."""

    def __init__(self, b_vector):
        self.b_vector, self.mask = b_vector, None

    def A_matrix(self):
        return -1e3 * np.eye(3)

    def rhs(self, t, x):
        return -1e3 * x + self.b_vector(t)

    def current_mask(self):
        return self.mask

    def set_mask(self, m):
        self.mask = m


def python_sources(t):
    return np.zeros(3)


def engine_python_run(run):
    def start(chain, callback, via):
        # via "switch_fn": the chain's switch function is the run's; via "b_extra_fn": its source vector is the
        # system's b_vector. The other callable is a Python one that calls back.
        if via == "switch_fn":
            sw, system = tv.make_chain_switch_fn(chain, 0, []), DecaySystem(lambda t: (callback(), np.zeros(3))[1])
        else:
            sw, system = (lambda t: (callback(), tv.SwitchStateMask(0))[1]), DecaySystem(chain.make_b_extra_fn(3))
        return run(system, sw, np.ones(3), ENGINE_T_END)
    start.__name__ = run.__name__
    return start


def engine_builder_run(run):
    def start(chain, callback, via):
        b = rc()
        n = b.pool.state_size(b.graph)
        if via == "switch_fn":
            sw, extra = tv.make_chain_switch_fn(chain, 0, []), (lambda t: (callback(), np.zeros(n))[1])
        else:
            sw, extra = (lambda t: (callback(), tv.SwitchStateMask(0))[1]), chain.make_b_extra_fn(n)
        ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), extra)
        return run(ad, sw, np.zeros(1), ENGINE_T_END)
    start.__name__ = run.__name__
    return start


ENGINE_RUNS = [engine_python_run(r) for r in (tv.run_ped_native, tv.run_bdf2_native, tv.run_auto_native)] + [
    engine_builder_run(r) for r in (tv.run_ped_native_builder, tv.run_bdf2_native_builder,
                                    tv.run_auto_native_builder)]

def second_builder_run(b_extra_fn):
    b = rc()
    ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), b_extra_fn)
    return tv.run_bdf2_native_builder(ad, no_switches, np.zeros(1), ENGINE_T_END)


# (what the callback does with the chain and with its callables made before the run, the function its refusal names)
ENGINE_CHAIN_USES = [(lambda c, made, use=use: use(c), where) for use, where in CHAIN_USES] + [
    (lambda c, made: made["obs"](0.0, np.zeros(3)), "CxxBlockChain step observer"),
    (lambda c, made: tv.run_ped_native(DecaySystem(python_sources), made["sw"], np.ones(3), ENGINE_T_END),
     "run_ped_native: switch_fn"),
    (lambda c, made: second_builder_run(made["src"]), "run_bdf2_native_builder: the adapter's b_extra_fn"),
]


def assert_engine_result(start, res):
    # The Python systems decay from 1 with tau = 1 ms; the builder runs charge the RC from 0.
    t, x = res["times"], res["states"]
    expected = np.exp(-t / 1e-3)[:, None] * np.ones(3) if x.shape[1] == 3 else 1.0 - np.exp(-t / 1e-3)[:, None]
    np.testing.assert_allclose(x, expected, atol=1e-5)
    assert t[-1] == pytest.approx(ENGINE_T_END, rel=1e-12)


# The engine steps no chain and says so once per run; these tests are about the holds.
NO_CHAIN_STEPPED = "ignore:.*steps no block chain:RuntimeWarning"


@pytest.mark.filterwarnings(NO_CHAIN_STEPPED)
@pytest.mark.parametrize("via", ["switch_fn", "b_extra_fn"])
@pytest.mark.parametrize("start", ENGINE_RUNS, ids=lambda s: s.__name__)
@pytest.mark.parametrize("use, where", ENGINE_CHAIN_USES, ids=[w for _, w in ENGINE_CHAIN_USES])
def test_chain_changes_from_an_engine_runs_own_callback_are_refused(start, via, use, where):
    # An engine run given one of a chain's callables calls it through the interpreter and holds the chain for the
    # whole run, as the other runs do: its own callbacks may read the chain and set channels, nothing else.
    chain = counting_chain()
    made = dict(obs=chain.make_step_observer(DT), sw=tv.make_chain_switch_fn(chain, 0, []), src=chain.make_b_extra_fn(3))
    seen = []

    def callback():
        first_call_outcome(seen, lambda: use(chain, made))

    res = start(chain, callback, via)
    assert_outcome(seen, where)
    assert_engine_result(start, res)
    assert chain.size() == 1 and chain.get_channel_history("y").size == 0  # nothing stepped the chain
    use(chain, made)  # free again once the run is over


BUILDER_RUNS = [tv.run_ped_native_builder, tv.run_bdf2_native_builder, tv.run_auto_native_builder]


@pytest.mark.filterwarnings(NO_CHAIN_STEPPED)
@pytest.mark.parametrize("run", BUILDER_RUNS, ids=lambda r: r.__name__)
def test_builder_runs_give_a_chains_callables_the_answer_of_python_ones(run, rc_circuit):
    # The switched RC with the switch closed by the chain's "gate" channel and 1.0 injected into source row 2 (the
    # capacitor's node), which draws 1 A from it. Evaluated natively, they give what the same gate and injection
    # give as Python callables, and the analytic charge v = (1 V - R·1 A)(1 - exp(-t / tau)).
    chain = tv.CxxBlockChain()
    chain.set_channel("gate", 1.0)
    chain.set_b_extra(2, 1.0)
    n = rc_circuit().pool.state_size(rc_circuit().graph)
    injection = np.zeros(n)
    injection[2] = 1.0

    def python_gate(t):
        m = tv.SwitchStateMask(1)
        m.set(0, True)
        return m

    results = []
    for sw, extra in [(tv.make_chain_switch_fn(chain, 1, [("gate", 0)]), chain.make_b_extra_fn(n)),
                      (python_gate, lambda t: injection.copy())]:
        b = rc_circuit()
        ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), extra)
        results.append(run(ad, sw, np.zeros(1), 4e-5))
    native, python = results
    np.testing.assert_array_equal(native["times"], python["times"])
    np.testing.assert_allclose(native["states"], python["states"], rtol=1e-12, atol=1e-15)
    t = native["times"]
    tau = (1e3 + 1e-3) * 1e-6
    # 1e-4 relative: the BDF2 run's local error at its 1 µs default step over tau = 1 ms.
    np.testing.assert_allclose(native["states"][:, 0], (1.0 - 1e3) * (1.0 - np.exp(-t / tau)), rtol=1e-4, atol=1e-9)


@pytest.mark.filterwarnings(NO_CHAIN_STEPPED)
@pytest.mark.parametrize("via", ["switch_fn", "b_extra_fn"])
@pytest.mark.parametrize("run", BUILDER_RUNS, ids=lambda r: r.__name__)
@pytest.mark.parametrize("drive", DRIVERS, ids=lambda d: d.__name__)
def test_an_engine_run_given_a_held_chains_callable_is_refused(drive, run, via):
    # Called from the callback of a run that holds the chain, an engine run given the chain's callable is refused
    # with "in use" before it runs, and the run that holds the chain goes on undisturbed.
    chain = counting_chain()
    sw, src = (tv.make_chain_switch_fn(chain, 0, []), None) if via == "switch_fn" else (None, chain.make_b_extra_fn(3))
    seen = []

    def engine_run():
        b = rc()
        ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), src)
        run(ad, sw if sw is not None else no_switches, np.zeros(1), ENGINE_T_END)

    def switch_fn(t):
        first_call_outcome(seen, engine_run)
        return tv.SwitchStateMask(0)

    res = drive(chain, switch_fn, rc())
    name = "switch_fn" if via == "switch_fn" else "the adapter's b_extra_fn"
    assert isinstance(seen[0], RuntimeError) and str(seen[0]).startswith(f"{run.__name__}: {name}: {IN_USE}"), seen
    y = chain.get_channel_history("y")
    np.testing.assert_allclose(y, DT * np.arange(1, y.size + 1), rtol=1e-12)
    assert_rc_charge(res)


def test_two_engine_runs_sharing_a_chain_on_two_threads():
    # The first run (on a worker thread, paused in its own b_extra_fn) holds the chain through its switch
    # function: a second engine run given the same chain's observer, switch function or source vector is refused,
    # and the first goes on undisturbed.
    child(r"""
        chain = counting_chain()
        obs, sw, src = chain.make_step_observer(DT), tv.make_chain_switch_fn(chain, 0, []), chain.make_b_extra_fn(3)

        def stepping_switch_fn(t):
            obs(t, np.zeros(3))  # steps the shared chain from the second run's callback
            return tv.SwitchStateMask(0)

        def first(hook):
            b = rc()
            extra = lambda t: (hook(), np.zeros(3))[1]
            ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), extra)
            return tv.run_ped_native_builder(ad, sw, np.zeros(1), ENGINE_T_END)

        def during():
            b = rc()
            ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), src)
            for call, prefix in [
                    (lambda: tv.run_ped_native(DecaySystem(python_sources), stepping_switch_fn, np.ones(3),
                                               ENGINE_T_END), "CxxBlockChain step observer"),
                    (lambda: tv.run_auto_native_builder(tv._NativeCircuitBuilderAdapter(
                        b, tv.PwlStateSpaceCache(b.graph, b.pool)), sw, np.zeros(1), ENGINE_T_END),
                     "run_auto_native_builder: switch_fn"),
                    (lambda: tv.run_bdf2_native(DecaySystem(src), no_switches, np.ones(3), ENGINE_T_END),
                     "run_bdf2_native: system.b_vector"),
                    (lambda: tv.run_bdf2_native_builder(ad, no_switches, np.zeros(1), ENGINE_T_END),
                     "run_bdf2_native_builder: the adapter's b_extra_fn"),
                    (lambda: obs(0.0, np.zeros(3)), "CxxBlockChain step observer")]:
                refused(call, prefix + ": " + IN_USE)

        res = while_paused(first, during)
        ref = first(lambda: True)
        np.testing.assert_array_equal(res["times"], ref["times"])
        np.testing.assert_array_equal(res["states"], ref["states"])
        assert chain.get_channel_history("y").size == 0  # no refused call stepped the chain
        # Free again: the shared observer steps the chain once per call, by its dt.
        tv.run_ped_native(DecaySystem(python_sources), stepping_switch_fn, np.ones(3), ENGINE_T_END)
        y = chain.get_channel_history("y")
        assert y.size > 0 and abs(y[-1] - DT * y.size) < 1e-12 * DT * y.size
    """)
