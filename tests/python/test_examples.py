"""Every script in examples/ runs as a user would run it, writes its plot where it is told to and prints figures
that agree with the analytic references the scripts print next to them."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def _number(pattern, text):
    m = re.search(pattern, text)
    assert m, f"no match for {pattern!r} in:\n{text}"
    return [float(g) for g in m.groups()]


def _buck_average(out):
    # Continuous-conduction average with the switch and diode drops: 11.8221 V; sample mean within 0.05 %.
    value, predicted = _number(r"average V\(out\): +([\d.]+) V \(continuous conduction predicts ([\d.]+) V\)", out)
    assert value == pytest.approx(predicted, rel=5e-4)
    # 0.25·48 V / (1 + (0.25·1 mΩ + 0.75·0.1 Ω) / 5 Ω), worked by hand.
    assert predicted == pytest.approx(11.8221, abs=1e-4)


def _event_driven_buck(out):
    # The engine against the fixed-step run started off the sample grid: the difference is the fixed step's
    # error (3.2e-3 V at 10 ns); from an on-grid start it was 4e-2 V.
    (diff,) = _number(r"max \|difference\|: ([\d.e+-]+) V", out)
    assert diff < 1e-2
    avg, avg_fixed, predicted = _number(
        r"average V\(out\): +([\d.]+) V \(fixed step: ([\d.]+) V; continuous conduction predicts ([\d.]+) V\)", out)
    assert avg == pytest.approx(predicted, rel=1e-4)
    assert avg_fixed == pytest.approx(predicted, rel=1e-4)
    assert predicted == pytest.approx(11.8221, abs=1e-4)  # the same buck as buck_converter.py
    (n_off,) = _number(r"(\d+) diode turn-offs", out)
    assert n_off > 0  # the start-up's discontinuous conduction is what the zoom shows


def _motor_drive(out):
    # Means over the last 0.2 s against their references, within 2 %: load plus friction 8.155 N·m, the
    # equivalent circuit's slip 0.01178, R_s·I_rms² 38.0 W and R_th times that loss 19.0 K.
    torque, torque_ref = _number(r"torque +([\d.]+) N·m +\(load plus friction .* = ([\d.]+) N·m\)", out)
    slip, slip_ref = _number(r"slip +([\d.]+) +\(equivalent circuit ([\d.]+)\)", out)
    loss, loss_ref = _number(r"copper loss a +([\d.]+) W +\(R_s·I_rms² = ([\d.]+) W", out)
    rise, rise_ref = _number(r"heat-sink rise +([\d.]+) K +\(R_th·P = ([\d.]+) K\)", out)
    for value, ref in [(torque, torque_ref), (slip, slip_ref), (loss, loss_ref), (rise, rise_ref)]:
        assert value == pytest.approx(ref, rel=0.02)
    # The references themselves: T_load + B·omega with omega near synchronous, and the equivalent circuit's
    # slip for this machine and a 180 V fundamental (solved independently: 0.011780).
    assert torque_ref == pytest.approx(8.155, rel=2e-3)
    assert slip_ref == pytest.approx(0.011780, rel=2e-3)
    assert loss_ref == pytest.approx(38.0, rel=0.02)


def _pi_current_loop(out):
    before, ref_1, after, ref_2 = _number(
        r"before the step ([\d.]+) A \(reference ([\d.]+) A\), at the end ([\d.]+) A \(reference ([\d.]+) A\)", out)
    assert before == pytest.approx(ref_1, rel=0.01)
    assert after == pytest.approx(ref_2, rel=0.01)
    assert (ref_1, ref_2) == (4.0, 8.0)  # the reference steps from 4 A to 8 A


def _flyback(out):
    # The leakage, the snubber and the on-resistances keep the output a few per cent below D/(1-D)·n·Vin.
    (percent,) = _number(r"ideal D/\(1-D\)\*n\*Vin = [\d.]+ V, ([+-][\d.]+) %\)", out)
    assert -10.0 < percent < 0.0


CASES = [
    ("buck_converter.py", [], _buck_average),
    ("run_yaml.py", [str(EXAMPLES / "buck_converter.yaml")], _buck_average),
    ("event_driven_buck.py", [], _event_driven_buck),
    ("motor_drive.py", [], _motor_drive),
    ("pi_current_loop.py", [], _pi_current_loop),
    ("flyback_converter.py", [], _flyback),
]


# run_yaml.py predicts from the values it loaded, not from the shipped netlist's: each edit below changes the
# continuous-conduction average D·Vin / (1 + (D·R_switch + (1 - D)·R_diode) / R_load), worked by hand.
@pytest.mark.parametrize("edit, predicted", [
    (("R: 5}", "R: 10}"), 11.9104),       # 12 / (1 + 0.07525 / 10)
    (("V: 48}", "V: 24}"), 5.9110),       # 6 / (1 + 0.07525 / 5)
    (("g_on: 10,", "g_on: 20,"), 11.9101),  # diode 0.05 ohm: 12 / (1 + 0.03775 / 5)
])
def test_run_yaml_predicts_from_the_loaded_values(edit, predicted, tmp_path):
    text = (EXAMPLES / "buck_converter.yaml").read_text()
    assert text.count(edit[0]) == 1
    netlist = tmp_path / "buck.yaml"
    netlist.write_text(text.replace(*edit))
    done = subprocess.run([sys.executable, str(EXAMPLES / "run_yaml.py"), str(netlist), str(tmp_path / "p.png")],
                          cwd=tmp_path, env=dict(os.environ), capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    value, shown = _number(r"average V\(out\): +([\d.]+) V \(continuous conduction predicts ([\d.]+) V\)",
                           done.stdout)
    assert shown == pytest.approx(predicted, abs=1e-4)
    assert value == pytest.approx(predicted, rel=5e-4)


def test_every_example_is_in_the_table():
    assert {name for name, _, _ in CASES} == {p.name for p in EXAMPLES.glob("*.py") if not p.name.startswith("_")}


@pytest.mark.parametrize("script,args,check", CASES, ids=[c[0] for c in CASES])
def test_example_runs_plots_and_matches_its_reference(script, args, check, tmp_path):
    png = tmp_path / (pathlib.Path(script).stem + ".png")
    done = subprocess.run([sys.executable, str(EXAMPLES / script), *args, str(png)], cwd=tmp_path,
                          env=dict(os.environ), capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert png.stat().st_size > 10_000
    assert "plot written to" in done.stdout and str(png) in done.stdout
    check(done.stdout)
