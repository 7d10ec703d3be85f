"""Long runs: a run whose stored samples cannot fit is refused before its first step, and Ctrl-C stops any run,
also one that never enters the interpreter (native schedule, samples stored rarely)."""
import os
import re
import signal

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
    assert f"store {samples} samples of {width} values each, {samples * 8 * (width + 2)} bytes" in text
    assert re.search(r"more than the \d+ bytes this process can have", text)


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


def trbdf2():
    b, cache = buck(0.0)
    return tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, LONG, 1e-6, 1e-9, 1e-8, 1e-7, pwm(b))


def ac_sweep():
    b = buck_circuit()
    freqs = np.geomspace(1.0, 1e6, 4 * 10 ** 6)  # a second of sweeping
    m = tv.SwitchStateMask(b.graph.num_switches)
    return tv.run_mna_sweep_kernel(b.graph, b.pool, m, freqs, 0, 1)


RUNS = {
    "run_transient": lambda: fixed_step(LONG, 1e-7, store_every=10 ** 9),
    "run_transient_with_chain": lambda: with_chain(LONG, 1e-7, store_every=10 ** 9),
    "run_transient_bdf1": lambda: bdf1(LONG / 40, 1e-7, store_every=10 ** 9),  # slower per step
    "run_transient_trbdf2": trbdf2,
    "run_ped_native_builder": engine("ped"),
    "run_bdf2_native_builder": engine("bdf2"),
    "run_auto_native_builder": engine("auto"),
    "run_mna_sweep_kernel": ac_sweep,
}


# Ctrl-C is SIGINT under the default handler. It is sent from a SIGALRM handler 0.3 s into the run: the alarm
# comes from the system whether or not the run holds the interpreter lock (the sweep does), and its handler runs
# when the run looks for pending signals, as SIGINT's does.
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
