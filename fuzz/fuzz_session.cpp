// Differential fuzzing of a whole cipher session. The input decodes to a
// key, a nonce length (valid or not) and a sequence of seeks and encrypt
// calls of any length, in place or not, at odd addresses. Every status and
// the whole record after each call must match a small plain model of
// counter, position and exhaustion written here; every output byte must
// match OpenSSL's keystream.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "chacha20_kernels.h"
#include "chacha20_state.h"
#include "fuzz_input.h"
#include "openssl_oracle.h"

namespace {

// What the library must hold, in the model's own terms.
struct Model {
    uint8_t key[32];
    uint8_t nonce[16];
    size_t nonce_len;
    uint64_t counter = 0;  // index of the block produced next
    bool produced = false; // a block has been computed into the buffer
    uint64_t buffered = 0; // and this is its index
    uint32_t pos = 64;     // bytes of the buffer used
    bool exhausted = false;

    bool has_counter() const { return nonce_len == 8 || nonce_len == 12; }
    uint64_t counter_mask() const { return nonce_len == 8 ? ~uint64_t(0) : 0xffffffffu; }

    // The block function: buffer the block at the counter, step the counter;
    // wrapping to zero is exhaustion.
    int produce() {
        produced = true;
        buffered = counter;
        pos = 0;
        counter = (counter + 1) & counter_mask();
        if (counter != 0) return CHACHA20_OK;
        exhausted = true;
        return CHACHA20_E_EXHAUSTED;
    }

    // Returns the status; *written is how many output bytes the call writes,
    // from byte *start_offset of keystream block *start_block on.
    int encrypt(size_t len, size_t *written, uint64_t *start_block, uint32_t *start_offset) {
        *written = 0;
        if (!has_counter()) return CHACHA20_E_NONCE_LENGTH;
        if (len == 0) return CHACHA20_OK;
        if (exhausted) return CHACHA20_E_EXHAUSTED;
        *start_block = pos < 64 ? buffered : counter;
        *start_offset = pos < 64 ? pos : 0;
        while (len != 0) {
            if (pos == 64 && produce() != CHACHA20_OK) return CHACHA20_E_EXHAUSTED;
            const size_t chunk = std::min<size_t>(len, 64 - pos);
            pos += uint32_t(chunk);
            *written += chunk;
            len -= chunk;
        }
        return CHACHA20_OK;
    }

    int seek(uint32_t high, uint32_t low, uint32_t offset) {
        if (!has_counter()) return CHACHA20_E_NONCE_LENGTH;
        if (offset >= 64) return CHACHA20_E_POSITION;
        if (nonce_len == 12 && high != 0) return CHACHA20_E_POSITION;
        counter = uint64_t(high) << 32 | low;
        if (produce() != CHACHA20_OK) return CHACHA20_E_EXHAUSTED;
        exhausted = false;
        pos = offset;
        return CHACHA20_OK;
    }
};

// The record must be the model's, field by field.
void check_record(const chacha20_state *s, const Model &m) {
    for (int i = 0; i < 4; ++i) FUZZ_CHECK(s->words[i] == fuzz_sigma[i]);
    for (int i = 0; i < 8; ++i) FUZZ_CHECK(s->words[4 + i] == fuzz_le32(m.key + 4 * i));
    const size_t first_nonce_word = 16 - m.nonce_len / 4;
    for (size_t i = first_nonce_word; i < 16; ++i)
        FUZZ_CHECK(s->words[i] == fuzz_le32(m.nonce + 4 * (i - first_nonce_word)));
    if (m.has_counter()) FUZZ_CHECK(s->words[12] == uint32_t(m.counter));
    if (m.nonce_len == 8) FUZZ_CHECK(s->words[13] == uint32_t(m.counter >> 32));
    FUZZ_CHECK(s->nonce_size == m.nonce_len);
    FUZZ_CHECK(s->keystream_pos == m.pos);
    std::vector<uint8_t> expected(64, 0);
    if (m.produced) expected = openssl_keystream(m.key, m.nonce, m.nonce_len, m.buffered, 0, 64);
    FUZZ_CHECK(std::memcmp(s->keystream, expected.data(), 64) == 0);
}

size_t decode_nonce_len(FuzzInput &in) {
    static const size_t lengths[] = {
        8, 12, 16, 0, 4, 7, 9, 11, 13, 15, 24, (1ull << 32) + 8, (1ull << 32) + 12, ~size_t(0)};
    const uint8_t b = in.byte();
    // Mostly valid lengths, so that sessions get going.
    return b < 192 ? lengths[b % 3] : lengths[b % (sizeof lengths / sizeof *lengths)];
}

size_t decode_length(FuzzInput &in) {
    const uint8_t mode = in.byte();
    const uint32_t v = in.byte() | uint32_t(in.byte()) << 8;
    switch (mode % 5) {
    case 0:
        return v % 65; // within a block
    case 1:
        return v % 4097; // up to 4 KiB
    case 2:
        return 64 * (v % 129); // whole blocks, to 8 KiB
    case 3:
        return 256 * (v % 33) + v % 3; // around runs of 4 and 8 blocks
    default:
        return v; // up to 64 KiB
    }
}

// A seed-dependent message, so that in-place and separate calls differ.
void fill_message(uint8_t *p, size_t n, uint8_t seed) {
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(i * 131 + seed);
}

void run_encrypt(chacha20_state *state, Model &m, FuzzInput &in, bool in_place) {
    const size_t len = decode_length(in);
    const size_t in_shift = in.byte() % 16, out_shift = in.byte() % 16;
    const uint8_t seed = in.byte();
    // Buffers end exactly where the call's bytes end, so AddressSanitizer
    // sees any access past them.
    std::vector<uint8_t> src(in_shift + len), dst(out_shift + len);
    uint8_t *input = src.data() + in_shift;
    uint8_t *output = in_place ? input : dst.data() + out_shift;
    fill_message(input, len, seed);
    std::fill(dst.begin(), dst.end(), uint8_t(0xa5));
    const std::vector<uint8_t> message(input, input + len);
    const std::vector<uint8_t> dst_before = dst;

    size_t written = 0;
    uint64_t block = 0;
    uint32_t offset = 0;
    const int expected = m.encrypt(len, &written, &block, &offset);
    // An empty vector may have no address; a zero-length call still gets
    // non-null pointers.
    static uint8_t empty;
    const uint8_t *src_ptr = len ? input : &empty;
    uint8_t *dst_ptr = len ? output : &empty;
    // The seed also picks the path: the export as a host calls it, or one
    // batch kernel forced, so that every kernel the build has meets the oracle.
    constexpr size_t paths = std::size(chacha20_batch_kernels) + 1;
    const chacha20_kernel kernel =
        seed % paths == 0 ? chacha20_kernel_scalar : chacha20_batch_kernels[seed % paths - 1];
    const int status = seed % 4 == 3 || !chacha20_kernel_available(kernel)
                           ? chacha20_encrypt(state, src_ptr, dst_ptr, len)
                           : chacha20_encrypt_with(state, src_ptr, dst_ptr, len, kernel);
    FUZZ_CHECK(status == expected);

    std::vector<uint8_t> want =
        in_place ? message
                 : std::vector<uint8_t>(dst_before.begin() + long(out_shift), dst_before.end());
    if (written != 0) {
        const std::vector<uint8_t> ks =
            openssl_keystream(m.key, m.nonce, m.nonce_len, block, offset, written);
        for (size_t i = 0; i < written; ++i) want[i] = uint8_t(message[i] ^ ks[i]);
    }
    FUZZ_CHECK(std::equal(want.begin(), want.end(), output));
    if (!in_place) {
        FUZZ_CHECK(std::equal(message.begin(), message.end(), input));
        FUZZ_CHECK(
            std::equal(dst_before.begin(), dst_before.begin() + long(out_shift), dst.begin()));
    }
}

void run_null_encrypt(chacha20_state *state, FuzzInput &in) {
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t which = in.byte();
    const size_t len = in.byte() % 9;
    const uint8_t *src = which & 1 ? nullptr : buf;
    uint8_t *dst = which & 1 ? buf : nullptr;
    FUZZ_CHECK(chacha20_encrypt(state, src, dst, len) == CHACHA20_E_NULL_ARG);
    FUZZ_CHECK(chacha20_encrypt(nullptr, buf, buf, len) == CHACHA20_E_NULL_ARG);
    FUZZ_CHECK(chacha20_seek(nullptr, 0, 0, 0) == CHACHA20_E_NULL_ARG);
    FUZZ_CHECK(buf[0] == 1 && buf[7] == 8);
}

void run_seek(chacha20_state *state, Model &m, FuzzInput &in) {
    const uint32_t high = fuzz_u32_near_edges(in), low = fuzz_u32_near_edges(in);
    const uint8_t mode = in.byte();
    const uint32_t offset = mode < 200 ? mode % 64 : mode < 240 ? 64 + in.byte() : in.u32();
    const int expected = m.seek(high, low, offset);
    FUZZ_CHECK(chacha20_seek(state, high, low, offset) == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in{data, size};
    Model m;
    in.fill(m.key, 32);
    m.nonce_len = decode_nonce_len(in);
    in.fill(m.nonce, 16);
    const bool valid = m.nonce_len == 8 || m.nonce_len == 12 || m.nonce_len == 16;
    // Exactly the nonce bytes the call may read.
    std::vector<uint8_t> nonce(m.nonce, m.nonce + (valid ? m.nonce_len : 1));

    auto *const untouched = reinterpret_cast<chacha20_state *>(uintptr_t(0x5a5a5a5a));
    chacha20_state *state = untouched;
    const int status = chacha20_init(&state, m.key, 32, nonce.data(), m.nonce_len);
    if (!valid) {
        FUZZ_CHECK(status == CHACHA20_E_NONCE_LENGTH);
        FUZZ_CHECK(state == untouched);
        return 0;
    }
    FUZZ_CHECK(status == CHACHA20_OK);
    check_record(state, m);

    for (int op = 0; op < 64 && !in.empty(); ++op) {
        switch (in.byte() % 8) {
        case 0:
        case 1:
            run_encrypt(state, m, in, false);
            break;
        case 2:
        case 3:
            run_encrypt(state, m, in, true);
            break;
        case 4:
        case 5:
            run_seek(state, m, in);
            break;
        case 6: {
            static uint8_t empty;
            size_t written;
            uint64_t block;
            uint32_t offset;
            FUZZ_CHECK(chacha20_encrypt(state, &empty, &empty, 0) ==
                       m.encrypt(0, &written, &block, &offset));
            break;
        }
        default:
            run_null_encrypt(state, in);
            break;
        }
        check_record(state, m);
    }
    FUZZ_CHECK(chacha20_destroy(state) == CHACHA20_OK);
    return 0;
}
