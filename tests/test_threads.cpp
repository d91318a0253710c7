// Contexts on many threads at once: the library shares nothing between
// contexts and hchacha20 calls, so every thread must get exactly what one
// thread alone computes. Run under ThreadSanitizer (preset tsan) this also
// shows that no call touches memory another call uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "test_support.h"

namespace {

constexpr int thread_count = 16;

// One session: a context placed by a seek, then a message in pieces, then a
// subkey from the same key.
struct Job {
    Bytes key, nonce, subkey_input, msg;
    uint32_t block_high, block_low, offset;
    std::vector<size_t> pieces;
};

struct Result {
    Bytes ciphertext, subkey, record;
    int status = -1;
};

Result run(const Job &job) {
    Result r;
    Context ctx(job.key, job.nonce);
    r.status = chacha20_seek(ctx, job.block_high, job.block_low, job.offset);
    r.ciphertext.resize(job.msg.size());
    size_t at = 0;
    for (size_t n : job.pieces) {
        r.status |= chacha20_encrypt(ctx, job.msg.data() + at, r.ciphertext.data() + at, n);
        at += n;
    }
    r.record = snapshot(ctx);
    r.subkey.resize(32);
    r.status |= hchacha20(job.key.data(), job.subkey_input.data(), r.subkey.data());
    return r;
}

std::vector<Job> make_jobs(size_t count) {
    std::mt19937_64 rng(16);
    std::vector<Job> jobs(count);
    for (auto &j : jobs) {
        const bool rfc = rng() % 2;
        j.key = random_bytes(rng, 32);
        j.nonce = random_bytes(rng, rfc ? 12 : 8);
        j.subkey_input = random_bytes(rng, 16);
        j.msg = random_bytes(rng, rng() % 3000);
        j.block_high = rfc ? 0 : uint32_t(rng());
        j.block_low = uint32_t(rng() % 0xfffff000);
        j.offset = uint32_t(rng() % 64);
        for (size_t left = j.msg.size(); left > 0;) {
            const size_t n = std::min<size_t>(left, rng() % 700);
            j.pieces.push_back(n);
            left -= n;
        }
    }
    return jobs;
}

TEST(Threads, SixteenThreadsGetWhatOneThreadComputes) {
    const std::vector<Job> jobs = make_jobs(64);
    std::vector<Result> expected;
    for (const auto &j : jobs) {
        expected.push_back(run(j));
        ASSERT_EQ(expected.back().status, CHACHA20_OK);
    }

    // All threads start together and walk the jobs in different orders, so
    // that the same job runs on several threads at the same time.
    // The start gate spins rather than using std::barrier: where there is no
    // futex (mingw under wine), GCC 12's std::barrier waits through
    // libstdc++'s atomic-wait pool, which can miss a wake-up and hang.
    constexpr int rounds = 4;
    std::atomic<int> arrived{0}, mismatches{0}, runs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            ++arrived;
            while (arrived.load() < thread_count) std::this_thread::yield();
            for (int round = 0; round < rounds; ++round)
                for (size_t i = 0; i < jobs.size(); ++i) {
                    const size_t k = (i * 7 + size_t(t) * 5 + size_t(round)) % jobs.size();
                    const Result r = run(jobs[k]);
                    const Result &e = expected[k];
                    if (r.status != e.status || r.ciphertext != e.ciphertext ||
                        r.subkey != e.subkey || r.record != e.record)
                        ++mismatches;
                    ++runs;
                }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(runs.load(), thread_count * rounds * int(jobs.size()));
    EXPECT_EQ(mismatches.load(), 0);
}

// A context may move between threads when the caller orders the calls: each
// thread continues the stream the previous one left.
TEST(Threads, OneContextHandedFromThreadToThread) {
    std::mt19937_64 rng(17);
    const Bytes msg = random_bytes(rng, 16 * 333);
    Context whole(test_key, nonce8), shared(test_key, nonce8);
    const Bytes expected = encrypt(whole, msg);
    Bytes out(msg.size());
    for (int t = 0; t < thread_count; ++t) {
        std::thread([&, t] {
            const size_t at = size_t(t) * 333;
            chacha20_encrypt(shared, msg.data() + at, out.data() + at, 333);
        }).join();
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(snapshot(shared), snapshot(whole));
}

} // namespace
