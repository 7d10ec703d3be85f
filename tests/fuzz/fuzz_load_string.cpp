// libFuzzer harness over the YAML netlist loader: any input must either load or throw a standard exception,
// never crash, leak, overflow the stack or hang.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "netlist/yaml_loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        // With notes, so that the walk for keys without effect runs too.
        std::vector<std::string> notes;
        const yaml::LoadedCircuit lc =
            yaml::load_string(std::string(reinterpret_cast<const char*>(data), size), &notes);
        (void)lc.builder.initial_state();
    } catch (const std::exception&) {
    }
    return 0;
}
