#pragma once
// Counts every heap allocation of the executable that includes this header. Eigen's dense storage calls malloc
// directly and operator new is routed through malloc here, so counting malloc counts them all.
// It replaces the global allocation functions: include it from exactly one translation unit per executable.
// Under the address sanitizer, which owns malloc, nothing is replaced and kCounting is false: tests that read
// the counter skip themselves then.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace alloc_counter {
inline std::atomic<std::uint64_t> g_heap_allocations{0};
#ifdef TARVEX_SANITIZE
inline constexpr bool kCounting = false;
#else
inline constexpr bool kCounting = true;
#endif
}  // namespace alloc_counter

#ifndef TARVEX_SANITIZE

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
    alloc_counter::g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    alloc_counter::g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    alloc_counter::g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}

void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif
