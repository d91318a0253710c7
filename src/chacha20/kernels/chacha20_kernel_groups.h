// The common outer loop of a batch kernel that computes `group` blocks at a
// time: whole groups except the final one go straight into out, and the final
// 1..group blocks go through a buffer, which also yields the last block's
// keystream for the context and is wiped afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/xor_bytes.h"

// xor_group(counter, in, out) applies the group of blocks counter ..
// counter + group - 1; keystream_group(counter, buffer) writes its keystream
// to buffer. Neither takes a vector type, so they may be real calls.
template <size_t group, class XorGroup, class KeystreamGroup>
inline void chacha20_run_groups(uint64_t counter, size_t blocks, const uint8_t *in, uint8_t *out,
                                uint8_t last_keystream[64], XorGroup xor_group,
                                KeystreamGroup keystream_group) {
    for (; blocks > group; blocks -= group, counter += group, in += 64 * group, out += 64 * group)
        xor_group(counter, in, out);
    uint8_t buffer[64 * group];
    keystream_group(counter, buffer);
    apply_final_blocks(buffer, sizeof buffer, blocks, in, out, last_keystream);
}
