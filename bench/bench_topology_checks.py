"""Costs that grow with a circuit's size: the topology preflight over N floating capacitors (N findings), a
multi-winding transformer of N windings with every pair coupled at k = 0.5 (its realisability is checked when it
is added, and again over the pool's couplings by a run or a sweep), and how soon Ctrl-C ends an eager cache build
of 2^16 masks.

    PYTHONPATH=build/test python bench/bench_topology_checks.py [findings] [windings]
"""
import signal
import sys
import time

import _tarvex as tv


def preflight(n):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "a", "0", 1.0)
    b.add_resistor("R0", "a", "0", 1.0)
    for i in range(n):
        b.add_capacitor(f"C{i}", f"n{i}", "0", 1e-6)
    start = time.perf_counter()
    report = b.run_preflight()
    assert len(report.findings) == n
    return time.perf_counter() - start


def windings(n):
    k = [[0.5] * n for _ in range(n)]
    b = tv.CircuitBuilder()
    start = time.perf_counter()
    b.add_multi_winding_transformer("T", [(f"a{i}", "0", 1e-3) for i in range(n)], k)
    added = time.perf_counter() - start
    for i in range(n):
        b.add_resistor(f"R{i}", f"a{i}", "0", 1.0)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)
    cache.build_lazy(1e-6)
    start = time.perf_counter()
    tv.run_transient(cache, b.graph, b.pool, tv.SimulationOptions(0.0, 1e-6, 1e-6), lambda t: tv.SwitchStateMask(0))
    return added, time.perf_counter() - start


def eager_build_interrupt(at=0.3):
    b = tv.CircuitBuilder()
    b.add_voltage_source("V1", "n0", "0", 1.0)
    for i in range(100):
        b.add_resistor(f"R{i}", f"n{i}", f"n{i + 1}", 1.0)
        b.add_capacitor(f"C{i}", f"n{i + 1}", "0", 1e-6)
    for k in range(16):
        b.add_switch(f"S{k}", f"n{(k + 1) * 100 // 17}", "0", 1.0, 1e-9)
    cache = tv.PwlStateSpaceCache(b.graph, b.pool)

    def on_alarm(*_):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, on_alarm)
    start = time.monotonic()
    signal.setitimer(signal.ITIMER_REAL, at)
    try:
        cache.build(1e-6)
        return None
    except KeyboardInterrupt:
        return time.monotonic() - start - at
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0.0)
        signal.signal(signal.SIGALRM, previous)


def main():
    findings = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    print(f"preflight, {findings} findings: {preflight(findings):.2f} s")
    added, run = windings(count)
    print(f"{count} windings, k = 0.5: added in {added:.2f} s, first run step {run:.2f} s")
    late = eager_build_interrupt()
    print("eager build of 2^16 masks:",
          "finished before the interrupt" if late is None else f"Ctrl-C landed {1e3 * late:.0f} ms after it was due")


if __name__ == "__main__":
    main()
