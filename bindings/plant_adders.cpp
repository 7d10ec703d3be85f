// Plant, observer, switchgear and thermal adders of CxxBlockChain.
#include "bindings/block_chain.hpp"

namespace tarvex_kernel_bindings {

void add_plant_adders(ChainClass&) {}

}  // namespace tarvex_kernel_bindings
