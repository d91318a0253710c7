// A Windows host of the module: loads _chacha20.cp38-win_amd64.pyd by file
// name with LoadLibrary, binds the six functions with GetProcAddress, and
// runs vectors, statuses, exhaustion and several threads through the DLL.
// It links nothing of the library; the header gives it the function types.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>

#include "chacha20.h"
#include "hex.h"
#include "vectors.inc"
#include "win64_checked_call.h"

namespace {

// An array and not a pointer, so that sizeof gives its length: 28 characters and the terminator.
// The path check in the export test counts back by sizeof minus one.
constexpr char module_name[] = "_chacha20.cp38-win_amd64.pyd";

// The export table, in ordinal order starting at 1.
constexpr const char *export_names[] = {"PyInit__chacha20", "chacha20_destroy", "chacha20_encrypt",
                                        "chacha20_init",    "chacha20_seek",    "hchacha20"};

// A name the module doesn't export gives null, and the casts keep it null, which is what
// Module::load tests for.
template <typename F> F resolve(HMODULE module, const char *name) {
    // Through void (*)(), which converts to any function pointer type.
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The module as the host sees it: a handle and six bound functions.
struct Module {
    // Null means not loaded. TearDown goes by this field alone, because the handle can be set
    // while some of the functions are still null.
    HMODULE handle = nullptr;
    decltype(&PyInit__chacha20) py_init = nullptr;
    decltype(&chacha20_destroy) destroy = nullptr;
    decltype(&chacha20_encrypt) encrypt = nullptr;
    decltype(&chacha20_init) init = nullptr;
    decltype(&chacha20_seek) seek = nullptr;
    decltype(&hchacha20) hchacha = nullptr;

    // False means either that the library did not load or that one of the six names is missing. In
    // the second case the handle stays set, so the caller still has a module to free.
    bool load() {
        handle = LoadLibraryA(module_name);
        if (handle == nullptr) return false;
        py_init = resolve<decltype(py_init)>(handle, "PyInit__chacha20");
        destroy = resolve<decltype(destroy)>(handle, "chacha20_destroy");
        encrypt = resolve<decltype(encrypt)>(handle, "chacha20_encrypt");
        init = resolve<decltype(init)>(handle, "chacha20_init");
        seek = resolve<decltype(seek)>(handle, "chacha20_seek");
        hchacha = resolve<decltype(hchacha)>(handle, "hchacha20");
        return py_init && destroy && encrypt && init && seek && hchacha;
    }
};

// Shared by the fixtures, Context and the worker threads. Its pointers lead into the DLL, so they
// may be called only between SetUp and TearDown; the workers only read it.
Module dll;

// Every test but the one about loading runs with the module freshly loaded,
// and unloads it afterwards.
class Loaded : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dll.load()) << "LoadLibrary error " << GetLastError(); }
    // GoogleTest runs this even when the assertion in SetUp failed, hence the null check. Contexts
    // local to a test body are gone by now, so their destructors still found the DLL loaded. The
    // reset leaves no pointers into unloaded code for the next test.
    void TearDown() override {
        if (dll.handle != nullptr) FreeLibrary(dll.handle);
        dll = Module{};
    }

    // A context that the test owns and releases through the DLL.
    struct Context {
        chacha20_state *state = nullptr;
        // EXPECT and not ASSERT, since the ASSERT macros return from the function and a
        // constructor can't do that. If init refuses, state keeps its null and the destructor
        // skips the destroy call.
        Context(const Bytes &key, const Bytes &nonce) {
            EXPECT_EQ(dll.init(&state, key.data(), key.size(), nonce.data(), nonce.size()),
                      CHACHA20_OK);
        }
        // A copy would hold the same state pointer, and the two destructors would then destroy it
        // twice.
        Context(const Context &) = delete;
        Context &operator=(const Context &) = delete;
        ~Context() {
            if (state != nullptr) dll.destroy(state);
        }
        // The DLL takes the block number as two 32-bit halves, high one first: 0xfffffffffffffffe
        // goes in as 0xffffffff and 0xfffffffe.
        int seek(uint64_t block, uint32_t offset = 0) const {
            return dll.seek(state, uint32_t(block >> 32), uint32_t(block), offset);
        }
        // Each call goes on in the keystream where the one before ended, so a test that needs a
        // given position must seek first.
        Bytes apply(const Bytes &in, int expect = CHACHA20_OK) const {
            Bytes out(in.size());
            EXPECT_EQ(dll.encrypt(state, in.data(), out.data(), in.size()), expect);
            return out;
        }
    };
};

const Bytes key32 = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
// One nonce for each accepted length. With 8 bytes the block counter has 64 bits, with 12 it has
// 32; with 16 init succeeds, but encrypt and seek refuse the context.
const Bytes nonce8(8, 0x07), nonce12 = from_hex("000000090000004a00000000"), nonce16(16, 0x16);

using Exports = Loaded;

TEST_F(Exports, SixFunctionsByNameAndByOrdinalAndNothingElse) {
    for (int ordinal = 1; ordinal <= 6; ++ordinal) {
        // Ordinals start at 1 and the array at 0, so ordinal 1 is PyInit__chacha20.
        const char *name = export_names[ordinal - 1];
        SCOPED_TRACE(name);
        const FARPROC by_name = GetProcAddress(dll.handle, name);
        const FARPROC by_ordinal = GetProcAddress(dll.handle, MAKEINTRESOURCEA(ordinal));
        EXPECT_NE(by_name, nullptr);
        EXPECT_EQ(by_name, by_ordinal);
    }
    // Ordinal 7 would be the next one after the table, so a seventh export numbered in sequence
    // would show here.
    EXPECT_EQ(GetProcAddress(dll.handle, MAKEINTRESOURCEA(7)), nullptr);
    for (const char *internal : {"DllMain", "chacha20_block", "chacha20_set_up"})
        EXPECT_EQ(GetProcAddress(dll.handle, internal), nullptr) << internal;

    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(dll.handle, path, MAX_PATH);
    // The returned length leaves out the terminator. The check keeps the pointer below inside the
    // buffer, as it steps back 28 characters from the end of the path.
    ASSERT_GT(n, sizeof module_name - 1);
    EXPECT_STREQ(path + n - (sizeof module_name - 1), module_name);
    EXPECT_EQ(dll.py_init(), nullptr);
}

// Not a Loaded test: that fixture would hold its own reference to the library, and the module
// could then never be seen unloaded. A local Module is used instead of dll.
TEST(ModuleLifetime, LoadsUnloadsAndLoadsAgain) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // From the second round on, this also proves that the FreeLibrary of the round before
        // really unloaded the module. The check after the loop does the same for the last round.
        ASSERT_EQ(GetModuleHandleA(module_name), nullptr);
        Module m;
        ASSERT_TRUE(m.load()) << "LoadLibrary error " << GetLastError();
        EXPECT_EQ(m.py_init(), nullptr);
        const Bytes key = from_hex(hchacha20_vectors[0].key);
        const Bytes input = from_hex(hchacha20_vectors[0].input);
        Bytes subkey(32);
        EXPECT_EQ(m.hchacha(key.data(), input.data(), subkey.data()), CHACHA20_OK);
        EXPECT_EQ(subkey, from_hex(hchacha20_vectors[0].subkey));
        ASSERT_TRUE(FreeLibrary(m.handle));
    }
    EXPECT_EQ(GetModuleHandleA(module_name), nullptr);
}

using Vectors = Loaded;

TEST_F(Vectors, Rfc8439AndSixtyFourBitNonceEncryption) {
    using Table = std::span<const StreamVector>;
    // The two tables are arrays of their own types and lengths; as spans they share one type and
    // can be looped over together.
    for (Table table : {Table(ietf_vectors), Table(nonce64_vectors)})
        for (const StreamVector &v : table) {
            SCOPED_TRACE(v.name);
            Context ctx(from_hex(v.key), from_hex(v.nonce));
            ASSERT_EQ(ctx.seek(v.counter), CHACHA20_OK);
            EXPECT_EQ(ctx.apply(from_hex(v.plaintext)), from_hex(v.ciphertext));
        }
}

TEST_F(Vectors, BlockKeystream) {
    for (const BlockVector &v : block_vectors) {
        SCOPED_TRACE(v.name);
        Context ctx(from_hex(v.key), from_hex(v.nonce));
        ASSERT_EQ(ctx.seek(v.counter), CHACHA20_OK);
        // Encryption XORs the keystream into the input, so 64 zero bytes come out as the keystream
        // block itself.
        EXPECT_EQ(ctx.apply(Bytes(64)), from_hex(v.keystream));
    }
}

TEST_F(Vectors, HChaCha20AndXChaCha20) {
    for (const HChaChaVector &v : hchacha20_vectors) {
        SCOPED_TRACE(v.name);
        const Bytes key = from_hex(v.key), input = from_hex(v.input);
        Bytes subkey(32);
        ASSERT_EQ(dll.hchacha(key.data(), input.data(), subkey.data()), CHACHA20_OK);
        EXPECT_EQ(subkey, from_hex(v.subkey));
    }
    // XChaCha20: HChaCha20 of the first 16 nonce bytes, then the RFC form
    // with four zero bytes and the last 8.
    for (const StreamVector &v : xchacha20_vectors) {
        SCOPED_TRACE(v.name);
        const Bytes key = from_hex(v.key), nonce = from_hex(v.nonce);
        // short_nonce starts as four zero bytes; the insert below adds nonce bytes 16 to 23 of the
        // 24, which makes the 12 bytes of the RFC form.
        Bytes subkey(32), short_nonce(4);
        ASSERT_EQ(dll.hchacha(key.data(), nonce.data(), subkey.data()), CHACHA20_OK);
        short_nonce.insert(short_nonce.end(), nonce.begin() + 16, nonce.end());
        Context ctx(subkey, short_nonce);
        ASSERT_EQ(ctx.seek(v.counter), CHACHA20_OK);
        EXPECT_EQ(ctx.apply(from_hex(v.plaintext)), from_hex(v.ciphertext));
    }
}

using Statuses = Loaded;

TEST_F(Statuses, InitTestsInOrderAndRefusalsLeaveTheOutputAlone) {
    // 2^32, so that big + 32 has 32 in its low half. A length cut to 32 bits on the way would look
    // valid and be accepted.
    constexpr size_t big = size_t(1) << 32;
    // A true flag passes a real pointer, a false one null. Rows with several faults show the order
    // of the tests by the status that wins: the second has both pointers null and both lengths
    // wrong, and must report the null nonce.
    struct {
        const char *name;
        bool state_out, key, nonce;
        size_t key_len, nonce_len;
        int status;
    } const cases[] = {
        {"null state_out first", false, false, false, 0, 0, CHACHA20_E_NULL_ARG},
        {"null nonce before the key", true, false, false, 31, 9, CHACHA20_E_NULL_ARG},
        {"null key is a key error", true, false, true, 32, 12, CHACHA20_E_KEY_LENGTH},
        {"key length before nonce length", true, true, true, 31, 9, CHACHA20_E_KEY_LENGTH},
        {"key length over 64 bits", true, true, true, big + 32, 12, CHACHA20_E_KEY_LENGTH},
        {"nonce length 9", true, true, true, 32, 9, CHACHA20_E_NONCE_LENGTH},
        {"nonce length over 64 bits", true, true, true, 32, big + 8, CHACHA20_E_NONCE_LENGTH},
        {"8-byte nonce", true, true, true, 32, 8, CHACHA20_OK},
        {"12-byte nonce", true, true, true, 32, 12, CHACHA20_OK},
        {"16-byte nonce", true, true, true, 32, 16, CHACHA20_OK},
    };
    const Bytes nonce(32, 0x24);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A value that is neither null nor a real context, so that a refused init shows up whether
        // it stored null or a pointer. It is only compared, and must not reach destroy.
        auto *const sentinel = reinterpret_cast<chacha20_state *>(uintptr_t(0x5a5a5a5a));
        chacha20_state *out = sentinel;
        const int status = dll.init(c.state_out ? &out : nullptr, c.key ? key32.data() : nullptr,
                                    c.key_len, c.nonce ? nonce.data() : nullptr, c.nonce_len);
        EXPECT_EQ(status, c.status);
        if (status == CHACHA20_OK) {
            EXPECT_NE(out, sentinel);
            EXPECT_EQ(dll.destroy(out), CHACHA20_OK);
        } else {
            EXPECT_EQ(out, sentinel);
        }
    }
}

TEST_F(Statuses, EncryptSeekDestroyAndHChaCha20) {
    Context c12(key32, nonce12), c16(key32, nonce16);
    uint8_t in[4] = {1, 2, 3, 4}, out[4] = {}, subkey[32] = {};
    // The calls run while this array is being filled, in the order of the rows, and the loop below
    // only compares their results. Rows with two faults again fix the order: null pointers come
    // before the nonce length, and that before the offset.
    struct {
        const char *name;
        int got, status;
    } const cases[] = {
        {"encrypt: null state", dll.encrypt(nullptr, in, out, 4), CHACHA20_E_NULL_ARG},
        {"encrypt: null in", dll.encrypt(c12.state, nullptr, out, 4), CHACHA20_E_NULL_ARG},
        {"encrypt: null out, length 0", dll.encrypt(c12.state, in, nullptr, 0),
         CHACHA20_E_NULL_ARG},
        {"encrypt: null in before 16-byte nonce", dll.encrypt(c16.state, nullptr, out, 4),
         CHACHA20_E_NULL_ARG},
        {"encrypt: 16-byte nonce, length 0", dll.encrypt(c16.state, in, out, 0),
         CHACHA20_E_NONCE_LENGTH},
        {"encrypt: length 0", dll.encrypt(c12.state, in, out, 0), CHACHA20_OK},
        {"seek: null state", dll.seek(nullptr, 0, 0, 0), CHACHA20_E_NULL_ARG},
        {"seek: 16-byte nonce before offset", dll.seek(c16.state, 0, 0, 64),
         CHACHA20_E_NONCE_LENGTH},
        {"seek: offset 64", dll.seek(c12.state, 0, 0, 64), CHACHA20_E_POSITION},
        {"seek: offset 2^32 - 1", dll.seek(c12.state, 0, 0, 0xffffffff), CHACHA20_E_POSITION},
        {"seek: high word with a 12-byte nonce", dll.seek(c12.state, 1, 0, 0), CHACHA20_E_POSITION},
        {"seek: offset 63", dll.seek(c12.state, 0, 0, 63), CHACHA20_OK},
        {"destroy: null", dll.destroy(nullptr), CHACHA20_E_NULL_ARG},
        {"hchacha20: null key", dll.hchacha(nullptr, nonce16.data(), subkey), CHACHA20_E_NULL_ARG},
        {"hchacha20: null nonce", dll.hchacha(key32.data(), nullptr, subkey), CHACHA20_E_NULL_ARG},
        {"hchacha20: null subkey", dll.hchacha(key32.data(), nonce16.data(), nullptr),
         CHACHA20_E_NULL_ARG},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.status) << c.name;
    // The calls above were either refused or had length 0, so neither buffer may have changed from
    // its zeros.
    EXPECT_EQ(Bytes(out, out + 4), Bytes(4));
    EXPECT_EQ(Bytes(subkey, subkey + 32), Bytes(32));
}

using Exhaustion = Loaded;

TEST_F(Exhaustion, LastUsableBlockIsWrittenThenEverythingIsRefusedUntilASeek) {
    struct {
        const Bytes &nonce;
        uint64_t last_usable; // the block before the counter wraps
    } const cases[] = {{nonce12, 0xfffffffe}, {nonce8, ~uint64_t(0) - 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nonce.size());
        // ref encrypts the last usable block alone, to give the bytes that ctx must produce in a
        // call that runs past it.
        Context ref(key32, c.nonce), ctx(key32, c.nonce);
        ASSERT_EQ(ref.seek(c.last_usable), CHACHA20_OK);
        const Bytes last_block = ref.apply(Bytes(64));

        ASSERT_EQ(ctx.seek(c.last_usable), CHACHA20_OK);
        // 100 bytes are the 64 of the last usable block and 36 beyond it. The call reports
        // exhaustion, yet the first 64 are written; the other 36 must keep their 0xcc.
        Bytes buf(100, 0xcc);
        EXPECT_EQ(dll.encrypt(ctx.state, Bytes(100).data(), buf.data(), 100), CHACHA20_E_EXHAUSTED);
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 64), last_block);
        EXPECT_EQ(Bytes(buf.begin() + 64, buf.end()), Bytes(36, 0xcc));

        Bytes again(10, 0xcc);
        // Exhaustion lasts from one call to the next: here nothing at all is written, while a call
        // of length 0 still succeeds.
        EXPECT_EQ(dll.encrypt(ctx.state, Bytes(10).data(), again.data(), 10), CHACHA20_E_EXHAUSTED);
        EXPECT_EQ(again, Bytes(10, 0xcc));
        EXPECT_EQ(dll.encrypt(ctx.state, again.data(), again.data(), 0), CHACHA20_OK);
        // The very last counter value is refused as a position too: 0xffffffff for the 12-byte
        // nonce, 2^64 - 1 for the 8-byte one.
        EXPECT_EQ(ctx.seek(c.last_usable + 1), CHACHA20_E_EXHAUSTED);

        ASSERT_EQ(ctx.seek(0), CHACHA20_OK);
        Context fresh(key32, c.nonce);
        // 200 bytes are three whole blocks and 8 bytes of a fourth, so nothing left over from the
        // exhausted state can go unnoticed in them.
        EXPECT_EQ(ctx.apply(Bytes(200)), fresh.apply(Bytes(200)));
    }
}

// Each export through win64_call_checked: no callee-saved register may
// change, and the bytes equal those of plain calls.
class CallingConvention : public Loaded {
  protected:
    // The arguments keep the types they have at the call, not those of the export's parameters, so
    // callers spell out widths, as in size_t(32) and 0u. The result comes back as 64 bits, which
    // is why statuses are compared as uint64_t.
    template <typename F, typename... Args> uint64_t call(const char *what, F f, Args... args) {
        std::string changed;
        const uint64_t result = win64_call_checked(changed, ++calls, f, args...);
        EXPECT_EQ(changed, "") << what << " changed callee-saved registers";
        return result;
    }

  private:
    uint64_t calls = 0;
};

TEST_F(CallingConvention, EveryExportKeepsTheCalleeSavedRegisters) {
    EXPECT_EQ(call("PyInit__chacha20", dll.py_init), 0u);
    Bytes subkey(32);
    const Bytes input(16, 0x31);
    EXPECT_EQ(call("hchacha20", dll.hchacha, key32.data(), input.data(), subkey.data()),
              uint64_t(CHACHA20_OK));

    // Lengths that reach each path of chacha20_encrypt: one block or less,
    // 2..7 blocks, exactly 8, 8 and more with partial tails, 16 and more,
    // after an odd start so that the buffered block is used first.
    const size_t lengths[] = {1, 63, 64, 128, 200, 448, 512, 577, 1024, 1061, 4096 + 5};
    for (const Bytes *nonce : {&nonce12, &nonce8}) {
        SCOPED_TRACE(nonce->size());
        chacha20_state *state = nullptr;
        ASSERT_EQ(call("chacha20_init", dll.init, &state, key32.data(), size_t(32), nonce->data(),
                       nonce->size()),
                  uint64_t(CHACHA20_OK));
        // It has to make the same seeks and encrypt the same lengths as state, or the two streams
        // drift apart.
        Context twin(key32, *nonce); // called plainly, for the expected bytes
        for (const uint32_t offset : {0u, 13u}) {
            EXPECT_EQ(call("chacha20_seek", dll.seek, state, 0u, 7u, offset),
                      uint64_t(CHACHA20_OK));
            ASSERT_EQ(twin.seek(7, offset), CHACHA20_OK);
            for (const size_t len : lengths) {
                SCOPED_TRACE(len);
                Bytes data(len);
                for (size_t i = 0; i < len; ++i) data[i] = uint8_t(i * 7 + len);
                // Computed first, because the checked call below encrypts data in place and
                // overwrites the plaintext.
                const Bytes expected = twin.apply(data);
                EXPECT_EQ(
                    call("chacha20_encrypt", dll.encrypt, state, data.data(), data.data(), len),
                    uint64_t(CHACHA20_OK));
                EXPECT_EQ(data, expected);
            }
        }
        EXPECT_EQ(call("chacha20_destroy", dll.destroy, state), uint64_t(CHACHA20_OK));
    }
    Bytes expected_subkey(32);
    ASSERT_EQ(dll.hchacha(key32.data(), input.data(), expected_subkey.data()), CHACHA20_OK);
    EXPECT_EQ(subkey, expected_subkey);
}

// One worker: its own context, a message in uneven pieces, and HChaCha20.
struct Job {
    Bytes key, nonce, message;
    Bytes expected, got; // keystream applied in one call beforehand, and by the worker
    Bytes subkey;
    int failures = 0;
};

// Repeats the whole life of a context 20 times, so that init, encrypt and destroy overlap with
// those of other threads. Errors are counted in the job, and the main thread reports them.
DWORD WINAPI run_job(LPVOID arg) {
    auto &job = *static_cast<Job *>(arg);
    for (int repeat = 0; repeat < 20; ++repeat) {
        chacha20_state *state = nullptr;
        if (dll.init(&state, job.key.data(), 32, job.nonce.data(), job.nonce.size()) !=
            CHACHA20_OK) {
            ++job.failures;
            // There is no context to encrypt with or to destroy in this round.
            continue;
        }
        job.got.assign(job.message.size(), 0);
        // Piece sizes run 1, 8, 57, 149, 40 and so on. The remainder plus one lies between 1 and
        // 251, never 0, so the loop always moves on. The third piece already crosses a block
        // boundary, going from byte 9 to byte 66.
        for (size_t at = 0, piece = 1; at < job.message.size(); piece = piece * 7 % 251 + 1) {
            const size_t n = std::min(piece, job.message.size() - at);
            if (dll.encrypt(state, job.message.data() + at, job.got.data() + at, n) != CHACHA20_OK)
                ++job.failures;
            // Moves on even after a failed call, so the loop still ends; the comparison with
            // expected then sees the wrong bytes.
            at += n;
        }
        if (dll.destroy(state) != CHACHA20_OK || job.got != job.expected) ++job.failures;

        const HChaChaVector &v = hchacha20_vectors[0];
        const Bytes key = from_hex(v.key), input = from_hex(v.input);
        job.subkey.assign(32, 0);
        if (dll.hchacha(key.data(), input.data(), job.subkey.data()) != CHACHA20_OK ||
            job.subkey != from_hex(v.subkey))
            ++job.failures;
    }
    return 0;
}

using Threads = Loaded;

TEST_F(Threads, SeveralContextsAtOnceAfterLoading) {
    constexpr int workers = 8;
    Job jobs[workers];
    for (int i = 0; i < workers; ++i) {
        Job &job = jobs[i];
        job.key.assign(32, uint8_t(i));
        // Odd workers get the 8-byte nonce and even ones the 12-byte, so both counter widths run
        // side by side.
        job.nonce.assign(i % 2 ? 8 : 12, uint8_t(0x40 + i));
        // Lengths go from 5000 to 5861. Job 2 has 5246 bytes, which is why the last check cuts its
        // output to the 5000 of job 0.
        job.message.resize(5000 + 123 * size_t(i));
        for (size_t k = 0; k < job.message.size(); ++k) job.message[k] = uint8_t(k * 31 + i);
        Context ctx(job.key, job.nonce);
        // Made in one call on this thread before any worker starts, so it depends neither on the
        // piece sizes nor on the other threads.
        job.expected = ctx.apply(job.message);
    }
    HANDLE threads[workers];
    for (int i = 0; i < workers; ++i) {
        // The thread gets a pointer into the jobs array on this function's stack, so the array has
        // to outlive the workers.
        threads[i] = CreateThread(nullptr, 0, run_job, &jobs[i], 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
    }
    // Waits until all eight have ended, for 60 seconds at most; only then may their jobs be read.
    ASSERT_EQ(WaitForMultipleObjects(workers, threads, TRUE, 60000), WAIT_OBJECT_0);
    for (int i = 0; i < workers; ++i) {
        CloseHandle(threads[i]);
        EXPECT_EQ(jobs[i].failures, 0) << "worker " << i;
        EXPECT_EQ(jobs[i].got, jobs[i].expected) << "worker " << i;
    }
    // Different keys and nonces gave different streams.
    EXPECT_NE(jobs[0].expected, Bytes(jobs[2].expected.begin(),
                                      jobs[2].expected.begin() + long(jobs[0].expected.size())));
}

} // namespace
