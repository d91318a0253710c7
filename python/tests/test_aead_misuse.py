"""The AEAD objects' refusals, buffers, lifetime and threads."""
from __future__ import annotations

import array
import copy
import ctypes
import pickle
import threading
import unittest
from typing import Any, Callable, Dict, List, Type

import chacha20
from chacha20 import aead
from chacha20.aead import _Aead

from support import (KEY, NONCE12, NONCE24, RESULT_WAYS, collect, context_of, module_calls,
                     results_by, sparse, wipes)

FORMS: "List[tuple[Type[_Aead], bytes]]" = [
    (chacha20.ChaCha20Poly1305, NONCE12),
    (chacha20.XChaCha20Poly1305, NONCE24),
]
DATA = bytes((i * 7 + 3) & 0xFF for i in range(1000))


class Refusals(unittest.TestCase):
    def test_key_and_nonce_lengths(self) -> None:
        for cls, nonce in FORMS:
            for key in (b"", KEY[:31], KEY + b"x"):
                with self.subTest(cls.__name__, key=len(key)):
                    with self.assertRaises(chacha20.KeyLengthError) as caught:
                        cls(key)
                    self.assertEqual(caught.exception.status, 6)
            box = cls(KEY)
            sealed = box.encrypt(nonce, b"data")
            for bad in (b"", nonce[:-1], nonce + b"x", NONCE24 if len(nonce) == 12 else NONCE12):
                calls: List[Callable[[], object]] = [
                         lambda: box.encrypt(bad, b"data"),
                         lambda: box.decrypt(bad, sealed),
                         lambda: box.encrypt_into(bad, b"data", bytearray(20)),
                         lambda: box.decrypt_into(bad, sealed, bytearray(4))]
                for i, call in enumerate(calls):
                    with self.subTest(cls.__name__, nonce=len(bad), call=i):
                        with self.assertRaises(chacha20.NonceLengthError) as refused:
                            call()
                        self.assertEqual(refused.exception.status, 7)
                        self.assertIsInstance(refused.exception, ValueError)

    def test_not_bytes_like(self) -> None:
        for cls, nonce in FORMS:
            box = cls(KEY)
            # What the annotations refuse, refused at run time too.
            calls: List[Callable[[], object]] = [
                lambda: cls("k" * 32),  # type: ignore[arg-type]
                lambda: box.encrypt(nonce, "text"),  # type: ignore[arg-type]
                lambda: box.encrypt(nonce, b"x", 5),  # type: ignore[arg-type]
                lambda: box.decrypt(nonce, None),  # type: ignore[arg-type]
                lambda: box.encrypt(str(nonce), b"x"),  # type: ignore[arg-type]
                lambda: box.encrypt_into(nonce, b"x", "out"),  # type: ignore[arg-type]
                lambda: cls(strided(KEY)),  # no copy of a key that could not be wiped
            ]
            for i, call in enumerate(calls):
                with self.subTest(cls.__name__, call=i), self.assertRaises(TypeError):
                    call()

    def test_outputs_too_small_or_read_only_are_refused_untouched(self) -> None:
        for cls, nonce in FORMS:
            box = cls(KEY)
            sealed = box.encrypt(nonce, DATA[:40])
            cases: "List[tuple[Any, Any, Type[Exception]]]" = [
                (lambda o: box.encrypt_into(nonce, DATA[:40], o), bytearray(55), ValueError),
                (lambda o: box.encrypt_into(nonce, b"", o), bytearray(15), ValueError),
                (lambda o: box.decrypt_into(nonce, sealed, o), bytearray(39), ValueError),
                (lambda o: box.encrypt_into(nonce, DATA[:40], o), bytes(56), TypeError),
                (lambda o: box.decrypt_into(nonce, sealed, o),
                 memoryview(bytearray(40)).toreadonly(), TypeError),
                (lambda o: box.decrypt_into(nonce, sealed, o),
                 memoryview(bytearray(80))[::2], TypeError),
            ]
            for i, (call, out, error) in enumerate(cases):
                before = bytes(out)
                with self.subTest(cls.__name__, case=i), self.assertRaises(error):
                    call(out)
                self.assertEqual(bytes(out), before)

    def test_each_status_of_the_module_has_its_exception(self) -> None:
        # Statuses the package's checks keep from happening, from a stand-in.
        table: "List[tuple[int, Type[Exception]]]" = [
            (12, chacha20.InvalidTag), (10, chacha20.CounterExhaustedError),
            (1, chacha20.NullArgumentError), (99, chacha20.ChaCha20Error)]
        for status, error in table:
            box = chacha20.ChaCha20Poly1305(KEY)
            calls: "List[tuple[str, Callable[[], object]]]" = [
                ("seal", lambda: box.encrypt(NONCE12, b"abc")),
                ("open", lambda: box.decrypt(NONCE12, bytes(19)))]
            stand_ins: Dict[str, Callable[..., int]] = {
                "chacha20poly1305_seal": lambda real, *args: status,
                "chacha20poly1305_open": lambda real, *args: status}
            for name, call in calls:
                with self.subTest(status=status, call=name), module_calls(stand_ins=stand_ins):
                    with self.assertRaises(error) as caught:
                        call()
                    self.assertIs(type(caught.exception), error)
                    self.assertEqual(getattr(caught.exception, "status"), status)
                    if status == 10:
                        self.assertEqual(caught.exception.processed, 0)  # type: ignore

    def test_data_shorter_than_the_tag_is_an_invalid_tag(self) -> None:
        for cls, nonce in FORMS:
            for data in (b"", bytes(15), bytearray(15)):
                with self.subTest(cls.__name__, length=len(data)):
                    with self.assertRaises(chacha20.InvalidTag):
                        cls(KEY).decrypt(nonce, data)
                    with self.assertRaises(chacha20.InvalidTag):
                        cls(KEY).decrypt_into(nonce, data, bytearray(16))

    def test_a_message_over_the_counter_is_refused_before_it_is_read(self) -> None:
        # 2^38 - 64 bytes (blocks 1 to 2^32 - 1) is the longest message; one
        # byte more, as a sparse read-only file mapping, which a copy or a
        # pass over it would take minutes and 256 GiB for.
        limit = 64 * (2**32 - 1)
        self.assertEqual(aead.MAX_MESSAGE, limit)
        for size, call in ((limit + 1, "encrypt"), (limit + 16 + 1, "decrypt")):
            with sparse(size) as view:
                if view is None:
                    self.skipTest("no sparse mapping of %d bytes here" % size)
                for cls, nonce in FORMS:
                    box = cls(KEY)
                    with self.subTest(cls.__name__, call=call):
                        with self.assertRaises(chacha20.CounterExhaustedError) as caught:
                            getattr(box, call)(nonce, view)
                        self.assertEqual((caught.exception.status, caught.exception.processed),
                                         (10, 0))
                        self.assertIn(str(limit), str(caught.exception))
                        with self.assertRaises(chacha20.CounterExhaustedError):
                            getattr(box, call + "_into")(nonce, view, bytearray(16))


def strided(data: bytes) -> memoryview:
    """``data`` as every second byte of a buffer twice as long."""
    buffer = bytearray(2 * len(data))
    buffer[::2] = data
    return memoryview(buffer)[::2]


class Buffers(unittest.TestCase):
    def test_every_kind_of_buffer_gives_the_same_bytes(self) -> None:
        for cls, nonce in FORMS:
            box = cls(KEY)
            want = box.encrypt(nonce, DATA[:400], DATA[:33])
            kinds: List[Callable[[bytes], Any]] = [bytearray, memoryview, lambda b: array.array("B", b),
                     lambda b: memoryview(bytearray(b)).toreadonly(), strided]
            for i, kind in enumerate(kinds):
                with self.subTest(cls.__name__, kind=i):
                    self.assertEqual(box.encrypt(kind(nonce), kind(DATA[:400]), kind(DATA[:33])),
                                     want)
                    self.assertEqual(box.decrypt(kind(nonce), kind(want), kind(DATA[:33])),
                                     DATA[:400])
            outs: List[Any] = [bytearray(416), array.array("I", bytes(416)),
                               memoryview(bytearray(416))]
            for out in outs:
                with self.subTest(cls.__name__, out=type(out).__name__):
                    self.assertEqual(box.encrypt_into(nonce, DATA[:400], out, DATA[:33]), 416)
                    self.assertEqual(bytes(out), want)
                    plain = bytearray(400)
                    self.assertEqual(box.decrypt_into(nonce, out, plain, DATA[:33]), 400)
                    self.assertEqual(plain, DATA[:400])

    def test_large_results_agree_with_the_into_forms(self) -> None:
        # From 16 KiB encrypt and decrypt build their result another way.
        for cls, nonce in FORMS:
            box = cls(KEY)
            for length in (16368, 16369, 1 << 16, (1 << 20) + 5):
                data = bytes(range(256)) * (length // 256) + bytes(length % 256)
                with self.subTest(cls.__name__, length=length):
                    out = bytearray(length + 16)
                    box.encrypt_into(nonce, data, out, b"ad")
                    sealed = box.encrypt(nonce, data, b"ad")
                    self.assertEqual(sealed, out)
                    self.assertEqual(box.decrypt(nonce, sealed, b"ad"), data)
                    with self.assertRaises(chacha20.InvalidTag):
                        box.decrypt(nonce, sealed, b"da")
                    if isinstance(box, chacha20.XChaCha20Poly1305):
                        self.assertEqual(box.open(box.seal(data)), data)

    def test_overlapping_input_and_output(self) -> None:
        # Only exact aliasing is the module's to handle; any other overlap is
        # handled as if the input were read first.
        for cls, nonce in FORMS:
            box = cls(KEY)
            want = box.encrypt(nonce, DATA[:50])
            for shift in (1, -1, 16, 49, -63):
                with self.subTest(cls.__name__, shift=shift):
                    buffer = bytearray(300)
                    view = memoryview(buffer)
                    buffer[100:150] = DATA[:50]
                    box.encrypt_into(nonce, view[100:150], view[100 + shift:166 + shift])
                    self.assertEqual(bytes(buffer[100 + shift:166 + shift]), want)
                    buffer[100:166] = want
                    box.decrypt_into(nonce, view[100:166], view[100 + shift:150 + shift])
                    self.assertEqual(bytes(buffer[100 + shift:150 + shift]), DATA[:50])


def key_copy(box: Any) -> int:
    """Where the object's copy of its key is."""
    return ctypes.addressof(context_of(box)._key)


class Lifetime(unittest.TestCase):
    def test_the_key_copy_is_zeroed_when_closed_or_dropped(self) -> None:
        for fill in RESULT_WAYS:
            for cls, nonce in FORMS:
                with self.subTest(cls.__name__, fill=fill), results_by(fill), wipes() as seen:
                    box = cls(memoryview(KEY))  # read-only: the copy is the only one made
                    kept = key_copy(box)
                    box.encrypt(nonce, b"x")
                    self.assertNotIn(kept, seen)
                    box.close()
                    self.assertEqual(seen.pop(kept), bytes(32))
                    box.close()
                    with cls(KEY) as in_with:
                        kept = key_copy(in_with)
                    self.assertEqual(seen.pop(kept), bytes(32))
                    # What was wiped so far was freed: a new key may be
                    # given the address of one of them (the result above).
                    seen.clear()
                    dropped = cls(KEY)
                    kept = key_copy(dropped)
                    self.assertNotIn(kept, seen)
                    del dropped
                    collect()
                    self.assertEqual(seen.pop(kept), bytes(32))
                    self.assertTrue(box.closed and in_with.closed)

    def test_use_after_close_raises(self) -> None:
        for cls, nonce in FORMS:
            box = cls(KEY)
            sealed = box.encrypt(nonce, b"abc")
            box.close()
            out = bytearray(19)
            calls: List[Callable[[], object]] = [
                lambda: box.encrypt(nonce, b"abc"), lambda: box.decrypt(nonce, sealed),
                lambda: box.encrypt_into(nonce, b"abc", out),
                lambda: box.decrypt_into(nonce, sealed, out)]
            if isinstance(box, chacha20.XChaCha20Poly1305):
                extended = box
                calls += [lambda: extended.seal(b"abc"), lambda: extended.open(bytes(45))]
            for i, call in enumerate(calls):
                with self.subTest(cls.__name__, call=i), self.assertRaises(ValueError) as caught:
                    call()
                self.assertIn("closed", str(caught.exception))
            self.assertEqual(out, bytes(19))

    def test_copy_and_pickle_are_refused(self) -> None:
        for cls, _ in FORMS:
            box = cls(KEY)
            calls: List[Callable[[Any], object]] = [copy.copy, copy.deepcopy, pickle.dumps]
            for call in calls:
                with self.subTest(cls.__name__, call=call.__name__):
                    with self.assertRaises(TypeError):
                        call(box)


class Threads(unittest.TestCase):
    def test_a_close_during_a_call_leaves_that_call_its_key(self) -> None:
        # The call is held inside the "module" until close() has returned: a
        # close that zeroed the key under it would seal with a zero key. The
        # key is zeroed as the call returns.
        data = bytes(1000)
        want = chacha20.ChaCha20Poly1305(KEY).encrypt(NONCE12, data)
        for fill in RESULT_WAYS:
            with self.subTest(fill=fill), results_by(fill), wipes() as seen:
                box = chacha20.ChaCha20Poly1305(KEY)
                kept = key_copy(box)
                entered, closed = threading.Event(), threading.Event()

                def held(real: Any, *args: Any) -> int:
                    entered.set()
                    closed.wait()
                    return int(real(*args))

                results: List[bytes] = []
                with module_calls(stand_ins={"chacha20poly1305_seal": held}):
                    thread = threading.Thread(
                        target=lambda: results.append(box.encrypt(NONCE12, data)))
                    thread.start()
                    entered.wait()
                    box.close()
                    with self.assertRaises(ValueError):
                        box.encrypt(NONCE12, data)
                    self.assertNotIn(kept, seen)
                    closed.set()
                    thread.join()
                self.assertEqual(results, [want])
                collect()
                self.assertEqual(seen.get(kept), bytes(32))

    def test_threads_sharing_one_object(self) -> None:
        # No state but the key: calls from many threads at once, each its
        # own. The threads seal messages of the same sizes under nonces of
        # their own, so that any buffer shared between calls shows.
        for cls, nonce_size in ((c, len(n)) for c, n in FORMS):
            box = cls(KEY)
            sizes = [i * 37 % 1000 * (1 + i % 70) for i in range(64)]

            def messages(thread: int) -> "List[tuple[bytes, bytes]]":
                return [((thread * 1000 + i).to_bytes(nonce_size, "little"), DATA[:size])
                        for i, size in enumerate(sizes)]

            want = [[box.encrypt(n, m, n) for n, m in messages(t)] * 5 for t in range(4)]
            got: List[List[bytes]] = [[] for _ in range(4)]

            def work(thread: int) -> None:
                for _ in range(5):
                    for n, m in messages(thread):
                        sealed = box.encrypt(n, m, n)
                        got[thread].append(sealed)
                        if box.decrypt(n, sealed, n) != m:
                            got[thread].append(b"wrong plaintext")

            threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            with self.subTest(cls.__name__):
                self.assertTrue(got == want, "a call's result was changed by another's")


if __name__ == "__main__":
    unittest.main()
