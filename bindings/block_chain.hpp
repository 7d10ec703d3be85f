#pragma once
// CxxBlockChain's class object, shared by the binding files that add its methods (control adders here, plant,
// observer, switchgear and thermal adders in plant_adders.cpp) so that one class carries them all in order.
#include <pybind11/pybind11.h>

#include "control/blockchain.hpp"

namespace tarvex_kernel_bindings {

using ChainClass = pybind11::class_<blockchain::BlockChain>;

// Appends a block's step and registers its by-name node inputs; refused while a run on another thread holds
// the chain.
inline void append_block(blockchain::BlockChain& chain, blockchain::StepResetPair pair) {
    chain.append(std::move(pair));
}

void add_plant_adders(ChainClass& cls);

}  // namespace tarvex_kernel_bindings
