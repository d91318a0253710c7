// Shared by the fuzz targets: reading the input, and failing loudly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Reads the fuzz input front to back; past its end every read gives zero,
// so any input decodes to something.
struct FuzzInput {
    const uint8_t *data;
    size_t size;

    bool empty() const { return size == 0; }
    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(byte()) << (8 * i);
        return v;
    }
    uint64_t u64() { return u32() | uint64_t(u32()) << 32; }
    void fill(uint8_t *out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = byte();
    }
};

// The model's own byte order and constants, apart from the library's.
inline uint32_t fuzz_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline constexpr uint32_t fuzz_sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// A finding: libFuzzer stores the input that led here.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// A 32-bit value drawn so that the edges of the counter are easy to reach.
inline uint32_t fuzz_u32_near_edges(FuzzInput &in) {
    switch (in.byte() % 4) {
    case 0:
        return in.u32();
    case 1:
        return in.byte();
    case 2:
        return 0xffffffffu - in.byte();
    default:
        return 0;
    }
}
