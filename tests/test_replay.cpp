// A fixed sequence of seeks and split calls per nonce form, replayed through
// every path against a checked-in table: the bytes are OpenSSL's, computed on
// a native machine (tests/replay_table.py), so a cross build under an
// emulator meets an oracle that did not run there. The statuses are those of
// the counter's end: a call that needs the last block writes what comes
// before it and returns 10, and the context refuses until a seek succeeds.
#include <gtest/gtest.h>

#include <algorithm>

#include "batch_paths.h"
#include "replay.inc"
#include "replay_input.h"
#include "test_support.h"

namespace {

TEST(Replay, EveryPathGivesTheTable) {
    std::vector<Path> paths = batch_paths();
    paths.push_back({"one block at a time", false, chacha20_kernel_scalar});
    for (const Path &path : paths) {
        for (const ReplaySession &session : replay_sessions) {
            SCOPED_TRACE(testing::Message() << path.name << ", " << session.name);
            Context ctx(from_hex(session.key), from_hex(session.nonce));
            ASSERT_NE(ctx.state, nullptr);
            for (size_t i = 0; i < session.count; ++i) {
                const ReplayStep &step = session.steps[i];
                SCOPED_TRACE(testing::Message() << "step " << i);
                if (step.seek) {
                    ASSERT_EQ(chacha20_seek(ctx, step.block_high, step.block_low, step.offset),
                              step.status);
                    continue;
                }
                // Odd steps in place, even ones between buffers; both at
                // addresses that move with the step, with guard bytes after.
                const Bytes in = replay_input(i, step.length);
                const Bytes expected = from_hex(step.out);
                const size_t shift = i % 8;
                Bytes buffer(shift + step.length + 16, 0xcc), source(shift + step.length);
                std::copy(in.begin(), in.end(), source.begin() + long(shift));
                uint8_t *out = buffer.data() + shift;
                const bool in_place = i % 2 != 0;
                if (in_place) std::copy(in.begin(), in.end(), out);
                const uint8_t *from = in_place ? out : source.data() + shift;
                ASSERT_EQ(path(ctx, from, out, step.length), step.status);
                // Written: the table's bytes; beyond them nothing is touched.
                Bytes untouched = in_place ? in : Bytes(step.length, 0xcc);
                std::copy(expected.begin(), expected.end(), untouched.begin());
                untouched.resize(step.length + 16, 0xcc);
                ASSERT_EQ(Bytes(buffer.begin() + long(shift), buffer.end()), untouched);
            }
        }
    }
}

} // namespace
