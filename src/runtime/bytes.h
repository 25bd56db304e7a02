// Big-endian accessors over packet bytes, prefetches and relaxed counter helpers.
#pragma once

#include <atomic>
#include <cstdint>

namespace vantl {

// Asks for the line at `p` ahead of its use: to read, or to write (a counter).
inline void fetch(const void *p) { __builtin_prefetch(p, 0, 3); }
inline void fetchToWrite(const void *p) { __builtin_prefetch(p, 1, 3); }

inline uint16_t get16(const unsigned char *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get32(const unsigned char *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void put16(unsigned char *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put32(unsigned char *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Statistics are shared by all packet threads; relaxed adds keep them race-free.
inline void bump(uint64_t &counter, uint64_t n = 1) {
    std::atomic_ref<uint64_t>(counter).fetch_add(n, std::memory_order_relaxed);
}
inline void count(uint64_t &pack, uint64_t &byte, int64_t len) {
    bump(pack);
    bump(byte, uint64_t(len));
}
template <class T> inline T loadRelaxed(T &v) {
    return std::atomic_ref<T>(v).load(std::memory_order_relaxed);
}
template <class T> inline void storeRelaxed(T &v, T x) {
    std::atomic_ref<T>(v).store(x, std::memory_order_relaxed);
}

} // namespace vantl
