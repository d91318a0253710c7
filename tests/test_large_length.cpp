// One call over more than 2^32 bytes: the length must not be truncated
// anywhere on the way. Needs about 4 GiB of memory.
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.h"

namespace {

TEST(LargeLength, OneInPlaceCallBeyondFourGiB) {
    constexpr size_t tail = 1000;
    constexpr size_t len = (size_t(1) << 32) + tail;
    auto *buf = static_cast<uint8_t *>(std::calloc(len, 1));
    ASSERT_NE(buf, nullptr);
    Context big(test_key, nonce8);
    ASSERT_EQ(chacha20_encrypt(big, buf, buf, len), CHACHA20_OK);

    // The same bytes, reached by seeking: the head, a stretch across the
    // 2^32-byte mark, and the tail.
    struct {
        uint64_t at;
        size_t n;
    } const checks[] = {{0, 256}, {(uint64_t(1) << 32) - 300, 600}, {len - tail, tail}};
    for (const auto &c : checks) {
        Context ref(test_key, nonce8);
        ASSERT_EQ(chacha20_seek(ref, 0, uint32_t(c.at / 64), uint32_t(c.at % 64)), CHACHA20_OK);
        EXPECT_EQ(Bytes(buf + c.at, buf + c.at + c.n), encrypt(ref, Bytes(c.n))) << c.at;
    }
    Context end(test_key, nonce8);
    ASSERT_EQ(chacha20_seek(end, 0, uint32_t(len / 64), uint32_t(len % 64)), CHACHA20_OK);
    EXPECT_EQ(snapshot(big), snapshot(end));
    std::free(buf);
}

} // namespace
