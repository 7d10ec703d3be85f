#pragma once
// Devices that only the Newton refresh models, one adder each, for the analyses that must refuse them. Each adds
// the device named "X" at `node` (to ground) and returns the branch the refusal names.
#include <cstdint>

#include "mna_fixture.hpp"

namespace newton_devices {

using mna_test::BranchKind;
using mna_test::Circuit;

struct Case {
    const char* noun;  // how the refusal calls it
    std::int32_t (*add)(Circuit& c, std::int32_t node);
};

inline std::int32_t saturable_inductor(Circuit& c, std::int32_t a) {
    const auto id = c.branch(a, -1, BranchKind::Nonlinear, "X");
    c.p.add_saturable_inductor(id, pwl::SaturableInductorParams{1e-3, 2.0, 1e-4, nullptr, nullptr});
    return id;
}

inline std::int32_t nonlinear_capacitor(Circuit& c, std::int32_t a) {
    const auto id = c.branch(a, -1, BranchKind::Nonlinear, "X");
    c.p.add_nonlinear_capacitor(id, pwl::NonlinearCapacitorParams{1e-9, 1.0, 0.5, 0.1});
    return id;
}

// Three phases from `a`, `a` and a new node to ground; the first phase is "X".
inline std::int32_t machine(Circuit& c, std::int32_t a) {
    const auto other = c.node();
    c.resistor(other, -1, 1.0);
    pwl::PmsmMnaMachine m;
    m.branch_a = c.branch(a, -1, BranchKind::Nonlinear, "X");
    m.branch_b = c.branch(a, -1, BranchKind::Nonlinear, "Xb");
    m.branch_c = c.branch(other, -1, BranchKind::Nonlinear, "Xc");
    m.params = pwl::PmsmMnaParams{0.1, 1e-3, 1e-3, 1e-4, 0.1, 4, 0};
    c.p.add_pmsm_mna(m);
    return m.branch_a;
}

inline std::int32_t mosfet_level1(Circuit& c, std::int32_t a) {
    return c.mosfet_l1(a, -1, a, pwl::MosfetLevel1Params{0.1, 2.0, 0.01, 10.0}, "X");
}

inline std::int32_t igbt_level1(Circuit& c, std::int32_t a) {
    const auto id = c.branch(a, -1, BranchKind::Nonlinear, "X");
    c.p.add_igbt_level1(id, a, pwl::IgbtLevel1Params{1.5, 0.01, 5.0, 10.0, 0.7, 0.0, 0.0});
    return id;
}

inline std::int32_t smooth_diode(Circuit& c, std::int32_t a) {
    const auto id = c.branch(a, -1, BranchKind::Nonlinear, "X");
    c.p.add_nonlinear_diode(id, pwl::NonlinearDiodeParams{});
    return id;
}

inline std::int32_t shockley_diode(Circuit& c, std::int32_t a) {
    const auto id = c.branch(a, -1, BranchKind::Nonlinear, "X");
    c.p.add_shockley_diode(id, pwl::ShockleyDiodeParams{1e-12, 1.0, 0.025, 1e-12, 1e6, 0.0});
    return id;
}

inline std::int32_t lauritzen_diode(Circuit& c, std::int32_t a) {
    const auto id = c.branch(a, -1, BranchKind::Nonlinear, "X");
    c.p.add_lauritzen_diode(id, pwl::LauritzenDiodeParams{1e-12, 1.0, 0.025, 1e-6, 1e-6, 1e-12, 1e6});
    return id;
}

// The devices with a reactance (magnetics, the nonlinear capacitor, the machine).
inline const Case kReactive[] = {
    {"saturable inductor", saturable_inductor},
    {"nonlinear capacitor", nonlinear_capacitor},
    {"machine winding", machine},
};

inline const Case kAll[] = {
    {"saturable inductor", saturable_inductor},
    {"nonlinear capacitor", nonlinear_capacitor},
    {"machine winding", machine},
    {"level-1 MOSFET", mosfet_level1},
    {"level-1 IGBT", igbt_level1},
    {"smooth diode", smooth_diode},
    {"Shockley diode", shockley_diode},
    {"charge-storing (Lauritzen) diode", lauritzen_diode},
};

}  // namespace newton_devices
