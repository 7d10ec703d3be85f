// Assembly and refresh cost on a large circuit.
//
//   bench_stamps [sections]
//
// An RLC ladder of `sections` sections (series R and L, shunt C, a switch to ground every tenth section) fed by
// a voltage source, with a Shockley diode and a level-1 MOSFET from every fifth node to ground. Reports the time
// of one split assembly, one trapezoidal step matrix, one DC assembly and one combined nonlinear refresh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <Eigen/Sparse>

#include "circuit/pool.hpp"
#include "circuit/topology.hpp"
#include "numerics/refresh.hpp"
#include "numerics/stamps.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class Fn>
double best_of_us(int reps, Fn&& fn) {
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        fn();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (us < best) best = us;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int sections = argc > 1 ? std::atoi(argv[1]) : 20000;
    topology::Graph g;
    pwl::DevicePool p;
    using topology::BranchKind;
    std::int32_t prev = g.add_node("in");
    p.add_voltage_source(g.add_branch(prev, -1, BranchKind::Source, "V"), 10.0);
    for (int s = 0; s < sections; ++s) {
        const std::int32_t mid = g.add_node("m" + std::to_string(s));
        const std::int32_t out = g.add_node("o" + std::to_string(s));
        p.add_resistor(g.add_branch(prev, mid, BranchKind::PassiveLinear, ""), 10.0);
        p.add_inductor(g.add_branch(mid, out, BranchKind::PassiveLinear, ""), 1e-6);
        p.add_capacitor(g.add_branch(out, -1, BranchKind::PassiveLinear, ""), 1e-9);
        p.add_resistor(g.add_branch(out, -1, BranchKind::PassiveLinear, ""), 1e-3);
        if (s % 10 == 0) p.add_switch(g.add_branch(out, -1, BranchKind::Switch, ""), 1e3, 1e-9);
        if (s % 5 == 0) {
            p.add_shockley_diode(g.add_branch(out, -1, BranchKind::Nonlinear, ""),
                                 {1e-14, 1.0, 0.02585, 1e-12, 1e6, 0.0});
            p.add_mosfet_level1(g.add_branch(out, -1, BranchKind::Nonlinear, ""), prev, {0.5, 2.0, 0.01, 8.0});
        }
        prev = out;
    }
    const topology::SwitchStateMask mask(g.num_switches());
    const auto n = static_cast<Eigen::Index>(p.state_size(g));

    pwl::SpMat G, C, A;
    Eigen::VectorXd b;
    const double t_split = best_of_us(5, [&] { pwl::assemble_split(g, p, mask, G, C, b); });
    const double t_step = best_of_us(5, [&] { pwl::assemble_step_system(g, p, mask, 1e-7, A, b); });
    const double t_dc = best_of_us(5, [&] {
        pwl::assemble_dc_mna(g, p, mask, A, b, 0.0, 1e-12, 1.0);
        A.makeCompressed();
    });
    const auto refresh = pwl::make_combined_diode_mosfet_refresh();
    Eigen::SparseMatrix<double> J(n, n);
    Eigen::VectorXd F(n);
    const Eigen::VectorXd x = Eigen::VectorXd::Constant(n, 0.5);
    const double t_refresh = best_of_us(20, [&] { refresh(x, J, F, g, p); });

    std::printf("circuit: %zu branches, %lld unknowns, %zu switches\n", g.num_branches(), static_cast<long long>(n),
                g.num_switches());
    std::printf("assemble_split        %10.1f us  (G nnz %lld, C nnz %lld)\n", t_split,
                static_cast<long long>(G.nonZeros()), static_cast<long long>(C.nonZeros()));
    std::printf("assemble_step_system  %10.1f us\n", t_step);
    std::printf("assemble_dc_mna       %10.1f us\n", t_dc);
    std::printf("combined refresh      %10.1f us  (J nnz %lld)\n", t_refresh, static_cast<long long>(J.nonZeros()));
    return 0;
}
