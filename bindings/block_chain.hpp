#pragma once
// CxxBlockChain's class object, shared by the binding files that add its methods (control adders here, plant,
// observer, switchgear and thermal adders in plant_adders.cpp) so that one class carries them all in order; and
// the hold a run takes on the chains whose callables it is given.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "control/blockchain.hpp"
#include "solvers/callbacks.hpp"

namespace tarvex_kernel_bindings {

using ChainClass = pybind11::class_<blockchain::BlockChain>;

// Appends a block's step and registers its node inputs; refused while a run holds the chain.
inline void append_block(blockchain::BlockChain& chain, blockchain::StepResetPair pair) {
    chain.append(std::move(pair));
}

void add_plant_adders(ChainClass& cls);

// The maker of obj when it is a callable that a chain handed out ("make_chain_switch_fn", "make_b_extra_fn",
// "make_step_observer"), else nullptr. Needs the interpreter lock.
const char* chain_callable_maker(pybind11::handle obj);

// The chains one run drives, each held (ChainUseGuard) from before the run's checks to its end; a chain whose
// callables the run is given several times is held once. The callables that a chain's make_step_observer,
// make_b_extra_fn and make_chain_switch_fn return become the chain's native callables, evaluated without the
// interpreter. Everything here needs the interpreter lock; the hold is released when this object is destroyed.
class RunChainHolds {
public:
    // Throws the guard's std::runtime_error when another run (or bind_nodes) holds the chain.
    void hold(const blockchain::BlockChain& chain, const char* where);
    // Holds the chain of a make_chain_switch_fn callable that the run keeps calling through the interpreter (its
    // masks stand as Python objects); false, holding nothing, for any other object.
    bool hold_switch_fn_chain(const pybind11::object& obj, const char* where);
    // Each returns false, leaving out alone, for an object that is no callable of a chain. `resumed_start` is the
    // start time of a run resumed from a snapshot (NaN for a fresh run; see resumed_chain_observer).
    bool step_observer_of(const pybind11::object& obj, const char* where, solver::StepObserverFn& out,
                          double resumed_start = std::numeric_limits<double>::quiet_NaN());
    bool source_vector_of(const pybind11::object& obj, const char* where, solver::BExtraFn& out);
    // Refuses (std::invalid_argument naming `where`) a schedule whose width is not the circuit's.
    bool switch_schedule_of(const pybind11::object& obj, std::uint64_t width, const char* where,
                            solver::SwitchScheduleFn& out);
    // The positions every held chain reads or writes, against the circuit's state: a RuntimeWarning for each one
    // outside it (BlockChain::check_indices).
    void check_indices(const char* where, std::size_t state_size) const;

private:
    std::vector<std::unique_ptr<blockchain::ChainUseGuard>> guards_;
};

// A chain's step observer for a run starting at t_start. A run resumed from a snapshot (`resumed`) continues the run
// the snapshot ends: where that run stepped the chain at t_start (its last call), the start-time call would step
// every block a second time there, so it is left out. A fresh or reset chain gets it.
solver::StepObserverFn resumed_chain_observer(const blockchain::BlockChain& chain, solver::StepObserverFn step,
                                              bool resumed, double t_start);

}  // namespace tarvex_kernel_bindings
