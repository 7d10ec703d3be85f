"""Runs near a process memory limit. A run nothing but Ctrl-C can end, whose store cannot fit in what the limit
leaves beside what the process already uses, is refused at once with a MemoryError naming the run, the samples and
the bytes; memory that runs out later is named as well, never a bare std::bad_alloc. The limits are set in child
processes."""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import _tarvex as tv
from conftest import _switched_rc as rc_circuit

# Under the address sanitizer the process reserves terabytes of shadow memory: no limit on it fits.
pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="a memory limit breaks ASan")

MiB = 1 << 20
STORE = 192 * MiB  # about what each run below stores at the least

# Each run with the store it needs, from the quantities its docstring gives: (samples, values each, bytes).
# Fixed step and BDF1: (t_end - t_start)/dt + 1 samples of the state, each with its time and event count (a chain's
# recorded channels beside them, as their arrays double). TR-BDF2: one sample per h_max, and the one at t_start.
# The engine's builder runs: one sample per step of at most the longest step, each with its time, state and mask
# (56 bytes), returned as times, states and full states; its Python runs likewise with the mask object's reference
# and a reference to a copy of its value (16 bytes), and no full states. The AC sweep: 32 bytes per frequency.
CHILD = textwrap.dedent("""
    import json, resource, sys
    sys.path.insert(0, {here!r})
    import numpy as np
    import _tarvex as tv
    from conftest import buck_circuit, _switched_rc as rc
    from test_memory_limits import STORE
    H = 2.0 ** -17  # the engine runs' longest step
    off = lambda t: tv.SwitchStateMask(1)

    def fixed_step(name):
        b = rc()
        cache = tv.PwlStateSpaceCache(b.graph, b.pool)
        cache.build_lazy(1e-6)
        samples = STORE // 48
        opts = tv.SimulationOptions(0.0, (samples - 1) * 1e-6, 1e-6)
        if name == "run_transient":
            run = lambda: tv.run_transient(cache, b.graph, b.pool, opts, off)
        elif name == "run_transient_with_chain":
            chain = tv.CxxBlockChain()
            run = lambda: tv.run_transient_with_chain(cache, b.graph, b.pool, opts, off, chain, 1e-6)
        else:
            run = lambda: tv.run_transient_bdf1(b, opts, off)
        return run, (samples, 4, samples * 48)

    def recorded_chain(name):
        # 3,000,001 steps storing one sample in 1000 (3001 of them), while the chain records three channels and the
        # time at each: four arrays doubling to 2^22 values, the last growth holding 2^21 beside them.
        b = rc()
        cache = tv.PwlStateSpaceCache(b.graph, b.pool)
        cache.build_lazy(1e-6)
        opts = tv.SimulationOptions(0.0, 3.0, 1e-6)
        opts.store_every = 1000
        chain = tv.CxxBlockChain()
        for channel in "abc":
            chain.record_channel(channel)
        run = lambda: tv.run_transient_with_chain(cache, b.graph, b.pool, opts, off, chain, 1e-6)
        return run, (3001, 4, 3001 * 48 + 4 * 8 * 2 ** 22 + 8 * 2 ** 21)

    def trbdf2(name):
        b = rc()
        cache = tv.PwlStateSpaceCache(b.graph, b.pool)
        steps = STORE // 48
        run = lambda: tv.run_transient_trbdf2(cache, b.graph, b.pool, 0.0, steps * 1e-6, 1e-6, 1e-9, 0.0, 1e-6, off)
        return run, (steps + 1, 4, (steps + 1) * 48)

    def engine(name):
        b = buck_circuit()
        ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), None)
        pwm = tv.NativePwm2Switch(1e-5, 0.5, b.graph.num_switches, True)
        per = 8 * 3 + 56 + 8 * (1 + 2 + 5)
        steps = STORE // per
        t_end = steps * H  # exactly: H is a power of two
        fn = getattr(tv, name)
        if name == "run_bdf2_native_builder":
            run = lambda: fn(ad, pwm, np.zeros(2), t_end, h_fixed=H)
        else:
            run = lambda: fn(ad, pwm, np.zeros(2), t_end, dt_max=H)
        return run, (steps + 1, 2, (steps + 1) * per)

    class Rc:
        def A_matrix(self): return -np.eye(1) * 1e3
        def b_vector(self, t): return np.full(1, 1e3)
        def rhs(self, t, x): return 1e3 * (1.0 - x)
        def current_mask(self): return 0
        def set_mask(self, m): pass

    def python_engine(name):
        per = 8 * 2 + 16 + 8 * 2
        steps = STORE // per
        schedule = lambda t: 0
        schedule.next_edge_after = lambda t: 1e9  # no edge before the end: steps of the longest step
        fn = getattr(tv, name)
        if name == "run_bdf2_native":
            run = lambda: fn(Rc(), schedule, np.zeros(1), steps * H, h_fixed=H)
        else:
            run = lambda: fn(Rc(), schedule, np.zeros(1), steps * H, dt_max=H)
        return run, (steps + 1, 1, (steps + 1) * per)

    def sweep(name):
        b = rc()
        points = STORE // 32
        freqs = np.broadcast_to(np.float64(1e3), (points,))  # a view of one value: nothing allocated
        return (lambda: tv.run_mna_sweep_kernel(b.graph, b.pool, off(0), freqs, 0, 2)), (points, 0, points * 32)

    MAKERS = {{"run_transient_with_chain/recorded": recorded_chain}}
    MAKERS.update(run_transient=fixed_step, run_transient_with_chain=fixed_step, run_transient_bdf1=fixed_step,
                  run_transient_trbdf2=trbdf2, run_ped_native_builder=engine, run_bdf2_native_builder=engine,
                  run_auto_native_builder=engine, run_ped_native=python_engine, run_bdf2_native=python_engine,
                  run_auto_native=python_engine, run_mna_sweep_kernel=sweep)

    def used(field):
        for line in open("/proc/self/status"):
            if line.startswith(field):
                return int(line.split()[1]) * 1024

    out = {{}}
    for name, make in MAKERS.items():
        run, store = make(name)
        for which, field in (("RLIMIT_AS", "VmSize:"), ("RLIMIT_DATA", "VmData:")):
            limit = getattr(resource, which)
            for share in (0.5, 0.95):
                resource.setrlimit(limit, (used(field) + int(share * store[2]), resource.RLIM_INFINITY))
                try:
                    run()
                    text = "returned"
                except MemoryError as e:
                    text = str(e)
                finally:
                    resource.setrlimit(limit, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
                out[f"{{name}} {{which}} {{share}}"] = [text, store]
    print(json.dumps(out))
""")

RUNS = ["run_transient", "run_transient_with_chain", "run_transient_with_chain/recorded", "run_transient_bdf1",
        "run_transient_trbdf2",
        "run_ped_native_builder", "run_bdf2_native_builder", "run_auto_native_builder", "run_ped_native",
        "run_bdf2_native", "run_auto_native", "run_mna_sweep_kernel"]


@pytest.fixture(scope="module")
def refusals():
    out = subprocess.run([sys.executable, "-c", CHILD.format(here=os.path.dirname(os.path.abspath(__file__)))],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("share", [0.5, 0.95])
@pytest.mark.parametrize("which", ["RLIMIT_AS", "RLIMIT_DATA"])
@pytest.mark.parametrize("case", RUNS)
def test_a_store_that_cannot_fit_beside_what_the_process_uses_is_refused_at_once(refusals, case, which, share):
    text, (samples, width, size) = refusals[f"{case} {which} {share}"]
    name = case.split("/")[0]
    # Only the check before the first step words it so: a run that had started would name the samples it stored.
    if name == "run_mna_sweep_kernel":
        assert text.startswith(f"run_mna_sweep_kernel: a sweep over {samples} frequencies needs {size:.4g} bytes"), text
    else:
        assert text.startswith(f"{name}: the run would store {samples} samples of {width} values each, {size} bytes "
                               f"{'in all, ' if 'recorded' in case else ''}with their times"), text
    limit = "address-space" if which == "RLIMIT_AS" else "data"
    m = re.search(rf"more than the (\d+) bytes this process can have \(what its {limit} limit of (\d+) bytes leaves "
                  rf"beside the (\d+) it already uses\); ", text)
    assert m, text
    room, cap, used = map(int, m.groups())
    assert room == cap - used and room < size


def test_memory_that_runs_out_during_an_engine_run_is_named():
    """In a child with 64 MiB left: a buck under 100 kHz PWM for 2 s stores 200,001 samples at the least (16 MB with
    their arrays, accepted), but logs two gate edges a period, 400,000 events, whose log outgrows the room."""
    body = textwrap.dedent(f"""
        import resource, sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import numpy as np
        import _tarvex as tv
        from conftest import buck_circuit
        b = buck_circuit()
        ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), None)
        pwm = tv.NativePwm2Switch(1e-5, 0.5, b.graph.num_switches, True)
        size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), resource.RLIM_INFINITY))
        try:
            tv.run_ped_native_builder(ad, pwm, np.zeros(2), 2.0, dt_max=1e-5)
        except MemoryError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", body], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    m = re.fullmatch(r"run_ped_native_builder: memory ran out (logging the event|storing the sample) at t = (\S+), "
                     r"after (\d+) samples of 2 values each \((\d+) bytes with their times and masks\) and (\d+) "
                     r"events; .*\n", out.stdout)
    assert m, out.stdout
    t, samples, size, events = float(m[2]), int(m[3]), int(m[4]), int(m[5])
    assert size == samples * (8 * 3 + 56)
    # Two gate edges a period of 10 us were logged up to t (beside the diode's commutations), and a step ends at
    # each, with a sample after it.
    assert 10 ** 4 < 2e5 * t - 2 <= min(events, samples) and t < 2.0


def test_a_run_that_fits_beside_what_the_process_uses_returns_the_same_samples():
    """The check counts what the child holds: a limit 64 MiB above it lets a run of 12 MB return what it returns
    without a limit."""
    body = textwrap.dedent(f"""
        import resource, sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import numpy as np
        import _tarvex as tv
        from conftest import _switched_rc
        b = _switched_rc()
        cache = tv.PwlStateSpaceCache(b.graph, b.pool)
        cache.build_lazy(1e-6)
        run = lambda: tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 0.25, 1e-6),
                                       lambda t: tv.SwitchStateMask(1)).states
        free = run()
        size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), resource.RLIM_INFINITY))
        print(np.array_equal(run(), free), len(free))
    """)
    out = subprocess.run([sys.executable, "-c", body], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "True 250001\n"


# Sizes a caller passes, in a child whose address space is capped 1 GiB above what it uses: each is refused before
# anything is made, with a MemoryError naming the call, what it would make and the bytes.
SIZED = {
    "SwitchStateMask": ("tv.SwitchStateMask(2 ** 40)", "making a mask of 1099511627776 switches takes 1.374e+11 bytes"),
    "LiveRingHandle": ("tv.LiveRingHandle(2 ** 40, 1)",
                       "making a ring of 1099511627776 slots of 1 values each takes 1.759e+13 bytes"),
    "CxxBlockChain.record_channel": ("tv.CxxBlockChain().record_channel('y', 2 ** 31)",
                                     "making room for 2147483648 values of channel 'y' takes 1.718e+10 bytes"),
    "radau_iia3_solve": ("tv.radau_iia3_solve(lambda t, x: -x, 0.0, 1e-3, np.zeros(30000))",
                         "making the working arrays of 30000 states takes 7.2e+10 bytes"),
    "dopri5_solve": ("tv.dopri5_solve(lambda t, x: -x, 0.0, 1e-3, np.zeros(2 * 10 ** 7))",
                     "making the working arrays of 20000000 states takes 2.08e+09 bytes"),
}

# Memory that runs out making the lists a result hands over, in a child capped 8 MiB above what it uses.
LISTS = {
    "SimulationResult.times": ("r.times", "the list of 2000001 times (6.4e+07 bytes)"),
    "MnaSweepKernelResult.freqs": ("s.freqs", "the list of 500000 frequencies (1.6e+07 bytes)"),
    "MnaSweepKernelResult.H": ("s.H", "the list of 500000 transfer values (2e+07 bytes)"),
}


def run_limited(setup, extra_mib, calls):
    """{name: str(MemoryError) or "returned"} for each call, evaluated in a child after `setup` with its address
    space capped `extra_mib` MiB above what it then uses."""
    body = textwrap.dedent(f"""
        import json, resource, sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import numpy as np
        import _tarvex as tv
        from conftest import _switched_rc as rc
    """) + textwrap.dedent(setup) + textwrap.dedent(f"""
        size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + ({extra_mib} << 20), resource.RLIM_INFINITY))
        out = {{}}
        for name, call in {calls!r}.items():
            try:
                eval(call)
                out[name] = "returned"
            except Exception as e:
                out[name] = str(e) if isinstance(e, MemoryError) else f"{{type(e).__name__}}: {{e}}"
        print(json.dumps(out))
    """)
    out = subprocess.run([sys.executable, "-c", body], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.fixture(scope="module")
def sized_refusals():
    return run_limited("", 1024, {name: call for name, (call, _) in SIZED.items()})


@pytest.mark.parametrize("name", sorted(SIZED))
def test_a_size_the_caller_gives_that_cannot_fit_is_refused_naming_the_call(sized_refusals, name):
    text = sized_refusals[name]
    assert text.startswith(f"{name}: {SIZED[name][1]}, more than the "), text
    assert re.search(r"what its address-space limit of \d+ bytes leaves beside the \d+ it already uses\)$", text)


# A switched RC run for `t_end` s at 1 us steps, as `r`.
LONG_RUN = """
    b = rc()
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-6)
    r = tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, {t_end}, 1e-6),
                         lambda t: tv.SwitchStateMask(1))
"""


@pytest.fixture(scope="module")
def list_failures():
    setup = LONG_RUN.format(t_end=2.0) + (
        "    s = tv.run_mna_sweep_kernel(b.graph, b.pool, tv.SwitchStateMask(1), np.linspace(1.0, 1e6, 500000), 0, 2)\n")
    return run_limited(setup, 8, {name: call for name, (call, _) in LISTS.items()})


@pytest.mark.parametrize("name", sorted(LISTS))
def test_a_list_a_result_cannot_make_names_the_property(list_failures, name):
    assert list_failures[name] == f"{name}: memory ran out making {LISTS[name][1]}"


@pytest.mark.parametrize("limit_mib", [12, 24])
def test_the_times_of_a_long_run_that_cannot_be_listed_are_named_whatever_room_is_left(limit_mib):
    """3,000,001 times (96 MB as a list) with 12 or 24 MiB left: the partly made list is let go before the error is
    made, so the message is whole however little room the list left (it read only std::bad_alloc)."""
    text = run_limited(LONG_RUN.format(t_end=3.0), limit_mib, {"times": "r.times", "again": "len(r.states)"})
    assert text == {"times": "SimulationResult.times: memory ran out making the list of 3000001 times (9.6e+07 bytes)",
                    "again": "returned"}, text


@pytest.mark.parametrize("limit_mib, stage", [(2, "assembling"), (32, "factorising")])
def test_a_step_matrix_that_runs_out_is_named_not_the_samples(limit_mib, stage):
    """A 150-by-150 resistor grid (22,501 unknowns) stores two small samples; what runs out is the step matrix."""
    setup = """
        b = tv.CircuitBuilder()
        b.add_voltage_source("V1", "n0_0", "0", 1.0)
        N = 150
        for i in range(N):
            for j in range(N):
                if i + 1 < N: b.add_resistor(f"Rv{i}_{j}", f"n{i}_{j}", f"n{i + 1}_{j}", 1.0)
                if j + 1 < N: b.add_resistor(f"Rh{i}_{j}", f"n{i}_{j}", f"n{i}_{j + 1}", 1.0)
        b.add_capacitor("C1", f"n{N - 1}_{N - 1}", "0", 1e-6)
        cache = tv.PwlStateSpaceCache(b.graph, b.pool)
        cache.build_lazy(1e-6)
    """
    run = "tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 1e-6, 1e-6), lambda t: tv.SwitchStateMask(0))"
    text = run_limited(setup, limit_mib, {"run": run})["run"]
    assert re.match(rf"run_transient: at t = \S+, with \d+ samples stored \(\d+ bytes\), PwlStateSpaceCache: memory "
                    rf"ran out {stage} the step matrix of switch state 0b0 N=0", text), text


def test_a_channel_whose_room_cannot_be_made_is_not_registered():
    chain = tv.CxxBlockChain()
    with pytest.raises(MemoryError, match=r"^CxxBlockChain.record_channel: making room for 4611686018427387904 "
                                          r"values of channel 'y' takes 3.689e\+19 bytes"):
        chain.record_channel("y", 2 ** 62)
    chain.record_channel("z")
    b = rc_circuit()
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-6)
    tv.run_transient_with_chain(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 1e-5, 1e-6),
                                lambda t: tv.SwitchStateMask(1), chain, 1e-6)
    assert len(chain.get_channel_history("z")) == len(chain.get_recording_times()) > 0
    assert len(chain.get_channel_history("y")) == 0


def test_memory_an_engine_mode_runs_out_of_is_named_not_its_samples():
    """A 600-section RC ladder behind a half bridge in a child with 16 MiB left: its 22 samples take 0.3 MB, while
    each switch state's dense 600-by-600 matrices (2.9 MB apiece, several of them) outgrow the room."""
    setup = """
        b = tv.CircuitBuilder()
        b.add_voltage_source("V1", "n0", "0", 1.0)
        b.add_switch("S1", "n0", "m0", 1.0, 1e-9)
        b.add_switch("S2", "m0", "0", 1e-9, 1e-9)
        prev = "m0"
        for i in range(600):
            b.add_resistor(f"R{i}", prev, f"n{i + 1}", 1.0)
            b.add_capacitor(f"C{i}", f"n{i + 1}", "0", 1e-6)
            prev = f"n{i + 1}"
        ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), None)
        pwm = tv.NativePwm2Switch(1e-5, 0.5, b.graph.num_switches, True)
    """
    text = run_limited(setup, 16, {"run": "tv.run_ped_native_builder(ad, pwm, np.zeros(600), 2e-5, dt_max=1e-6)"})
    assert text["run"].startswith(
        "run_ped_native_builder: memory ran out in the run's working matrices, not in its samples: it keeps dense "
        "600-by-600 matrices (2880000 bytes each) for every switch state it visits; the 22 samples it stores at the "
        "least take "), text


def test_a_sweep_over_an_iterator_that_outgrows_memory_names_the_iterator():
    """Two million frequencies from a generator, read in a child with 8 MiB left: its length is unknown until read,
    and the message says so instead of calling it a sweep over 0 frequencies."""
    call = ("tv.run_mna_sweep_kernel(b.graph, b.pool, tv.SwitchStateMask(1), (1.0 + i for i in range(2_000_000)), "
            "0, 2)")
    text = run_limited("b = rc()", 8, {"sweep": call})["sweep"]
    assert text == ("run_mna_sweep_kernel: memory ran out reading the frequencies from a generator of no known "
                    "length (32 bytes per point); pass a shorter list"), text


# Schedules of the widest mask a circuit can have (2^31 - 1 switches, 256 MiB a mask) in a child with 64 MiB left.
WIDE = {
    "NativePwm2Switch": "tv.NativePwm2Switch(1e-5, 0.5, 2 ** 31 - 1)",
    "make_pwm_switch_fn": "tv.make_pwm_switch_fn(1e5, 0.5, 0, 2 ** 31 - 1)(0.0)",
    "make_combined_switch_fn": "tv.make_combined_switch_fn(2 ** 31 - 1, [])(0.0)",
}


def test_a_schedule_whose_mask_cannot_be_made_names_itself():
    out = run_limited("", 64, WIDE)
    for name in WIDE:
        assert out[name] == f"{name}: memory ran out making a mask of 2147483647 switches (268435456 bytes)", out


# A schedule of the widest mask, made while memory allowed, then called in a child with 64 MiB left: the mask it
# returns cannot be made, and the error names the call and the mask.
CALLED = {
    "make_pwm_switch_fn": ("s = tv.make_pwm_switch_fn(1e5, 0.5, 0, 2 ** 31 - 1)",
                           "make_pwm_switch_fn(...)(t)"),
    "make_combined_switch_fn": ("s = tv.make_combined_switch_fn(2 ** 31 - 1, [])",
                                "make_combined_switch_fn(...)(t)"),
}


@pytest.mark.parametrize("name", sorted(CALLED))
def test_a_schedule_call_whose_mask_cannot_be_made_names_the_call(name):
    setup, who = CALLED[name]
    text = run_limited(setup, 64, {"call": "s(0.0)"})["call"]
    assert text.startswith(f"{who}: memory ran out at t = 0 making the mask of 2147483647 switches it returns "
                           f"(268435456 bytes); make the schedule with the circuit's width, b.graph.num_switches"), text


def test_memory_an_extraction_runs_out_of_is_named_with_the_circuits_unknowns():
    """A ladder of 6,000 resistors ending in one capacitor, in a child with 64 MiB left: the run has one state,
    but extracting its equations works on dense matrices over the 6,002 unknowns (288 MB apiece)."""
    setup = """
        b = tv.CircuitBuilder()
        b.add_voltage_source("V1", "n0", "0", 1.0)
        for i in range(6000):
            b.add_resistor(f"R{i}", f"n{i}", f"n{i + 1}", 1.0)
        b.add_capacitor("C1", "n6000", "0", 1e-6)
        ad = tv._NativeCircuitBuilderAdapter(b, tv.PwlStateSpaceCache(b.graph, b.pool), None)
    """
    text = run_limited(setup, 64, {"run": "tv.run_ped_native_builder(ad, lambda t: tv.SwitchStateMask(0), "
                                          "np.zeros(1), 1e-3)"})["run"]
    assert text.startswith(
        "run_ped_native_builder: memory ran out in the run's working matrices, not in its samples: extracting the "
        "equations of each switch state it visits takes dense 6002-by-6002 matrices over the circuit's 6002 unknowns "
        "(288192032 bytes each), while its state has only 1 value(s); "), text
    assert text.endswith("use run_transient, whose sparse factors grow with the circuit's connections"), text
