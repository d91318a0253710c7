// Every buffer of a call flush against an inaccessible page, after its end
// or before its start, for every length up to a few hundred bytes: a read or
// write of one byte beyond the call's own (a whole-block load of a final
// partial block, a vector XOR that rounds a length up) faults here, where in
// an ordinary allocation it would stay inside mapped memory and pass.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "aead_support.h"
#include "batch_paths.h"
#include "guard_pages.h"
#include "test_support.h"

namespace {

// Up to 9 blocks and a part: partial final blocks after runs that fill one
// and two sets of the row-layout kernels, and after the other kernels' groups.
constexpr size_t max_len = 600;
// The AEAD's message and associated data, each padded to 16 bytes by Poly1305.
constexpr size_t max_aead_len = 1030, max_aad_len = 67;
// Every AEAD length up to this, and beyond it the one-pass kernel's lengths
// around the ends of its sets of four blocks (512, 768, 1024).
constexpr size_t every_aead_len = 300;

bool aead_length_tried(size_t len) {
    if (len <= every_aead_len) return true;
    for (size_t end : {512, 768, 1024})
        if (len + 3 >= end && len <= end + 3) return true;
    return false;
}

struct Placement {
    const char *name;
    bool at_end;   // flush against the page after the buffer, else the one before
    bool in_place; // out == in
};
constexpr Placement placements[] = {
    {"ending at a guard page", true, false},
    {"starting after a guard page", false, false},
    {"in place, ending at a guard page", true, true},
    {"in place, starting after a guard page", false, true},
};

// `len` bytes at the end or the start of the region.
uint8_t *place(const Guarded &region, size_t len, bool at_end) {
    return at_end ? region->flush_end(len) : region->begin();
}

Bytes xored(const Bytes &a, const Bytes &b) {
    Bytes out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

TEST(GuardPages, StreamCipherTouchesOnlyItsBuffers) {
    report_guard_faults();
    const Guarded input(max_len), output(max_len);
    ASSERT_NE(input->base, nullptr);
    ASSERT_NE(output->base, nullptr);
    std::mt19937_64 rng(27);
    const Bytes msg = random_bytes(rng, max_len);
    Bytes keystream(max_len);
    {
        const Context reference(test_key, nonce12);
        const Bytes zeros(max_len);
        ASSERT_EQ(chacha20_encrypt_with(reference, zeros.data(), keystream.data(), max_len,
                                        chacha20_kernel_scalar),
                  CHACHA20_OK);
    }
    const Bytes expected = xored(msg, keystream);
    std::vector<Path> paths = batch_paths();
    paths.push_back({"scalar", false, chacha20_kernel_scalar});
    for (const Path &path : paths) {
        const Context context(test_key, nonce12);
        for (const Placement &placement : placements) {
            for (size_t len = 0; len <= max_len; ++len) {
                describe_case("%s, %zu bytes, %s", path.name, len, placement.name);
                uint8_t *in = place(input, len, placement.at_end);
                uint8_t *out = placement.in_place ? in : place(output, len, placement.at_end);
                std::memcpy(in, msg.data(), len);
                ASSERT_EQ(chacha20_seek(context, 0, 0, 0), CHACHA20_OK);
                ASSERT_EQ(path(context, in, out, len), CHACHA20_OK) << guard_case;
                ASSERT_EQ(Bytes(out, out + len), Bytes(expected.begin(), expected.begin() + len))
                    << guard_case;
            }
        }
    }
}

// Key, nonce, associated data, input, output and tag each in a region of
// their own, sealed and opened, in both AEAD forms; in place too.
TEST(GuardPages, AeadTouchesOnlyItsBuffers) {
    report_guard_faults();
    const Guarded key_region(32), nonce_region(24), aad_region(max_aad_len), input(max_aead_len),
        output(max_aead_len), tag_region(16);
    for (const Guarded *region :
         {&key_region, &nonce_region, &aad_region, &input, &output, &tag_region})
        ASSERT_NE((*region)->base, nullptr);
    std::mt19937_64 rng(28);
    const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 24);
    const Bytes msg = random_bytes(rng, max_aead_len), aad_bytes = random_bytes(rng, max_aad_len);
    for (const AeadForm &form : aead_forms) {
        for (const Placement &placement : placements) {
            const bool at_end = placement.at_end;
            uint8_t *k = place(key_region, 32, at_end);
            uint8_t *n = place(nonce_region, form.nonce_size, at_end);
            std::memcpy(k, key.data(), 32);
            std::memcpy(n, nonce.data(), form.nonce_size);
            const Bytes nonce_used(nonce.begin(), nonce.begin() + long(form.nonce_size));
            for (size_t len = 0; len <= max_aead_len; ++len) {
                if (!aead_length_tried(len)) continue;
                // Every associated data length up to max_aad_len over the lengths.
                const size_t aad_len = len * 7 % max_aad_len;
                describe_case("%s, %zu bytes, %zu of associated data, %s", form.name, len, aad_len,
                              placement.name);
                const Bytes aad(aad_bytes.begin(), aad_bytes.begin() + long(aad_len));
                const Bytes plaintext(msg.begin(), msg.begin() + long(len));
                const Bytes sealed = seal(form, key, nonce_used, aad, plaintext);
                ASSERT_EQ(sealed.size(), len + 16) << guard_case;
                uint8_t *a = place(aad_region, aad_len, at_end);
                uint8_t *in = place(input, len, at_end);
                uint8_t *out = placement.in_place ? in : place(output, len, at_end);
                uint8_t *tag = place(tag_region, 16, at_end);
                std::memcpy(a, aad_bytes.data(), aad_len);
                std::memcpy(in, msg.data(), len);
                ASSERT_EQ(form.seal(k, n, a, aad_len, in, out, len, tag), CHACHA20_OK)
                    << guard_case;
                ASSERT_EQ(Bytes(out, out + len), Bytes(sealed.begin(), sealed.end() - 16))
                    << guard_case;
                ASSERT_EQ(Bytes(tag, tag + 16), Bytes(sealed.end() - 16, sealed.end()))
                    << guard_case;
                std::memcpy(in, sealed.data(), len);
                ASSERT_EQ(form.open(k, n, a, aad_len, in, out, len, tag), CHACHA20_OK)
                    << guard_case;
                ASSERT_EQ(Bytes(out, out + len), plaintext) << guard_case;
            }
        }
    }
}

// The secretstream's push and pull, every buffer (the record, ad, in, out,
// the tag byte) flush against a guard page: every length up to
// every_aead_len and those around the ends of the one-pass kernels' sets,
// whose first block encrypts the tag byte (192, 448, 704, 960, 1216 bytes).
TEST(GuardPages, SecretstreamTouchesOnlyItsBuffers) {
    report_guard_faults();
    constexpr size_t abytes = SECRETSTREAM_ABYTES, record = sizeof(secretstream_state);
    constexpr size_t max_stream_len = 1220;
    const Guarded state_region(record), ad_region(max_aad_len), input(max_stream_len + abytes),
        output(max_stream_len + abytes), tag_region(1);
    for (const Guarded *region : {&state_region, &ad_region, &input, &output, &tag_region})
        ASSERT_NE((*region)->base, nullptr);
    std::mt19937_64 rng(29);
    const Bytes key = random_bytes(rng, 32), header = random_bytes(rng, 24);
    const Bytes msg = random_bytes(rng, max_stream_len), ad_bytes = random_bytes(rng, max_aad_len);
    const auto tried = [](size_t len) {
        if (len <= every_aead_len) return true;
        for (size_t end : {192, 448, 704, 960, 1216})
            if (len + 3 >= end && len <= end + 3) return true;
        return false;
    };
    for (const bool at_end : {true, false}) {
        auto *state = reinterpret_cast<secretstream_state *>(place(state_region, record, at_end));
        for (size_t len = 0; len <= max_stream_len; ++len) {
            if (!tried(len)) continue;
            const size_t ad_len = len * 7 % max_aad_len;
            describe_case("secretstream, %zu bytes, %zu of ad, %s", len, ad_len,
                          at_end ? "ending at a guard page" : "starting after a guard page");
            const uint8_t tag = uint8_t(len);
            secretstream_state reference;
            ASSERT_EQ(
                secretstream_xchacha20poly1305_init_push(&reference, key.data(), header.data()),
                CHACHA20_OK);
            const Bytes plaintext(msg.begin(), msg.begin() + long(len));
            const Bytes ad(ad_bytes.begin(), ad_bytes.begin() + long(ad_len));
            Bytes pushed(len + abytes);
            ASSERT_EQ(secretstream_xchacha20poly1305_push(
                          &reference, pushed.data(), plaintext.data(), len, ad.data(), ad_len, tag),
                      CHACHA20_OK);
            uint8_t *a = place(ad_region, ad_len, at_end);
            std::memcpy(a, ad_bytes.data(), ad_len); // from the whole buffer: ad may be empty
            uint8_t *in = place(input, len, at_end);
            uint8_t *out = place(output, len + abytes, at_end);
            std::memcpy(in, msg.data(), len);
            ASSERT_EQ(secretstream_xchacha20poly1305_init_push(state, key.data(), header.data()),
                      CHACHA20_OK);
            ASSERT_EQ(secretstream_xchacha20poly1305_push(state, out, in, len, a, ad_len, tag),
                      CHACHA20_OK)
                << guard_case;
            ASSERT_EQ(Bytes(out, out + len + abytes), pushed) << guard_case;
            in = place(input, len + abytes, at_end);
            out = place(output, len, at_end);
            uint8_t *got = place(tag_region, 1, at_end);
            std::memcpy(in, pushed.data(), len + abytes);
            ASSERT_EQ(secretstream_xchacha20poly1305_init_pull(state, key.data(), header.data()),
                      CHACHA20_OK);
            ASSERT_EQ(
                secretstream_xchacha20poly1305_pull(state, out, got, in, len + abytes, a, ad_len),
                CHACHA20_OK)
                << guard_case;
            ASSERT_EQ(Bytes(out, out + len), plaintext) << guard_case;
            ASSERT_EQ(*got, tag) << guard_case;
        }
    }
}

} // namespace
