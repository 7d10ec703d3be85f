#pragma once
// The live ring is the one class held through a shared pointer. pybind11's holder caster reports an instance made
// by __new__ alone with a RuntimeError about holders; this one gives the TypeError every other class gives.
// Included by every source that registers the ring or takes it as an argument, so that all see the same caster.
#include <pybind11/pybind11.h>

#include <memory>

#include "bindings/kernel_bindings.hpp"
#include "solvers/live_ring.hpp"

namespace pybind11::detail {
template <>
class type_caster<std::shared_ptr<streaming::LiveRing>>
    : public copyable_holder_caster<streaming::LiveRing, std::shared_ptr<streaming::LiveRing>> {
public:
    bool load(handle src, bool convert) {
        tarvex_kernel_bindings::refuse_if_uninitialised(src, typeid(streaming::LiveRing));
        return copyable_holder_caster::load(src, convert);
    }
};
}  // namespace pybind11::detail
