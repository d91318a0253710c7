// Heap use of the library, seen through wrapped calloc and free (the test is
// linked with -Wl,--wrap=calloc,--wrap=free): a failed allocation holds
// nothing, and every record is all zero when it goes back to the heap.
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support.h"

// AddressSanitizer and ThreadSanitizer both report a read of freed memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CHACHA20_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CHACHA20_TEST_SANITIZED 1
#endif
#endif

extern "C" void *__real_calloc(size_t, size_t);
extern "C" void __real_free(void *);

namespace {

bool fail_next_calloc = false;
size_t records_freed = 0, dirty_records_freed = 0;
void *live_records[16]; // records handed out by calloc and not yet freed

} // namespace

extern "C" void *__wrap_calloc(size_t n, size_t size) {
    const bool record = n * size == sizeof(chacha20_state);
    if (record && fail_next_calloc) {
        fail_next_calloc = false;
        return nullptr;
    }
    void *p = __real_calloc(n, size);
    if (record && p != nullptr)
        for (auto &slot : live_records)
            if (slot == nullptr) {
                slot = p;
                break;
            }
    return p;
}

extern "C" void __wrap_free(void *p) {
    for (auto &slot : live_records) {
        if (p == nullptr || slot != p) continue;
        slot = nullptr;
        ++records_freed;
        const auto *bytes = static_cast<const uint8_t *>(p);
        for (size_t i = 0; i < sizeof(chacha20_state); ++i)
            if (bytes[i] != 0) {
                ++dirty_records_freed;
                break;
            }
    }
    __real_free(p);
}

namespace {

TEST(Allocation, InitReportsNoMemoryAndStoresNull) {
    auto *const sentinel = reinterpret_cast<chacha20_state *>(uintptr_t(0x1234));
    chacha20_state *state = sentinel;
    fail_next_calloc = true;
    const size_t freed_before = records_freed;
    EXPECT_EQ(chacha20_init(&state, test_key.data(), 32, nonce12.data(), 12), CHACHA20_E_NOMEM);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(records_freed, freed_before);
    EXPECT_FALSE(fail_next_calloc);
}

TEST(Allocation, HChaCha20ReportsNoMemoryAndWritesNothing) {
    Bytes subkey(32, 0xcc);
    fail_next_calloc = true;
    EXPECT_EQ(hchacha20(test_key.data(), nonce16.data(), subkey.data()), CHACHA20_E_NOMEM);
    EXPECT_EQ(subkey, Bytes(32, 0xcc));
    EXPECT_FALSE(fail_next_calloc);
}

TEST(Allocation, RefusedArgumentsAllocateNothing) {
    fail_next_calloc = true; // any allocation would consume this
    chacha20_state *state = nullptr;
    Bytes subkey(32);
    EXPECT_EQ(chacha20_init(&state, test_key.data(), 31, nonce12.data(), 12),
              CHACHA20_E_KEY_LENGTH);
    EXPECT_EQ(hchacha20(test_key.data(), nullptr, subkey.data()), CHACHA20_E_NULL_ARG);
    EXPECT_TRUE(fail_next_calloc);
    fail_next_calloc = false;
}

TEST(Allocation, EveryRecordIsWipedBeforeItIsFreed) {
    const size_t freed_before = records_freed;
    for (const Bytes &nonce : {nonce8, nonce12, nonce16}) {
        chacha20_state *state = nullptr;
        ASSERT_EQ(chacha20_init(&state, test_key.data(), 32, nonce.data(), nonce.size()),
                  CHACHA20_OK);
        uint8_t buf[100] = {};
        chacha20_encrypt(state, buf, buf, sizeof buf);
        ASSERT_EQ(chacha20_destroy(state), CHACHA20_OK);
    }
    Bytes subkey(32);
    ASSERT_EQ(hchacha20(test_key.data(), nonce16.data(), subkey.data()), CHACHA20_OK);
    EXPECT_EQ(records_freed - freed_before, 4u);
    EXPECT_EQ(dirty_records_freed, 0u);
}

TEST(Allocation, DestroyRefusesAWipedRecordAndFreesNothing) {
    // What a destroyed context looks like, kept allocated so that every build,
    // sanitized ones included, may read it.
    chacha20_state *state = nullptr;
    ASSERT_EQ(chacha20_init(&state, test_key.data(), 32, nonce12.data(), 12), CHACHA20_OK);
    const size_t freed_before = records_freed;
    for (const size_t bad : {size_t(0), size_t(7), size_t(24), ~size_t(0)}) {
        std::memset(state, 0, sizeof *state);
        state->nonce_size = bad;
        const Bytes before = snapshot(state);
        EXPECT_EQ(chacha20_destroy(state), CHACHA20_E_NONCE_LENGTH) << bad;
        EXPECT_EQ(snapshot(state), before) << "written to with nonce_size " << bad;
    }
    EXPECT_EQ(records_freed, freed_before);
    state->nonce_size = 16; // a valid record again, released as usual
    EXPECT_EQ(chacha20_destroy(state), CHACHA20_OK);
    EXPECT_EQ(records_freed, freed_before + 1);
}

// A real second destroy reads the freed chunk. glibc leaves the wiped
// nonce_size of a freed record as it was, so the refusal is certain there;
// the sanitizers and valgrind rightly report the read, so they skip it.
TEST(Allocation, SecondDestroyOfOnePointerIsRefusedAndTheHeapStaysSound) {
#if defined(CHACHA20_TEST_SANITIZED) || !defined(__GLIBC__)
    GTEST_SKIP() << "reads freed memory: only with glibc and without a sanitizer";
#else
    if (std::getenv("CHACHA20_EXPECT_VALGRIND") != nullptr)
        GTEST_SKIP() << "reads freed memory, which memcheck reports";
    chacha20_state *state = nullptr;
    ASSERT_EQ(chacha20_init(&state, test_key.data(), 32, nonce8.data(), 8), CHACHA20_OK);
    const size_t freed_before = records_freed;
    ASSERT_EQ(chacha20_destroy(state), CHACHA20_OK);
    EXPECT_EQ(chacha20_destroy(state), CHACHA20_E_NONCE_LENGTH);
    EXPECT_EQ(records_freed, freed_before + 1);
    // A double free would put the chunk twice on the free list, and the next
    // allocations of its size would hand out one address more than once.
    chacha20_state *next[3] = {};
    for (auto &s : next)
        ASSERT_EQ(chacha20_init(&s, test_key.data(), 32, nonce12.data(), 12), CHACHA20_OK);
    EXPECT_NE(next[0], next[1]);
    EXPECT_NE(next[1], next[2]);
    EXPECT_NE(next[0], next[2]);
    for (auto *s : next) EXPECT_EQ(chacha20_destroy(s), CHACHA20_OK);
#endif
}

} // namespace
