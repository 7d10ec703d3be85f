"""A seeded family of small random switched circuits for table tests of the runs.

Each circuit is a DC source feeding one or two switching cells (buck, boost, inverting buck-boost: every inductor
interrupted by a switch has a freewheel diode), plus a few extras: floating capacitor groups tied to the rest only
through switches or diodes, grounded peak detectors, dead-end diodes, RC snubbers, a second LC stage. Values are
drawn log-uniformly over realistic ranges, scaled to the period: every filter's resonance spans 300 steps of T/200
or more, a snubber's ring with its inductor 20 or more, so a fixed step of T/200 resolves what it must (switches and
diodes on give fast decaying modes that it need not resolve). Each switch has its own PWM schedule; every edge sits a third of a T/200
sample off the grid, so it falls between samples on any grid T/(200 m) with m not a multiple of 3.

Circuits are rejected (and redrawn from the same stream) when the network is ill-posed: a loop of voltage sources
and capacitors (or of sources and inductors), a cut-set of inductors only, or a node with no DC path to ground
through resistors, inductors, sources and switch/diode conductances (the MNA matrix must be regular with every
switch and diode off).
"""
from __future__ import annotations

import math
import random
from dataclasses import dataclass, field

import _tarvex as tx

# Duties and phases are integers on the T/200 grid; the phase adds a third of a sample.
GRID = 200
ELEMENTS_MIN, ELEMENTS_MAX = 6, 14


def _log_uniform(rng, lo, hi):
    return math.exp(rng.uniform(math.log(lo), math.log(hi)))


@dataclass
class Case:
    seed: int
    period: float  # switching period T
    tags: frozenset
    elements: tuple = field(default=())  # (method name, args) in the order they are added
    schedules: tuple = field(default=())  # (switch name, duty in T/200, phase k: edge at (k + 1/3) T/200)

    def build(self) -> "tx.CircuitBuilder":
        b = tx.CircuitBuilder()
        for method, args in self.elements:
            getattr(b, method)(*args)
        return b

    def _phase(self, k):
        return (k + 1.0 / 3.0) * self.period / GRID

    def switch_fn(self, b) -> object:
        n = b.graph.num_switches
        f = 1.0 / self.period
        parts = [tx.make_pwm_switch_fn(f, m / GRID, b.switch_index_of(name), n, self._phase(k))
                 for name, m, k in self.schedules]
        return parts[0] if len(parts) == 1 else tx.make_combined_switch_fn(n, parts)

    @property
    def capacitors(self):
        """(name, n_pos, n_neg) of every capacitor."""
        return [args[:3] for method, args in self.elements if method == "add_capacitor"]

    @property
    def inductors(self):
        """(name, n_pos, n_neg) of every inductor."""
        return [args[:3] for method, args in self.elements if method == "add_inductor"]

    def describe(self) -> str:
        lines = [f"# random_case({self.seed}), tags {sorted(self.tags)}",
                 "import _tarvex as tx",
                 f"T = {self.period!r}; f = 1 / T; b = tx.CircuitBuilder()"]
        for method, args in self.elements:
            lines.append(f"b.{method}({', '.join(repr(a) for a in args)})")
        lines.append("n = b.graph.num_switches")
        parts = [f"tx.make_pwm_switch_fn(f, {m}/{GRID}, b.switch_index_of({name!r}), n, ({k} + 1/3) * T / {GRID})"
                 for name, m, k in self.schedules]
        if len(parts) == 1:
            lines.append(f"sw = {parts[0]}")
        else:
            lines.append("sw = tx.make_combined_switch_fn(n, [" + ",\n    ".join(parts) + "])")
        return "\n".join(lines)


class _Draft:
    """Collects elements with fresh names; checks the topology before a Case is made."""

    def __init__(self, rng, period, v_source):
        self.rng, self.period, self.v_source = rng, period, v_source
        self.z0 = self.c_cell = None  # of the last filter drawn
        self.elements = []
        self.tags = set()
        self.schedules = []
        self.count = {}
        self.nodes = 0

    def name(self, prefix):
        self.count[prefix] = self.count.get(prefix, 0) + 1
        return f"{prefix}{self.count[prefix]}"

    def node(self):
        self.nodes += 1
        return f"n{self.nodes}"

    def add(self, method, prefix, *args):
        name = self.name(prefix)
        self.elements.append((method, (name,) + tuple(args)))
        return name

    def pick(self, lo, hi):
        return _log_uniform(self.rng, lo, hi)

    def tank(self):
        """L, C and a load R for a filter: its resonance lasts 1.5 to 20 periods (at least 300 steps of T/200),
        its characteristic impedance sqrt(L/C) is 0.5 to 20 ohms and the load 0.3 to 10 times that."""
        tr, z0 = self.period * self.pick(1.5, 20.0), self.pick(0.5, 20.0)
        self.z0, self.c_cell = z0, tr / (2.0 * math.pi * z0)
        return {"l": z0 * tr / (2.0 * math.pi), "c": self.c_cell, "r": z0 * self.pick(0.3, 10.0)}

    def r(self, a, b, value):
        return self.add("add_resistor", "R", a, b, value)

    def c(self, a, b, value):
        return self.add("add_capacitor", "C", a, b, value)

    def l(self, a, b, value):
        return self.add("add_inductor", "L", a, b, value)

    def d(self, anode, cathode, value=None):
        # A threshold of 0 or small against the source: a larger one leaves diodes that conduct only at the tips
        # of the ripple, whose charge no fixed step resolves.
        v_th = 0.0 if self.rng.random() < 0.5 else self.v_source * self.rng.uniform(0.002, 0.02)
        self.tags.add("v_th_zero" if v_th == 0.0 else "v_th_positive")
        return self.add("add_diode", "D", anode, cathode, _log_uniform(self.rng, 10.0, 1e3),
                        _log_uniform(self.rng, 1e-9, 1e-6), v_th)

    def s(self, a, b, value=None):
        name = self.add("add_switch", "S", a, b, _log_uniform(self.rng, 1e2, 1e4), _log_uniform(self.rng, 1e-9, 1e-7))
        self.schedules.append((name, self.rng.randint(20, GRID - 20), self.rng.randrange(GRID)))
        return name

    def well_posed(self):
        nodes = {"0"}
        for _, args in self.elements:
            nodes.update(args[1:3])
        kinds = [(m, args[1], args[2]) for m, args in self.elements]

        def no_loop(methods):
            parent = {n: n for n in nodes}

            def find(x):
                while parent[x] != x:
                    parent[x] = parent[parent[x]]
                    x = parent[x]
                return x

            for m, a, b in kinds:
                if m in methods:
                    ra, rb = find(a), find(b)
                    if ra == rb:
                        return False
                    parent[ra] = rb
            return True

        def connected(methods):
            adj = {n: [] for n in nodes}
            for m, a, b in kinds:
                if m in methods:
                    adj[a].append(b)
                    adj[b].append(a)
            seen, todo = {"0"}, ["0"]
            while todo:
                for y in adj[todo.pop()]:
                    if y not in seen:
                        seen.add(y)
                        todo.append(y)
            return seen == nodes

        conductive = {"add_resistor", "add_switch", "add_diode"}
        return (no_loop({"add_voltage_source", "add_capacitor"})
                and no_loop({"add_voltage_source", "add_inductor"})
                and connected(conductive | {"add_voltage_source", "add_capacitor"})  # no inductor-only cut-set
                and connected(conductive | {"add_voltage_source", "add_inductor"}))  # DC path everywhere


# Switching cells: (element, end, end) with "in" the feed, "sw" the switched node, "out" the filtered output. Each
# inductor has a freewheel path through the diode when the switch opens.
CELLS = {
    "buck": [("s", "in", "sw"), ("d", "0", "sw"), ("l", "sw", "out"), ("c", "out", "0"), ("r", "out", "0")],
    "boost": [("l", "in", "sw"), ("s", "sw", "0"), ("d", "sw", "out"), ("c", "out", "0"), ("r", "out", "0")],
    "buck_boost": [("s", "in", "sw"), ("l", "sw", "0"), ("d", "out", "sw"), ("c", "out", "0"), ("r", "out", "0")],
}


def _cell(dr, kind, src):
    at = {"in": src, "sw": dr.node(), "out": dr.node(), "0": "0"}
    values = dr.tank()
    for element, a, b in CELLS[kind]:
        getattr(dr, element)(at[a], at[b], values.get(element))
    dr.tags.update({kind, "grounded"})
    return at["out"], at["sw"]


def _floating_group(dr, live, switch_nodes):
    """C (with R across it, or not) between two fresh nodes, each end tied to the rest by a diode or a switch, to
    two different nodes (the same one would close a loop with no source, where the diodes sit at zero volts)."""
    p, q = dr.node(), dr.node()
    a = dr.rng.choice(live)
    dr.d(a, p)
    dr.c(p, q, dr.c_cell * dr.pick(0.3, 3.0))
    if dr.rng.random() < 0.7:
        dr.r(p, q, dr.z0 * dr.pick(1.0, 30.0))
    if dr.rng.random() < 0.5 and len(dr.schedules) < 2:
        dr.s(q, "0")
    else:
        dr.d(q, dr.rng.choice([x for x in ["0"] + switch_nodes if x != a]))
    dr.tags.add("floating")


def _flying_capacitor(dr, live, switch_nodes):
    """C from a live node to a fresh node p, whose only DC tie is a switch or a diode to another node (with a load
    to ground, or not); a diode across the capacitor itself would sit at zero volts."""
    p, a = dr.node(), dr.rng.choice(live)
    dr.c(a, p, dr.c_cell * dr.pick(0.3, 3.0))
    others = [x for x in live if x != a]
    if others and dr.rng.random() < 0.5 and len(dr.schedules) < 2:
        dr.s(dr.rng.choice(others), p)
    else:
        dr.d(p, dr.rng.choice([x for x in ["0"] + switch_nodes if x != a]))
    if dr.rng.random() < 0.5:
        dr.r(p, "0", dr.z0 * dr.pick(1.0, 30.0))
    dr.tags.add("floating")


def _peak_detector(dr, live):
    p = dr.node()
    dr.d(dr.rng.choice(live), p)
    dr.c(p, "0", dr.c_cell * dr.pick(0.3, 3.0))
    dr.r(p, "0", dr.z0 * dr.pick(3.0, 100.0))
    dr.tags.add("grounded")


def _dead_end_diode(dr, live):
    x, a = dr.node(), dr.rng.choice(live)
    if dr.rng.random() < 0.5:
        dr.d(a, x)
    else:
        dr.d(x, a)
    dr.tags.add("dead_end_diode")
    if dr.elements[-1][1][5] == 0.0:
        dr.tags.add("dead_end_v_th_zero")  # its state is the rounding of a zero voltage


def _snubber(dr, sw_pairs):
    """R and C in series across a switch; with the cell's inductor the pair rings at least a tenth of a period,
    damped."""
    a, b = dr.rng.choice(sw_pairs)
    m = dr.node()
    dr.r(a, m, dr.z0 * dr.pick(1.0, 10.0))
    dr.c(m, b, dr.c_cell * dr.pick(0.02, 0.1))
    dr.tags.add("snubber")


def _lc_stage(dr, out):
    o2 = dr.node()
    values = dr.tank()
    dr.l(out, o2, values["l"])
    dr.c(o2, "0", values["c"])
    dr.r(o2, "0", values["r"])
    dr.tags.add("lc_stage")


def _draft(rng, period):
    dr = _Draft(rng, period, _log_uniform(rng, 5.0, 400.0))
    src = dr.node()
    if rng.random() < 0.5:
        dr.add("add_voltage_source", "V", src, "0", dr.v_source)
    else:
        vs = dr.node()
        dr.add("add_voltage_source", "V", vs, "0", dr.v_source)
        dr.r(vs, src, dr.pick(0.02, 1.0))
    live, switch_nodes, sw_pairs = [src], [], []
    for i in range(1 if rng.random() < 0.5 else 2):
        feed = src if i == 0 or rng.random() < 0.6 else live[-1]
        out, sw = _cell(dr, rng.choice(sorted(CELLS)), feed)
        live += [out, sw]
        switch_nodes.append(sw)
        args = next(a for m, a in reversed(dr.elements) if m == "add_switch")
        sw_pairs.append(args[1:3])
    extras = [lambda: _floating_group(dr, live, switch_nodes), lambda: _flying_capacitor(dr, live, switch_nodes),
              lambda: _peak_detector(dr, live),
              lambda: _dead_end_diode(dr, live), lambda: _snubber(dr, sw_pairs), lambda: _lc_stage(dr, live[-2])]
    for _ in range(rng.randint(0, 3)):
        rng.choice(extras)()
    if len(dr.schedules) == 2:
        dr.tags.add("two_pwm")
    return dr


def random_case(seed: int) -> Case:
    rng = random.Random(seed)
    period = 1.0 / _log_uniform(rng, 2e3, 5e4)
    while True:
        dr = _draft(rng, period)
        if ELEMENTS_MIN <= len(dr.elements) <= ELEMENTS_MAX and dr.well_posed():
            return Case(seed, period, frozenset(dr.tags), tuple(dr.elements), tuple(dr.schedules))


def family(n: int, seed: int = 20261215) -> list[Case]:
    """n cases, each from its own seed drawn from `seed` (the same list every call)."""
    rng = random.Random(seed)
    return [random_case(rng.randrange(2**31)) for _ in range(n)]
