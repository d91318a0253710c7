// The secretstream's push and pull, called through the exports of the built
// AEAD module, beside libsodium's crypto_secretstream_xchacha20poly1305, in
// one process run, per message size.
//
//   secretstream_bench --module=PATH [benchmark flags]
//
// Before the runs both sides push one stream from one header and must agree
// byte for byte. Pull reads a stream pushed beforehand, going back to its
// start (a copy of the state record) after its last message.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clock_calibration.h"
#include "module_argument.h"

namespace {

// The module's record: 52 opaque bytes (SECRETSTREAM_STATEBYTES).
struct State {
    // Plain bytes with no pointers on our side, so assigning one State to another copies the whole
    // record; bench_pull rewinds this way. The module writes through a State pointer, so the array
    // must be no smaller than the record it keeps.
    uint8_t opaque[52];
};
using init_fn = int (*)(State *, const uint8_t *, const uint8_t *);
using push_fn = int (*)(State *, uint8_t *, const uint8_t *, size_t, const uint8_t *, size_t,
                        uint8_t);
using pull_fn = int (*)(State *, uint8_t *, uint8_t *, const uint8_t *, size_t, const uint8_t *,
                        size_t);

// Both init functions take the header as const input: unlike libsodium's init_push, which
// generates one, the module starts from a header the caller supplies. The benchmarks call these
// pointers without a null check, so load() must have returned true first.
struct Module {
    init_fn init_push = nullptr, init_pull = nullptr;
    push_fn push = nullptr;
    pull_fn pull = nullptr;
};

Module module;

bool load(const std::string &path) {
    // RTLD_NOW resolves the module's symbols here, so a missing one fails the load instead of a
    // timed call. The handle is never closed, since the pointers in module lead into it.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "secretstream_bench: %s\n", dlerror());
        return false;
    }
    const std::string prefix = "secretstream_xchacha20poly1305_";
    // The casts check nothing: the aliases above must match the exported signatures exactly.
    module.init_push = reinterpret_cast<init_fn>(dlsym(handle, (prefix + "init_push").c_str()));
    module.init_pull = reinterpret_cast<init_fn>(dlsym(handle, (prefix + "init_pull").c_str()));
    module.push = reinterpret_cast<push_fn>(dlsym(handle, (prefix + "push").c_str()));
    module.pull = reinterpret_cast<pull_fn>(dlsym(handle, (prefix + "pull").c_str()));
    return module.init_push && module.init_pull && module.push && module.pull;
}

const uint8_t key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// What a message grows by when pushed: 17 bytes in libsodium, an encrypted tag byte and a 16-byte
// MAC, so 64 bytes become 81.
constexpr size_t abytes = crypto_secretstream_xchacha20poly1305_ABYTES;
constexpr size_t stream_messages = 16;

enum class Peer { ours, libsodium };

// A stream of stream_messages messages of `size` bytes, pushed by libsodium.
struct Stream {
    uint8_t header[24];
    std::vector<std::vector<uint8_t>> messages;
};

// libsodium draws a fresh random header on each call, so two streams of the same size differ;
// whoever reads or reproduces one must start from its own header.
Stream pushed_stream(size_t size) {
    Stream s;
    crypto_secretstream_xchacha20poly1305_state state;
    crypto_secretstream_xchacha20poly1305_init_push(&state, s.header, key);
    const std::vector<uint8_t> data(size, 0x5a);
    for (size_t i = 0; i < stream_messages; ++i) {
        std::vector<uint8_t> out(size + abytes);
        crypto_secretstream_xchacha20poly1305_push(&state, out.data(), nullptr, data.data(), size,
                                                   nullptr, 0, 0);
        s.messages.push_back(out);
    }
    return s;
}

void bench_push(benchmark::State &st, Peer peer, size_t size) {
    std::vector<uint8_t> data(size, 0x5a), out(size + abytes);
    uint8_t header[24];
    crypto_secretstream_xchacha20poly1305_state theirs;
    // Must come before the module's init_push, which reads the header that this call fills in.
    crypto_secretstream_xchacha20poly1305_init_push(&theirs, header, key);
    State ours;
    module.init_push(&ours, key, header);
    // One state runs through all iterations, so the stream only grows and the cost of init stays
    // outside the timing.
    for (auto _ : st) {
        const int status =
            peer == Peer::ours
                ? module.push(&ours, out.data(), data.data(), size, nullptr, 0, 0)
                : crypto_secretstream_xchacha20poly1305_push(&theirs, out.data(), nullptr,
                                                             data.data(), size, nullptr, 0, 0);
        if (status != 0) st.SkipWithError("push failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Counts message bytes only, without the abytes added to each.
    st.SetBytesProcessed(int64_t(st.iterations() * size));
}

void bench_pull(benchmark::State &st, Peer peer, size_t size) {
    const Stream s = pushed_stream(size);
    // Each peer's starting state is prepared once, outside the loop, and is never advanced itself.
    std::vector<uint8_t> out(size + 1);
    crypto_secretstream_xchacha20poly1305_state theirs, theirs_start;
    crypto_secretstream_xchacha20poly1305_init_pull(&theirs_start, s.header, key);
    State ours, ours_start;
    module.init_pull(&ours_start, key, s.header);
    size_t next = 0;
    for (auto _ : st) {
        // Each pull advances the state, so messages open only in the order they were pushed. After
        // message 15, next wraps to 0 and the start is restored. Both records are copied whichever
        // peer runs, so the two pay the same for it, once in 16 iterations.
        if (next == 0) {
            theirs = theirs_start;
            ours = ours_start;
        }
        // Pull walks 16 separate buffers while push reuses one: at 65536 bytes a round reads 16 *
        // 65553 = 1048848 bytes, which matters when comparing the two at large sizes.
        const std::vector<uint8_t> &m = s.messages[next];
        uint8_t tag = 0;
        const int status =
            peer == Peer::ours
                ? module.pull(&ours, out.data(), &tag, m.data(), m.size(), nullptr, 0)
                : crypto_secretstream_xchacha20poly1305_pull(&theirs, out.data(), nullptr, &tag,
                                                             m.data(), m.size(), nullptr, 0);
        if (status != 0) st.SkipWithError("pull failed");
        benchmark::DoNotOptimize(out.data());
        next = (next + 1) % stream_messages;
    }
    st.SetBytesProcessed(int64_t(st.iterations() * size));
}

constexpr size_t sizes[] = {64, 1024, 16384, 65536, 1 << 20};

// Both push one stream to the same bytes at every size, with a rekey among
// them, and we pull libsodium's.
bool peers_agree() {
    for (size_t size : sizes) {
        const Stream s = pushed_stream(size);
        State ours, reader;
        module.init_push(&ours, key, s.header);
        module.init_pull(&reader, key, s.header);
        const std::vector<uint8_t> data(size, 0x5a);
        std::vector<uint8_t> out(size + abytes), back(size + 1);
        for (const std::vector<uint8_t> &m : s.messages) {
            // Starts at 1 so that a pull that leaves the tag unwritten fails the check for 0, the
            // tag every message was pushed with.
            uint8_t tag = 1;
            // The order matters: the module's own push must first equal libsodium's message, all
            // size + abytes bytes of it, and only then is that message pulled. Both states carry
            // over to the next message, so an error in how either advances shows up there.
            if (module.push(&ours, out.data(), data.data(), size, nullptr, 0, 0) != 0 || out != m ||
                module.pull(&reader, back.data(), &tag, m.data(), m.size(), nullptr, 0) != 0 ||
                tag != 0 || std::memcmp(back.data(), data.data(), size) != 0) {
                std::fprintf(stderr,
                             "secretstream_bench: the module and libsodium differ at %zu "
                             "bytes\n",
                             size);
                return false;
            }
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<char *> args;
    const std::string path = module_argument(argc, argv, CHACHA20_AEAD_BENCH_MODULE, args);
    // sodium_init returns 1 when already initialised, so only a negative result is a failure.
    // peers_agree calls through the pointers that load fills in, so it has to come last.
    if (sodium_init() < 0 || !load(path) || !peers_agree()) return 1;
    benchmark::RegisterBenchmark("calibrate/dependent_adds", dependent_adds);
    // Indexed by the value of Peer, so the order must follow the enum.
    const char *peer_names[] = {"module", "libsodium"};
    for (bool pulling : {false, true}) {
        for (Peer peer : {Peer::ours, Peer::libsodium}) {
            for (size_t size : sizes) {
                const std::string name = std::string(pulling ? "pull/" : "push/") +
                                         peer_names[int(peer)] + "/" + std::to_string(size);
                if (pulling) {
                    benchmark::RegisterBenchmark(name.c_str(), bench_pull, peer, size);
                } else {
                    benchmark::RegisterBenchmark(name.c_str(), bench_push, peer, size);
                }
            }
        }
    }
    // args still begins with the program name, as Initialize expects; it takes out the flags it
    // recognises and lowers n.
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
