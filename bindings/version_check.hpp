#pragma once
// Interpreter version test of the module entry point, free of Python headers so it can be tested alone.
#include <cstring>
#include <string>

namespace tarvex_kernel_bindings {

// True when `runtime` starts with `compiled` ("3.11") and the next character is not a decimal digit.
inline bool interpreter_version_compatible(const char* compiled, const char* runtime) noexcept {
    const std::size_t len = std::strlen(compiled);
    if (std::strncmp(runtime, compiled, len) != 0) return false;
    const char next = runtime[len];
    return !(next >= '0' && next <= '9');
}

inline std::string version_mismatch_message(const char* compiled, const char* runtime) {
    return std::string("Python version mismatch: module was compiled for Python ") + compiled +
           ", but the interpreter version is incompatible: " + runtime + ".";
}

}  // namespace tarvex_kernel_bindings
