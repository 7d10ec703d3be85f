"""Junction-temperature helpers: thermal voltage and the Shockley temperature and inverse laws."""
import math

import pytest

import _tarvex as tv

K_OVER_Q = 8.617333262e-5


def test_thermal_voltage():
    assert tv.thermal_voltage(300.0) == pytest.approx(0.025851999786, abs=1e-15)
    assert tv.thermal_voltage(300.15) == pytest.approx(0.025864925785893, rel=1e-13)
    assert tv.thermal_voltage(T_kelvin=0.0) == 0.0
    assert tv.thermal_voltage(-10) == pytest.approx(-10 * K_OVER_Q)  # no checks


def test_saturation_current_at_reference_and_above():
    assert tv.shockley_saturation_current_at(1e-14, 300.15) == 1e-14
    assert tv.shockley_saturation_current_at(1e-14, 400.0, T_ref_kelvin=400.0, n=2.0) == 1e-14
    ratio = tv.shockley_saturation_current_at(1.0, 310.15)
    assert ratio == pytest.approx(4.4018, rel=1e-4)
    # Independent evaluation of the SPICE law with non-default arguments.
    I, T, Tr, n, Eg, xti = 2e-12, 350.0, 290.0, 1.5, 0.69, 2.0
    expected = I * (T / Tr) ** (xti / n) * math.exp((1 / Tr - 1 / T) * Eg / (n * K_OVER_Q))
    got = tv.shockley_saturation_current_at(I_S_ref=I, T_kelvin=T, T_ref_kelvin=Tr, n=n, E_g_eV=Eg, XTI=xti)
    assert got == pytest.approx(expected, rel=1e-14)


def test_voltage_for_current():
    assert tv.shockley_voltage_for_current(1e-3) == pytest.approx(0.535738, abs=1e-6)
    assert tv.shockley_voltage_for_current(0.0) == 0.0
    assert tv.shockley_voltage_for_current(1e-12) == pytest.approx(0.025852 * math.log(2.0), rel=1e-14)
    v_t = tv.thermal_voltage(350.0)
    assert tv.shockley_voltage_for_current(i=1e-3, V_T=v_t) == pytest.approx(v_t * math.log(1e9 + 1), rel=1e-14)
    # Round trip through the forward law.
    I_S, n, V_T = 1e-14, 1.8, 0.026
    v = tv.shockley_voltage_for_current(2.5, I_S, n, V_T)
    assert I_S * (math.exp(v / (n * V_T)) - 1.0) == pytest.approx(2.5, rel=1e-12)
    assert math.isnan(tv.shockley_voltage_for_current(-1.0))  # below -I_S: ln of a negative number


def test_signatures_and_defaults():
    doc = tv.shockley_voltage_for_current.__doc__
    assert doc.startswith(
        "shockley_voltage_for_current(i: typing.SupportsFloat | typing.SupportsIndex, "
        "I_S: typing.SupportsFloat | typing.SupportsIndex = 1e-12, n: typing.SupportsFloat | typing.SupportsIndex "
        "= 1.0, V_T: typing.SupportsFloat | typing.SupportsIndex = 0.025852) -> float\n")
    assert "Closed-form inverse of the Shockley law: the forward voltage that carries `i` amps." in doc
    assert "T_ref_kelvin: typing.SupportsFloat | typing.SupportsIndex = 300.15" in \
        tv.shockley_saturation_current_at.__doc__
    with pytest.raises(TypeError):
        tv.thermal_voltage("300")
