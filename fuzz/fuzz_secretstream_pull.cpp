// Pulling under attack: a stream pushed here and then edited as the input
// says (messages dropped, repeated, swapped, bits flipped in a message or
// its ad), or raw fuzz bytes as messages, pulled by us and by libsodium side
// by side. Checked on every message: both give the same verdict, the one
// that the edits predict (a message reads only if it is the next one pushed,
// unchanged); an accepted message gives libsodium's plaintext and tag; a
// refused one leaves zeros in out and the state as it was; no access leaves
// the exactly sized buffers (AddressSanitizer).
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "chacha20poly1305.h"
#include "fuzz_input.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Message {
    Bytes bytes, ad;
    bool operator==(const Message &) const = default;
};

Bytes take(FuzzInput &in, size_t n) {
    Bytes out(n);
    in.fill(out.data(), n);
    return out;
}

const uint8_t *data_or_null(const Bytes &b) { return b.empty() ? nullptr : b.data(); }

size_t length(FuzzInput &in, size_t limit) { return (size_t(in.byte()) << 8 | in.byte()) % limit; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FUZZ_CHECK(sodium_init() >= 0);
    FuzzInput in{data, size};
    const bool edited = in.byte() & 1;
    const Bytes key = take(in, 32), header = take(in, 24);

    std::vector<Message> pushed, received;
    if (edited) {
        secretstream_state state;
        FUZZ_CHECK(secretstream_xchacha20poly1305_init_push(&state, key.data(), header.data()) ==
                   CHACHA20_OK);
        const size_t count = 1 + in.byte() % 6;
        for (size_t i = 0; i < count; ++i) {
            const Bytes msg = take(in, length(in, 600));
            Message m{Bytes(msg.size() + SECRETSTREAM_ABYTES), take(in, in.byte() % 20)};
            FUZZ_CHECK(secretstream_xchacha20poly1305_push(
                           &state, m.bytes.data(), data_or_null(msg), msg.size(),
                           data_or_null(m.ad), m.ad.size(), uint8_t(in.byte() % 4)) == CHACHA20_OK);
            pushed.push_back(m);
        }
        received = pushed;
        while (!in.empty() && !received.empty()) {
            const uint8_t op = in.byte();
            const size_t i = in.byte() % received.size(), j = in.byte() % received.size();
            Message &m = received[i];
            switch (op % 5) {
            case 0:
                m.bytes[length(in, 1 << 16) % m.bytes.size()] ^= uint8_t(1 << (op >> 5));
                break;
            case 1:
                if (!m.ad.empty()) m.ad[in.byte() % m.ad.size()] ^= uint8_t(1 << (op >> 5));
                break;
            case 2:
                received.erase(received.begin() + long(i));
                break;
            case 3:
                received.insert(received.begin() + long(i), received[j]);
                break;
            default:
                std::swap(received[i], received[j]);
            }
        }
    } else {
        while (!in.empty()) {
            Bytes bytes = take(in, length(in, 700));
            received.push_back({bytes, take(in, in.byte() % 20)});
        }
    }

    secretstream_state ours;
    crypto_secretstream_xchacha20poly1305_state theirs;
    FUZZ_CHECK(secretstream_xchacha20poly1305_init_pull(&ours, key.data(), header.data()) ==
               CHACHA20_OK);
    FUZZ_CHECK(
        crypto_secretstream_xchacha20poly1305_init_pull(&theirs, header.data(), key.data()) == 0);
    size_t next = 0; // the pushed message that reads next
    for (const Message &m : received) {
        const size_t len =
            m.bytes.size() < SECRETSTREAM_ABYTES ? 0 : m.bytes.size() - SECRETSTREAM_ABYTES;
        Bytes out(len, 0xa5), expected(len + 1);
        uint8_t tag = 0xee, expected_tag = 0;
        const secretstream_state before = ours;
        const int status = secretstream_xchacha20poly1305_pull(
            &ours, out.empty() ? nullptr : out.data(), &tag, data_or_null(m.bytes), m.bytes.size(),
            data_or_null(m.ad), m.ad.size());
        const bool theirs_good = crypto_secretstream_xchacha20poly1305_pull(
                                     &theirs, expected.data(), nullptr, &expected_tag,
                                     m.bytes.data(), m.bytes.size(), m.ad.data(), m.ad.size()) == 0;
        FUZZ_CHECK(status == CHACHA20_OK || status == CHACHA20_E_AUTHENTICATION);
        FUZZ_CHECK((status == CHACHA20_OK) == theirs_good);
        if (edited) {
            // Any other message is a forgery, whose MAC holds with
            // probability 2^-100 or so.
            const bool in_place = next < pushed.size() && m == pushed[next];
            FUZZ_CHECK((status == CHACHA20_OK) == in_place);
        }
        if (status == CHACHA20_OK) {
            ++next;
            expected.resize(len);
            FUZZ_CHECK(out == expected && tag == expected_tag);
        } else {
            FUZZ_CHECK(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
            FUZZ_CHECK(tag == 0xee && std::memcmp(&before, &ours, sizeof ours) == 0);
        }
    }
    return 0;
}
