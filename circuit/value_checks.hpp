#pragma once
// Value rules shared by the builder's adders, the pool's value updates and the cache's parametric refactor, so
// that an update accepts exactly what an adder accepts. A value that cannot give a right answer (non-finite, or
// one that a stamp divides by when it is zero) is refused where it enters; negative resistances, inductances,
// capacitances and gains stay allowed, since models use them as legitimate parts.
//
// Each require_* throws std::invalid_argument "{op}(\"{device}\"): {arg} must ..." naming the operation, the
// device and the argument; it changes nothing, so callers run it before they create anything.
#include <string_view>

namespace pwl::checks {

// Finite, non-zero, and its conductance 1/R finite.
bool resistance_ok(double R) noexcept;
// Finite, non-zero, and 1/L finite: the trapezoidal companion conductance h/(2L) divides by it.
bool inductance_ok(double L) noexcept;
// Finite; 0 is an open circuit.
bool capacitance_ok(double C) noexcept;

void require_finite(std::string_view op, std::string_view device, std::string_view arg, double v);
void require_resistance(std::string_view op, std::string_view device, std::string_view arg, double R);
void require_inductance(std::string_view op, std::string_view device, std::string_view arg, double L);
// A frequency whose angular frequency 2π·f is finite: beyond that the phase 2π·f·t is inf·0 = NaN at t = 0 and
// inf at every later time, so the source has no value at all.
void require_angular_frequency(std::string_view op, std::string_view device, std::string_view arg, double f);
void require_capacitance(std::string_view op, std::string_view device, std::string_view arg, double C);
// The conductance of a closed switch or a conducting diode: > 0 and finite.
void require_on_conductance(std::string_view op, std::string_view device, std::string_view arg, double g);
// The conductance of an open switch or a blocking diode: >= 0 and finite.
void require_off_conductance(std::string_view op, std::string_view device, std::string_view arg, double g);
// The on or off resistance of a switch-level transistor: > 0 and finite, with a finite conductance 1/R.
void require_switch_resistance(std::string_view op, std::string_view device, std::string_view arg, double R);

}  // namespace pwl::checks
