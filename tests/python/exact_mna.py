"""Linear circuits as element tuples, their MNA written out independently of the library and solved in exact rational
arithmetic, and a seeded family of random ones (ideal transformers, VCVS, capacitors in loops with voltage-defined
branches, values over nine decades).

An element is (kind, name, a, b, value) or, for a VCVS "E" and an ideal transformer "T", (kind, name, a, b, value,
p, q) with (a, b) the output or secondary and (p, q) the controlling or primary pair. Kinds: R, C, L, V, I, E, T.
"""
from __future__ import annotations

import math
import random
from fractions import Fraction

import numpy as np

import _tarvex as tv

BRANCH_KINDS = "VETL"  # the elements with a current unknown


def build(elements):
    b = tv.CircuitBuilder()
    for e in elements:
        add_element(b, e)
    return b


def add_element(b, e):
    kind, name, a, c, v = e[:5]
    if kind == "R":
            b.add_resistor(name, a, c, v)
    elif kind == "C":
        b.add_capacitor(name, a, c, v)
    elif kind == "L":
        b.add_inductor(name, a, c, v)
    elif kind == "V":
        b.add_voltage_source(name, a, c, v)
    elif kind == "I":
        b.add_current_source(name, a, c, v)
    elif kind == "E":
        b.add_vcvs(name, e[5], e[6], a, c, v)
    elif kind == "T":
        b.add_ideal_transformer(name, e[5], e[6], a, c, v)


def mna(elements):
    """(nodes, G, C, rhs) in rationals of the stored doubles, with (s·C + G)·x = rhs; x holds the node voltages, then
    one current per element of BRANCH_KINDS in element order (entering its first terminal)."""
    nodes = sorted({x for e in elements for x in (e[2], e[3]) + tuple(e[5:7]) if x != "0"})
    idx = {x: i for i, x in enumerate(nodes)}
    branches = [e for e in elements if e[0] in BRANCH_KINDS]
    n = len(nodes) + len(branches)
    G = [[Fraction(0)] * n for _ in range(n)]
    C = [[Fraction(0)] * n for _ in range(n)]
    rhs = [Fraction(0)] * n

    def add(M, i, j, v):
        if i is not None and j is not None:
            M[i][j] += v

    for e in elements:
        kind, a, c, v = e[0], idx.get(e[2]), idx.get(e[3]), Fraction(e[4])
        if kind in "RC":
            g, M = (1 / v, G) if kind == "R" else (v, C)
            add(M, a, a, g), add(M, c, c, g), add(M, a, c, -g), add(M, c, a, -g)
        elif kind == "I":  # injects its current into a and draws it from c
            if a is not None:
                rhs[a] += v
            if c is not None:
                rhs[c] -= v
    for j, e in enumerate(branches):
        r = len(nodes) + j
        kind, a, c, v = e[0], idx.get(e[2]), idx.get(e[3]), Fraction(e[4])
        add(G, a, r, 1), add(G, c, r, -1), add(G, r, a, 1), add(G, r, c, -1)
        if kind == "L":
            C[r][r] -= v
        elif kind == "V":
            rhs[r] += v
        else:
            p, q = idx.get(e[5]), idx.get(e[6])
            add(G, r, p, -v), add(G, r, q, v)
            if kind == "T":  # lossless: the primary carries -n times the secondary's current
                add(G, p, r, -v), add(G, q, r, v)
    return nodes, G, C, rhs


def _det(M):
    """Fraction-free (Bareiss) determinant of an integer matrix."""
    M = [row[:] for row in M]
    n, sign, prev = len(M), 1, 1
    for k in range(n - 1):
        if M[k][k] == 0:
            swap = next((i for i in range(k + 1, n) if M[i][k] != 0), None)
            if swap is None:
                return 0
            M[k], M[swap] = M[swap], M[k]
            sign = -sign
        for i in range(k + 1, n):
            for j in range(k + 1, n):
                M[i][j] = (M[i][j] * M[k][k] - M[i][k] * M[k][j]) // prev
        prev = M[k][k]
    return sign * M[-1][-1] if n else 1


def num_states(elements):
    return sum(e[0] in "CL" for e in elements)


def fewer_finite_poles_than_states(elements):
    """Whether det(s·C + G) has a degree below the number of capacitors and inductors. With the capacitors a forest
    and the inductors loop-free the degree is at most that number, so its coefficient there decides: the ns-th finite
    difference of the determinant over s = 0 .. ns, exactly."""
    _, G, C, _ = mna(elements)
    ns = num_states(elements)
    den = 1
    for M in (G, C):
        for row in M:
            for v in row:
                den = math.lcm(den, v.denominator)
    Gi = [[int(v * den) for v in row] for row in G]
    Ci = [[int(v * den) for v in row] for row in C]
    n = len(Gi)
    d = [_det([[Gi[i][j] + s * Ci[i][j] for j in range(n)] for i in range(n)]) for s in range(ns + 1)]
    return sum((-1) ** (ns - k) * math.comb(ns, k) * d[k] for k in range(ns + 1)) == 0


def solve(M, rhs):
    """x with M·x = rhs in rationals; None when M is singular."""
    n = len(M)
    a = [row[:] + [r] for row, r in zip(M, rhs)]
    for k in range(n):
        p = next((i for i in range(k, n) if a[i][k] != 0), None)
        if p is None:
            return None
        a[k], a[p] = a[p], a[k]
        for i in range(k + 1, n):
            f = a[i][k] / a[k][k]
            if f:
                for j in range(k, n + 1):
                    a[i][j] -= f * a[k][j]
    x = [Fraction(0)] * n
    for k in reversed(range(n)):
        x[k] = (a[k][n] - sum(a[k][j] * x[j] for j in range(k + 1, n))) / a[k][k]
    return x


def state_response_error(elements, extracted, s_values=(10, 10**4, 10**7)):
    """The largest deviation of the extraction's state response (s·I - A)⁻¹·b to the circuit's sources from the exact
    MNA solve at real s, relative to each state's size plus a floor of 1e-6 of the circuit's voltage (capacitor
    states) or current (inductor states) scale."""
    A, bv, rows, is_cap, _ = extracted
    b = build(elements)
    names = b.state_var_names()
    nodes, G, C, rhs = mna(elements)
    idx = {x: i for i, x in enumerate(nodes)}
    branches = [e for e in elements if e[0] in BRANCH_KINDS]
    caps = [e for e in elements if e[0] == "C"]
    inds = [e for e in elements if e[0] == "L"]
    g_max = max((1 / abs(e[4]) for e in elements if e[0] == "R"), default=0.0)
    r_min = 1 / g_max if g_max else 0.0
    worst = 0.0
    for s in map(Fraction, s_values):
        x = solve([[g + s * c for g, c in zip(gr, cr)] for gr, cr in zip(G, C)], rhs)
        if x is None:  # a pole at s
            continue
        volt = lambda node: Fraction(0) if node == "0" else x[idx[node]]
        ref = []
        for k, e in enumerate(caps):  # the state is v(child) - v(other terminal)
            child = names[rows[k]][2:-1]
            ref.append(float(volt(child) - volt(e[3] if child == e[2] else e[2])))
        ref += [float(x[len(nodes) + branches.index(e)]) for e in inds]
        ref = np.array(ref)
        xf = np.array([float(v) for v in x])
        currents = np.abs(xf[len(nodes):]).max(initial=0.0)
        v_scale = max(np.abs(xf[:len(nodes)]).max(initial=0.0), currents * r_min)
        i_scale = max(currents, v_scale * g_max)
        got = np.linalg.solve(float(s) * np.eye(len(bv)) - A, bv)
        scale = np.abs(ref) + 1e-6 * np.where(is_cap, v_scale, i_scale)
        worst = max(worst, float(np.max(np.abs(got - ref) / np.where(scale > 0.0, scale, 1.0))))
    return worst


def _value(rng, lo, hi):
    """Log-uniform in [lo, hi], to three significant digits (so most are not exact in binary)."""
    return float(f"{math.exp(rng.uniform(math.log(lo), math.log(hi))):.3g}")


def random_circuit(seed):
    """A resistor tree reaching every node from ground (no group of nodes is tied only through inductors), one or two
    capacitors closed by a path of voltage sources, VCVS outputs and transformer secondaries (a third of the paths
    broken by a resistor), then a few further elements. Capacitors stay a forest and inductors loop-free; VCVS gains
    are exact binary numbers, so the only exact cancellations are topological ones."""
    rng = random.Random(seed)
    nodes = [f"n{k}" for k in range(rng.randint(3, 7))]
    every = nodes + ["0"]
    els = [("R", f"Rt{k}", a, rng.choice(nodes[:k] + ["0"]), _value(rng, 1e-3, 1e6)) for k, a in enumerate(nodes)]
    groups = {"C": {x: x for x in every}, "L": {x: x for x in every}}

    def joins_forest(kind, a, c):
        g = groups[kind]
        root = lambda x: x if g[x] == x else root(g[x])
        ra, rc = root(a), root(c)
        if ra == rc:
            return False
        g[ra] = rc
        return True

    def voltage_defined(kind, name, p, q):
        if kind == "V":
            return ("V", name, p, q, _value(rng, 0.1, 100))
        x, y = rng.sample(every, 2)
        gain = rng.choice((0.5, 2.0, -1.0)) if kind == "E" else _value(rng, 0.1, 10)
        return (kind, name, p, q, gain, x, y)

    for k in range(rng.randint(1, 2)):
        a, c = rng.sample(every, 2)
        if not joins_forest("C", a, c):
            continue
        els.append(("C", f"Cl{k}", a, c, _value(rng, 1e-12, 1e-3)))
        path = [c] + rng.sample([x for x in every if x not in (a, c)], rng.randint(0, 2)) + [a]
        broken = rng.random() < 0.3
        for j, (p, q) in enumerate(zip(path, path[1:])):
            kind = "R" if broken and j == 0 else rng.choice("VET")
            name = f"{kind}l{k}{j}"
            els.append(("R", name, p, q, _value(rng, 1e-3, 1e6)) if kind == "R" else voltage_defined(kind, name, p, q))
    for k in range(rng.randint(2, 6)):
        kind = rng.choice("RCCLVETI")
        a, c = rng.sample(every, 2)
        if kind == "R":
            els.append(("R", f"R{k}", a, c, _value(rng, 1e-3, 1e6)))
        elif kind == "C" and joins_forest("C", a, c):
            els.append(("C", f"C{k}", a, c, _value(rng, 1e-12, 1e-3)))
        elif kind == "L" and joins_forest("L", a, c):
            els.append(("L", f"L{k}", a, c, _value(rng, 1e-9, 1e-1)))
        elif kind == "I":
            els.append(("I", f"I{k}", a, c, _value(rng, 1e-3, 10)))
        elif kind in "VET":
            els.append(voltage_defined(kind, f"{kind}{k}", a, c))
    return els


def state_matrix(elements):
    """The state matrix A of dx/dt = A·x + ... in exact rationals, states in the library's order (capacitor voltages,
    then inductor currents entering their first terminal), by eliminating every other unknown from
    (s·C + G)·x = rhs. Every capacitor must hang from ground by its second terminal. None when the algebraic block
    is singular."""
    nodes, G, C, _ = mna(elements)
    idx = {x: i for i, x in enumerate(nodes)}
    branches = [e for e in elements if e[0] in BRANCH_KINDS]
    states = [idx[e[2]] for e in elements if e[0] == "C" and e[3] == "0"]
    assert len(states) == sum(e[0] == "C" for e in elements), "capacitors must hang from ground"
    states += [len(nodes) + branches.index(e) for e in elements if e[0] == "L"]
    alg = [i for i in range(len(G)) if i not in states]
    ns = len(states)
    # Schur complement G_ss - G_sa·G_aa⁻¹·G_as, one exact solve per state column.
    schur = [[G[i][j] for j in states] for i in states]
    for k, j in enumerate(states):
        if not alg:
            break
        col = solve([[G[a][c] for c in alg] for a in alg], [G[a][j] for a in alg])
        if col is None:
            return None
        for m, i in enumerate(states):
            schur[m][k] -= sum(G[i][a] * x for a, x in zip(alg, col))
    return [[-schur[m][k] / C[states[m]][states[m]] for k in range(ns)] for m in range(ns)]
