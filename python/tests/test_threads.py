"""Threads: one object shared (its context's lock keeps the calls apart,
those that let go of the GIL included: from 2 KiB through ctypes, from
64 KiB through the extension), and objects of their own (in parallel)."""
from __future__ import annotations

import random
import sys
import threading
import time
import unittest
from typing import Callable, List, Tuple

import chacha20
from chacha20.errors import InvalidTag

from support import KEY, NONCE8, NONCE12, context_of


def run_threads(count: int, work: Callable[[int], None]) -> None:
    start = threading.Barrier(count)

    def body(index: int) -> None:
        start.wait()
        work(index)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


class Threads(unittest.TestCase):
    def test_a_shared_object_uses_each_keystream_byte_once(self) -> None:
        shared = chacha20.ChaCha20(KEY, NONCE12)
        pieces: List[List[bytes]] = [[] for _ in range(8)]

        def work(index: int) -> None:
            # Whole blocks, long enough for calls to meet inside the module
            # (half of them past the extension's 64 KiB).
            rng = random.Random(index)
            buffer = bytearray(1 << 17)
            for i in range(60):
                length = 64 * rng.randrange(1, 2048)
                if i % 2:
                    pieces[index].append(shared.update(bytes(length)))
                else:
                    view = memoryview(buffer)[:length]
                    view[:] = bytes(length)
                    shared.update_into(view, view)
                    pieces[index].append(bytes(view))

        run_threads(8, work)
        chunks = [p for thread in pieces for p in thread]
        total = sum(len(p) for p in chunks)
        self.assertEqual(shared.position, total)
        shared.close()
        with chacha20.ChaCha20(KEY, NONCE12) as reference:
            stream = reference.update(bytes(total))
        # Where each piece lies in the one keystream; put together in that
        # order they must cover it exactly, no byte twice, none left out.
        block_at = {stream[i:i + 64]: i for i in range(0, total, 64)}
        places: List[Tuple[int, bytes]] = sorted((block_at.get(p[:64], -1), p) for p in chunks)
        end = 0
        for place, piece in places:
            self.assertEqual(place, end, "a gap, or keystream used twice")
            self.assertEqual(stream[place:place + len(piece)], piece)
            end = place + len(piece)
        self.assertEqual(end, total)

    def test_a_shared_stream_pushes_and_pulls_each_message_whole(self) -> None:
        # Messages long enough to let go of the GIL through either binding,
        # pushed from four threads at once, then pulled from four at once.
        # Calls that met inside the module would leave states that no
        # order of the messages pulls; the stream's order is found by
        # pulling (a refused pull leaves the state where it was).
        sizes = [(1 << 16) + 4096 * i for i in range(24)]
        writer = chacha20.SecretStreamEncryptor(KEY)
        pushed: List[List[Tuple[bytes, bytes]]] = [[] for _ in range(4)]

        def push(index: int) -> None:
            for size in sizes[index::4]:
                data = bytes([index + 1]) * size
                pushed[index].append((writer.push(data), data))

        run_threads(4, push)
        messages = [pair for thread in pushed for pair in thread]
        in_order: List[Tuple[bytes, bytes]] = []
        with chacha20.SecretStreamDecryptor(KEY, writer.header) as reader:
            while len(in_order) < len(messages):
                for pair in messages:
                    if pair not in in_order:
                        try:
                            self.assertEqual(reader.pull(pair[0]), (pair[1], 0))
                        except InvalidTag:
                            continue
                        in_order.append(pair)
                        break
                else:
                    self.fail("no message left pulls: two pushes met")

        reader = chacha20.SecretStreamDecryptor(KEY, writer.header)
        pulled: List[List[bytes]] = [[] for _ in in_order]
        next_one = [0]
        deadline = time.monotonic() + 60  # pulls that met leave none that pulls

        def pull(index: int) -> None:
            # Every thread pulls the next message; one of those at once gets
            # it, the others InvalidTag (the stream has moved past it).
            while next_one[0] < len(in_order) and time.monotonic() < deadline:
                at = next_one[0]
                try:
                    data, _ = reader.pull(in_order[at][0])
                except InvalidTag:
                    continue
                pulled[at].append(data)
                next_one[0] = at + 1

        run_threads(4, pull)
        self.assertEqual([len(p) for p in pulled], [1] * len(in_order), "pulled once each")
        self.assertTrue(all(p == [data] for p, (_, data) in zip(pulled, in_order)))

    def test_a_close_waits_for_the_call_running_on_another_thread(self) -> None:
        # The call holds the context's lock inside seek() (a position whose
        # __index__ waits); the close must not free the context under it.
        cipher = chacha20.ChaCha20(KEY, NONCE12)
        context = context_of(cipher)
        entered, leave = threading.Event(), threading.Event()

        class Waiting:
            def __index__(self) -> int:
                entered.set()
                leave.wait()
                return 128

        call = threading.Thread(target=cipher.seek, args=(Waiting(),))
        call.start()
        entered.wait()
        closing = threading.Thread(target=cipher.close)
        closing.start()
        closing.join(0.2)
        waited = closing.is_alive()
        leave.set()
        call.join()
        closing.join()
        self.assertTrue(waited, "close() did not wait for the call")
        self.assertTrue(cipher.closed)
        self.assertEqual(context.position, 128)  # the call ran to its end

    def test_objects_of_their_own_run_in_parallel(self) -> None:
        count, size, rounds = 4, 1 << 20, 32
        data = bytes(size)
        results: List[bytes] = [b""] * count

        def work(index: int) -> None:
            with chacha20.ChaCha20(KEY, NONCE8 if index % 2 else NONCE12) as c:
                out = bytearray(size)
                for _ in range(rounds):
                    c.update_into(data, out)
                results[index] = bytes(out)

        started = time.perf_counter()
        for i in range(count):
            work(i)
        one_by_one = time.perf_counter() - started
        expected = list(results)
        results[:] = [b""] * count
        started = time.perf_counter()
        run_threads(count, work)
        parallel = time.perf_counter() - started
        self.assertEqual(results, expected)
        # The last round of each starts where the counter gives it.
        for index, nonce in ((0, NONCE12), (1, NONCE8)):
            with chacha20.ChaCha20(KEY, nonce, (rounds - 1) * size // 64) as c:
                self.assertEqual(results[index], c.update(data))
        megabytes = count * rounds * size / 1e6
        # Printed, not asserted: the machine may be busy or have one core.
        print("\n%d objects on %d threads, %.0f MB: one after another %.3f s, at once %.3f s "
              "(%.1fx)" % (count, count, megabytes, one_by_one, parallel, one_by_one / parallel),
              file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
