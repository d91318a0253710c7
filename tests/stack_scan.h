// The stack scan of the stack-wipe tests: a call runs on a stack of the
// test's own memory, filled with a pattern first, and afterwards that stack
// is searched for the secrets the call computed. Runs of 32 bytes, as buffers
// and spilled vector registers hold them, and single aligned 4-byte words, as
// a general register spilled to its own slot leaves them: a call is run twice
// with different keys, and a word counts only where both runs left the
// corresponding word of their own key at the same place. The frames do not
// depend on the data, so real remains do that, and an unrelated value (a
// pointer's half) that equals a secret word by chance does not repeat.
//
// What it cannot see: words the compiler keeps in registers, and stores
// overwritten before the call returns.
#pragma once

#include <gtest/gtest.h>
#if defined(_WIN64)
#include <malloc.h>

#include "win64_call_on_stack.h"
#else
#include <pthread.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "reference_chacha20.h"
#include "test_support.h"

namespace stack_scan {

constexpr size_t stack_size = 256 * 1024;
// Room between the thread's own frame and the call's, so that what the
// thread runs after the call returns (its exit) lands above the call's
// remains instead of on them. Only the stack below the gap, where the call's
// frames were, is searched: the thread's exit writes into the top of the gap,
// and may store registers there that still hold keystream (on aarch64 a first
// TLS access does), which is not a buffer of the library's.
constexpr size_t gap_size = 32 * 1024;
constexpr size_t window = 32;
constexpr uint8_t pattern = 0xa5;

template <class F> struct Job {
    F *fn;
    const void *gap; // lowest address of the gap, set by the thread
};

template <class F> void *thread_main(void *arg) {
    auto *job = static_cast<Job<F> *>(arg);
    void *gap = __builtin_alloca(gap_size);
    __asm__ volatile("" : : "r"(gap) : "memory");
    job->gap = gap;
    (*job->fn)();
    return nullptr;
}

// The stack a call ran on, after its thread ended (on Windows, once the
// calling thread has switched back from it).
class OwnedStack {
  public:
#if defined(_WIN64)
    OwnedStack() : memory_(static_cast<uint8_t *>(_aligned_malloc(stack_size, 4096))) {}
    ~OwnedStack() { _aligned_free(memory_); }
#else
    OwnedStack() : memory_(static_cast<uint8_t *>(std::aligned_alloc(4096, stack_size))) {}
    ~OwnedStack() { std::free(memory_); }
#endif
    OwnedStack(const OwnedStack &) = delete;
    OwnedStack &operator=(const OwnedStack &) = delete;

    template <class F> void run(F fn) {
        std::fill(memory_, memory_ + stack_size, pattern);
        Job<F> job{&fn, nullptr};
#if defined(_WIN64)
        win64_call_on_stack(thread_main<F>, &job, memory_ + stack_size);
#else
        pthread_attr_t attr;
        ASSERT_EQ(pthread_attr_init(&attr), 0);
        ASSERT_EQ(pthread_attr_setstack(&attr, memory_, stack_size), 0);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, &attr, thread_main<F>, &job), 0);
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
        pthread_attr_destroy(&attr);
#endif
        const auto *gap = static_cast<const uint8_t *>(job.gap);
        ASSERT_TRUE(gap > memory_ && gap < memory_ + stack_size);
        searched_ = size_t(gap - memory_);
    }
    // The stack below the gap, where the call's frames were.
    const uint8_t *data() const { return memory_; }
    Bytes snapshot() const { return Bytes(memory_, memory_ + searched_); }
    size_t searched() const { return searched_; }

  private:
    uint8_t *memory_;
    size_t searched_ = 0;
};

// Byte strings that must not be found on the stack, each with a name, and
// every 32-byte window of them indexed by its first eight bytes.
class Secrets {
  public:
    void add(std::string name, Bytes bytes) {
        if (bytes.size() < window) return;
        for (size_t at = 0; at + window <= bytes.size(); ++at)
            index_.push_back({prefix(bytes.data() + at), uint32_t(strings_.size()), uint32_t(at)});
        strings_.push_back({std::move(name), std::move(bytes)});
    }

    // Everything the blocks first .. first + count - 1 of key and nonce give,
    // as the library and its kernels may hold it.
    // A label names them apart from another call's blocks.
    void add_blocks(const Bytes &key, const Bytes &nonce, uint64_t first, size_t count,
                    const std::string &label = "") {
        const uint64_t mask = nonce.size() == 12 ? 0xffffffff : ~uint64_t(0);
        std::vector<reference::Words> in, perm, sums;
        for (size_t i = 0; i < count; ++i) {
            in.push_back(reference::input_block(key, nonce, (first + i) & mask));
            perm.push_back(reference::permuted(in.back()));
            sums.push_back(reference::keystream_words(in.back()));
            const std::string block = " of block " + std::to_string((first + i) & mask);
            for (size_t j = 0; j < 16; ++j) {
                words_.push_back(
                    {perm.back()[j], label + "permuted word " + std::to_string(j) + block});
                words_.push_back(
                    {sums.back()[j], label + "keystream word " + std::to_string(j) + block});
            }
        }
        for (size_t j = 4; j < 12; ++j)
            words_.push_back({in.front()[j], label + "key word " + std::to_string(j - 4)});
        for (const auto &[name, blocks] :
             {std::pair{"keystream", &sums}, std::pair{"permuted words", &perm},
              std::pair{"input words", &in}}) {
            // One block after the other, as bytes (little-endian) and as words.
            Bytes serial, native;
            for (const auto &w : *blocks)
                append(serial, reference::serialised(w)), append(native, w);
            add(label + name + ", bytes", serial);
            if (native != serial) add(label + name + ", words", native);
            if (blocks == &in) continue;
            // Lane layout: word j of `lanes` consecutive blocks side by side,
            // j = 0 .. 15; row layout: row r (words 4r .. 4r + 3) of two
            // consecutive blocks side by side, r = 0 .. 3.
            for (size_t start = 0; start < count; ++start) {
                for (const size_t lanes : {4, 8}) {
                    if (start + lanes > count) continue;
                    Bytes lane_layout;
                    for (size_t j = 0; j < 16; ++j)
                        for (size_t b = start; b < start + lanes; ++b)
                            append(lane_layout, (*blocks)[b][j]);
                    add(label + name + ", " + std::to_string(lanes) + " lanes from block " +
                            std::to_string(first + start),
                        lane_layout);
                }
                if (start + 2 > count) continue;
                Bytes rows;
                for (size_t r = 0; r < 4; ++r)
                    for (size_t b = start; b < start + 2; ++b)
                        for (size_t k = 0; k < 4; ++k) append(rows, (*blocks)[b][4 * r + k]);
                add(label + name + ", rows of two blocks from block " +
                        std::to_string(first + start),
                    rows);
            }
        }
    }

    // A single word, found only where both runs leave their own (see
    // find_words). Words the wiped or untouched stack holds anyway are no
    // evidence and are left out.
    void add_word(uint32_t word, std::string name) {
        uint32_t untouched;
        std::memset(&untouched, pattern, 4);
        if (word < 0x10000 || word == untouched) return;
        words_.push_back({word, std::move(name)});
    }

    // Where windows of the secrets lie on the stack, as readable lines.
    std::vector<std::string> find(const OwnedStack &owned) {
        const uint8_t *stack = owned.data();
        std::sort(index_.begin(), index_.end(),
                  [](const Entry &a, const Entry &b) { return a.prefix < b.prefix; });
        uint64_t untouched;
        std::memset(&untouched, pattern, 8);
        std::vector<std::string> found;
        for (size_t at = 0; at + window <= owned.searched(); ++at) {
            const uint64_t p = prefix(stack + at);
            if (p == untouched) continue;
            auto it = std::lower_bound(index_.begin(), index_.end(), p,
                                       [](const Entry &e, uint64_t v) { return e.prefix < v; });
            for (; it != index_.end() && it->prefix == p; ++it) {
                const auto &[name, bytes] = strings_[it->string];
                if (std::memcmp(stack + at, bytes.data() + it->offset, window) != 0) continue;
                found.push_back(name + ", bytes " + std::to_string(it->offset) + ".., at " +
                                std::to_string(stack_size - at) + " bytes below the stack top");
                at += window - 1; // one line per remains
                break;
            }
        }
        return found;
    }

    // The single words that a first run left on `first` and a second run,
    // whose secrets are `second`'s, left at the same place on `then`.
    std::vector<std::string> find_words(const Bytes &first, const Secrets &second,
                                        const Bytes &then) const {
        std::vector<std::pair<uint32_t, size_t>> index;
        for (size_t i = 0; i < words_.size(); ++i) index.push_back({words_[i].first, i});
        std::sort(index.begin(), index.end());
        std::vector<std::string> found;
        const size_t size = std::min(first.size(), then.size());
        for (size_t at = 0; at + 4 <= size; at += 4) {
            uint32_t a, b;
            std::memcpy(&a, first.data() + at, 4);
            std::memcpy(&b, then.data() + at, 4);
            auto it = std::lower_bound(index.begin(), index.end(), std::pair{a, size_t(0)});
            for (; it != index.end() && it->first == a; ++it) {
                const auto &[word, name] = second.words_.at(it->second);
                if (word != b) continue;
                found.push_back(name + " (single word), at " + std::to_string(stack_size - at) +
                                " bytes below the stack top");
                break;
            }
        }
        return found;
    }

  private:
    struct Entry {
        uint64_t prefix;
        uint32_t string, offset;
    };
    static uint64_t prefix(const uint8_t *p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    static void append(Bytes &out, const Bytes &b) { out.insert(out.end(), b.begin(), b.end()); }
    static void append(Bytes &out, uint32_t w) {
        uint8_t b[4];
        std::memcpy(b, &w, 4);
        out.insert(out.end(), b, b + 4);
    }
    static void append(Bytes &out, const reference::Words &w) {
        for (const uint32_t v : w) append(out, v);
    }
    std::vector<Entry> index_;
    std::vector<std::pair<std::string, Bytes>> strings_;
    std::vector<std::pair<uint32_t, std::string>> words_;
};

// The check is about the frames of the optimised library. Unoptimised code
// keeps every local in memory, and a sanitizer lays frames out its own way
// (redzones around every buffer), far larger than those the kernels' stack
// wipe is sized for.
#if !defined(__OPTIMIZE__)
#define SKIP_UNLESS_AS_RELEASED() GTEST_SKIP() << "an unoptimised build keeps every local in memory"
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNLESS_AS_RELEASED() GTEST_SKIP() << "a sanitizer's frames are its own"
#else
#define SKIP_UNLESS_AS_RELEASED()
#endif

// Runs a call on the stack once for each of two keys: run(key) sets up and
// runs it, secrets(key) gives what a run with that key must not leave. The
// remains of both searches, as readable lines.
template <class Run, class SecretsOf>
std::vector<std::string> remains(OwnedStack &stack, const Bytes &key, const Bytes &other_key,
                                 Run run, SecretsOf secrets_of) {
    run(key);
    Secrets first = secrets_of(key);
    std::vector<std::string> found = first.find(stack);
    const Bytes first_stack = stack.snapshot();
    run(other_key);
    for (auto &line : first.find_words(first_stack, secrets_of(other_key), stack.snapshot()))
        found.push_back(std::move(line));
    return found;
}

inline const Bytes other_key(32, 0x5c);

inline bool any_starts_with(const std::vector<std::string> &lines, const std::string &prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &line) { return line.starts_with(prefix); });
}

} // namespace stack_scan
