"""TR-BDF2 runs too long to step or to store: when nothing but Ctrl-C can end the run, a span that h_max alone cuts
into more steps than the step cap, and samples that cannot fit, are refused before the first step; a run its
should_continue can end is not, and one that runs out of memory while it stores names the samples stored."""
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _tarvex as tv
from conftest import buck_circuit

CAP = 10_000_000  # the step cap the Python entry point gives every run


def pwm(b):
    return tv.NativePwm2Switch(10e-6, 0.25, b.graph.num_switches, True)


def trbdf2(b, t_end, h_max, **kw):
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    schedule = pwm(b) if b.graph.num_switches == 2 else (lambda t: tv.SwitchStateMask(0))
    return tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, t_end, 1e-6, 1e-9, 1e-8, h_max, schedule, **kw)


def with_pwm_source(f):
    """A PWM voltage source of frequency f into 1 kohm and 1 uF: the automatic h_max is a twentieth of its
    period."""
    b = tv.CircuitBuilder()
    b.add_pwm_voltage_source("V", "in", "0", 1.0, 0.0, f, 0.5)
    b.add_resistor("R", "in", "out", 1e3)
    b.add_capacitor("C", "out", "0", 1e-6)
    return b


# (circuit, t_end, h_max, the h_max the message names, steps it forces)
TOO_LONG = {
    "10^4 s at 100 ns": (buck_circuit, 1e4, 1e-7, r"h_max = 1e-07 s", 10 ** 11),
    "100 s at 100 ns": (buck_circuit, 100.0, 1e-7, r"h_max = 1e-07 s", 10 ** 9),
    "just over the cap": (buck_circuit, 1.0 + 2e-7, 1e-7, r"h_max = 1e-07 s", CAP + 2),
    "automatic, 100 kHz source": (lambda: with_pwm_source(1e5), 100.0, 0.0,
                                  r"h_max = 0 \(automatic: 5e-07 s\)", 2 * 10 ** 8),
    "automatic, 1 MHz source": (lambda: with_pwm_source(1e6), 20.0, -1.0,
                                r"h_max = -1 \(automatic: 5e-08 s\)", 4 * 10 ** 8),
}


@pytest.mark.parametrize("case", TOO_LONG)
def test_a_span_h_max_cuts_into_more_steps_than_the_cap_is_refused_at_once_when_nothing_else_ends_it(case):
    make, t_end, h_max, names, steps = TOO_LONG[case]
    b = make()
    observed = []
    with pytest.raises(ValueError) as info:
        trbdf2(b, t_end, h_max, step_observer=lambda t, x: observed.append(t))
    text = str(info.value)
    assert re.match(rf"^run_transient_trbdf2: {names} forces at least (\S+) steps over the span of \S+ s, more than "
                    rf"the step cap max_steps = {CAP}; ", text), text
    assert float(re.search(r"at least (\S+) steps", text)[1]) == pytest.approx(steps, rel=1e-5)
    assert not observed  # refused before the first step


@pytest.mark.parametrize("case", TOO_LONG)
def test_a_span_over_the_cap_runs_when_should_continue_can_end_it(case):
    """The callback ends the run before the cap could: a normal end with the samples so far."""
    make, t_end, h_max, names, _ = TOO_LONG[case]
    bound = h_max if h_max > 0.0 else float(re.search(r"automatic: (\S+) s", names)[1])
    calls = []
    r, stats = trbdf2(make(), t_end, h_max, should_continue=lambda: len(calls) < 200 and not calls.append(1))
    assert len(calls) == 200 and r.final_snapshot.valid
    assert len(r.times) == stats["n_accept"] + 1 and 1 < len(r.times) <= 201
    assert r.final_snapshot.t == r.times[-1] < t_end
    steps = np.diff(r.times)
    assert np.all(steps > 0.0) and np.max(steps) <= bound * (1 + 1e-9)


# (circuit, t_end, h_max): spans of at most CAP steps of h_max
WITHIN = {
    "exactly the cap": (buck_circuit, 1.0, 1e-7),
    "automatic: a thousandth of the span": (buck_circuit, 1e3, 0.0),
    "automatic: a twentieth of the period": (lambda: with_pwm_source(1e5), 1.0, 0.0),
}


@pytest.mark.parametrize("case", WITHIN)
def test_a_span_within_the_cap_runs(case):
    make, t_end, h_max = WITHIN[case]
    # Stopped by its continue callback before the first step: only the set-up ran.
    r, stats = trbdf2(make(), t_end, h_max, should_continue=lambda: False)
    assert len(r.times) == 1 and r.final_snapshot.valid and stats["n_accept"] == 0


def ladder(n, rng):
    """A source and n RC sections: n + 2 unknowns."""
    b = tv.CircuitBuilder()
    b.add_voltage_source("V", "n0", "0", 1.0)
    for i in range(n):
        b.add_resistor(f"R{i}", f"n{i}", f"n{i + 1}", float(rng.uniform(1.0, 1e3)))
        b.add_capacitor(f"C{i}", f"n{i + 1}", "0", float(rng.uniform(1e-9, 1e-6)))
    return b


# Ten million samples of 20,000 values are 1.6 TB: more than any machine these tests run on. The run stores at
# least one sample per h_max, and the one at t_start.
@pytest.mark.parametrize("n, t_end, h_max, samples", [(20_000, 1.0, 1e-7, CAP + 1), (25_000, 10.0, 2e-6, 5_000_001),
                                                      (30_000, 0.5, 1e-7, 5_000_001)])
def test_a_run_nothing_can_end_whose_samples_cannot_fit_is_refused_at_once(n, t_end, h_max, samples):
    b = ladder(n, np.random.default_rng(n))
    width = b.pool.state_size(b.graph)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    with pytest.raises(MemoryError) as info:
        tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, t_end, 1e-6, 1e-9, 0.0, h_max,
                                lambda t: tv.SwitchStateMask(0))
    text = str(info.value)
    assert text.startswith(f"run_transient_trbdf2: the run would store {samples} samples of {width} values each, "
                           f"{samples * 8 * (width + 2)} bytes with their times and event counts"), text
    assert re.search(r"more than the \d+ bytes this process can have \([^)]*\); it stores at least one sample per "
                     r"h_max", text)
    # A caller that can end the run early is not refused: it stores as it goes.
    r, _ = tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, t_end, 1e-6, 1e-9, 0.0, h_max,
                                   lambda t: tv.SwitchStateMask(0), should_continue=lambda: False)
    assert len(r.times) == 1


# Under the address sanitizer the process reserves terabytes of shadow memory: no address-space limit fits it.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="an address-space limit breaks ASan")
@pytest.mark.parametrize("stoppable", [False, True], ids=["nothing ends it", "should_continue"])
def test_under_a_memory_limit_a_long_run_is_refused_or_names_the_samples_stored(stoppable):
    """In a child whose address space is capped: 9.9 million samples of the buck's five values (554 MB) are refused
    at once under a cap of 512 MiB, or, when a callback could end the run, stored until they no longer fit in 300 MiB
    above what the child uses."""
    body = textwrap.dedent(f"""
        import resource, sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import _tarvex as tv
        from test_trbdf2_limits import buck_circuit, trbdf2
        b = buck_circuit()
        size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        cap = size + (300 << 20) if {stoppable} else 512 << 20
        resource.setrlimit(resource.RLIMIT_AS, (cap, resource.getrlimit(resource.RLIMIT_AS)[1]))
        kw = dict(should_continue=lambda: True) if {stoppable} else {{}}
        try:
            trbdf2(b, 0.99, 1e-7, **kw)
        except MemoryError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", body], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    if not stoppable:
        assert out.stdout.startswith("run_transient_trbdf2: the run would store 9900001 samples of 5 values each, "
                                     f"{9900001 * 56} bytes"), out.stdout
        return
    m = re.fullmatch(r"run_transient_trbdf2: memory ran out storing the sample at t = (\S+), after (\d+) samples of "
                     r"5 values each \((\d+) bytes with their times and event counts\); it stores one sample per "
                     r"accepted step: .*\n", out.stdout)
    assert m, out.stdout
    t, samples, size = float(m[1]), int(m[2]), int(m[3])
    assert 10 ** 5 < samples < 9900001 and size == samples * 8 * 7
    # One sample per accepted step of at most h_max.
    assert 0.0 < t <= samples * 1e-7 * (1 + 1e-9)
