"""The two bindings beneath the classes (``chacha20._binding``): the one in
use is the one asked for; the CPython extension gives what the ctypes
binding gives, results and every refusal alike (type, message, arguments,
attributes); and its calls leave no reference behind. (That its long calls
release the GIL is tests/test_extension_gil.cpp's to see.)
"""
from __future__ import annotations

import array
import gc
import os
import sys
import unittest
from typing import Any, Callable, List, Optional, Tuple

import chacha20
from chacha20 import _binding
from chacha20.errors import ChaCha20Error

KEY = bytes(range(32))
NONCE8, NONCE12, NONCE16, NONCE24 = (bytes(range(n)) for n in (8, 12, 16, 24))
HEADER = bytes(range(100, 124))


def extension() -> Any:
    """The extension module, or None where it does not load."""
    try:
        from chacha20 import _extension
    except ImportError:
        return None
    return _extension


def ctypes_bindings() -> Optional[Tuple[Any, Any]]:
    """The ctypes binding's cipher and AEAD bindings, or None where their
    module files are not to be found."""
    from chacha20 import _ctypes_binding

    try:
        return _ctypes_binding.cipher(None), _ctypes_binding.aead(None)
    except ImportError:
        return None


class Chosen(unittest.TestCase):
    def test_the_binding_in_use_is_the_one_asked_for(self) -> None:
        asked = os.environ.get("CHACHA20_BINDING")
        self.assertIn(chacha20.backend, ("extension", "ctypes"))
        if asked:
            self.assertEqual(chacha20.backend, asked)
        elif (sys.implementation.name == "cpython" and sys.version_info >= (3, 11)
              and extension() is not None):
            self.assertEqual(chacha20.backend, "extension")
        else:
            self.assertEqual(chacha20.backend, "ctypes")
        self.assertEqual(_binding.cipher_binding(None).name, chacha20.backend)
        self.assertEqual(_binding.aead_binding(None).name, chacha20.backend)

    def test_a_module_file_named_is_loaded_through_ctypes(self) -> None:
        from chacha20 import _loader

        path = _loader.find_module()
        self.assertEqual(_binding.cipher_binding(path).name, "ctypes")
        self.assertEqual(chacha20.ChaCha20(KEY, NONCE12, module=path).update(b"a"),
                         chacha20.ChaCha20(KEY, NONCE12).update(b"a"))


def outcome(call: Callable[[], Any]) -> Tuple[Any, ...]:
    """What a call gives, to compare: its result, or its exception's type,
    message, arguments and attributes."""
    try:
        return ("returned", call())
    except (ChaCha20Error, TypeError, ValueError, OverflowError) as e:
        return (type(e), str(e), e.args, getattr(e, "status", None),
                getattr(e, "processed", None), getattr(e, "output", None))


def strided(data: bytes) -> memoryview:
    """A one-dimensional buffer that is not contiguous: every other byte."""
    return memoryview(data * 2)[::2] if len(data) else memoryview(b"")


# Calls on (cipher binding, AEAD binding), a fresh context each: the cases
# every refusal of the interface's table (docs: the binding interface) and
# the results beside them.
CipherCase = Callable[[Any, Any], Any]


def _pushed(a: Any, tag: int = 3) -> bytes:
    message: bytes = a.secretstream_push(KEY, HEADER).push(b"last", tag, None)
    return message


def _ended(a: Any, pushing: bool) -> Any:
    if pushing:
        stream = a.secretstream_push(KEY, HEADER)
        stream.push(b"last", 3, None)
        return stream.push(b"more", 0, None)
    stream = a.secretstream_pull(KEY, HEADER)
    stream.pull(_pushed(a), None)
    return stream.pull(_pushed(a), None)


def _released(a: Any) -> Any:
    context = a.chacha20poly1305(KEY, "ChaCha20Poly1305")
    context.release()
    return context.encrypt(NONCE12, b"", None)


def _exhausted(c: Any, into: bool) -> Any:
    context = c.chacha20(KEY, NONCE8, 2**64 - 2)
    if into:
        out = bytearray(100)
        return context.update_into(bytes(100), out), bytes(out), context.position
    return context.update(bytes(100))


def fresh(c: Any) -> Any:
    return c.chacha20(KEY, NONCE12, 0)


def box(a: Any) -> Any:
    return a.chacha20poly1305(KEY, "A")


CASES: List[Tuple[str, CipherCase]] = [
    # The cipher's arguments.
    ("key of another type", lambda c, a: c.chacha20("k" * 32, NONCE12, 0)),
    ("key of 31 bytes", lambda c, a: c.chacha20(KEY[:31], NONCE12, 0)),
    ("key not contiguous", lambda c, a: c.chacha20(strided(KEY), NONCE12, 0)),
    ("key not contiguous, 16 bytes", lambda c, a: c.chacha20(strided(KEY[:16]), NONCE12, 0)),
    ("key read-only, not bytes", lambda c, a: c.chacha20(memoryview(KEY), NONCE12, 1).update(b"x")),
    ("key an array", lambda c, a: c.chacha20(array.array("I", KEY), NONCE8, 0).update(b"xy")),
    ("nonce of another type", lambda c, a: c.chacha20(KEY, 12, 0)),
    ("nonce of 11 bytes", lambda c, a: c.chacha20(KEY, NONCE12[:11], 0)),
    ("nonce not contiguous", lambda c, a: c.chacha20(KEY, strided(NONCE12), 3).update(b"x")),
    ("counter negative", lambda c, a: c.chacha20(KEY, NONCE12, -1)),
    ("counter the last block", lambda c, a: c.chacha20(KEY, NONCE12, 2**32 - 1)),
    ("counter of 8-byte nonce, last", lambda c, a: c.chacha20(KEY, NONCE8, 2**64 - 1)),
    ("counter a str", lambda c, a: c.chacha20(KEY, NONCE12, "1")),
    ("counter a bool", lambda c, a: c.chacha20(KEY, NONCE12, True).update(b"x")),
    ("xchacha20 nonce of 23", lambda c, a: c.xchacha20(KEY, NONCE24[:23], 0)),
    ("xchacha20 counter too far", lambda c, a: c.xchacha20(KEY, NONCE24, 2**64)),
    ("xchacha20 from a counter", lambda c, a: c.xchacha20(KEY, NONCE24, 2**40).update(b"x" * 70)),
    ("hchacha20", lambda c, a: c.hchacha20(KEY, NONCE16)),
    ("hchacha20 nonce of 24", lambda c, a: c.hchacha20(KEY, NONCE24)),
    # The cipher's calls.
    ("update of an int", lambda c, a: fresh(c).update(5)),
    ("update of nothing", lambda c, a: fresh(c).update(bytearray())),
    ("update of a 2-D strided view",
     lambda c, a: fresh(c).update(memoryview(bytes(16)).cast("B", (4, 4))[::2])),
    ("update of a strided view", lambda c, a: fresh(c).update(strided(KEY))),
    ("update past the counter's end", lambda c, a: _exhausted(c, False)),
    ("update_into past the counter's end", lambda c, a: _exhausted(c, True)),
    ("update_into bytes", lambda c, a: fresh(c).update_into(b"ab", b"cd")),
    ("update_into a read-only view",
     lambda c, a: fresh(c).update_into(b"ab", memoryview(bytearray(2)).toreadonly())),
    ("update_into a strided buffer",
     lambda c, a: fresh(c).update_into(b"ab", memoryview(bytearray(4))[::2])),
    ("update_into an int", lambda c, a: fresh(c).update_into(b"ab", 2)),
    ("update_into too small", lambda c, a: fresh(c).update_into(b"abc", bytearray(2))),
    ("update_into larger", lambda c, a: fresh(c).update_into(b"abc", bytearray(9))),
    ("seek negative", lambda c, a: fresh(c).seek(-1)),
    ("seek past the end", lambda c, a: fresh(c).seek(64 * (2**32 - 1))),
    ("seek past 2^70", lambda c, a: c.chacha20(KEY, NONCE8, 0).seek(2**70)),
    ("seek a float", lambda c, a: fresh(c).seek(1.0)),
    # The AEAD.
    ("AEAD key of 33 bytes", lambda c, a: a.chacha20poly1305(KEY + b"x", "ChaCha20Poly1305")),
    ("AEAD nonce of 24", lambda c, a: box(a).encrypt(NONCE24, b"x", None)),
    ("AEAD encrypt with AAD", lambda c, a: box(a).encrypt(NONCE12, b"x", b"ad")),
    ("AEAD AAD an int", lambda c, a: box(a).encrypt(NONCE12, b"x", 3)),
    ("AEAD decrypt short", lambda c, a: box(a).decrypt(NONCE12, bytes(15), 3)),
    ("AEAD decrypt forged", lambda c, a: box(a).decrypt(NONCE12, bytes(20), None)),
    ("AEAD decrypt_detached tag of 15",
     lambda c, a: box(a).decrypt_detached(NONCE12, b"x", bytes(15), None)),
    ("AEAD encrypt_detached",
     lambda c, a: a.xchacha20poly1305(KEY, "X").encrypt_detached(NONCE24, b"x", None)),
    ("AEAD encrypt_into too small",
     lambda c, a: box(a).encrypt_into(NONCE12, b"xy", bytearray(17), None)),
    ("AEAD decrypt_into too small",
     lambda c, a: box(a).decrypt_into(NONCE12, bytes(20), bytearray(3), None)),
    ("AEAD decrypt_into short",
     lambda c, a: box(a).decrypt_into(NONCE12, bytes(5), 7, None)),
    ("XChaCha20-Poly1305 open short",
     lambda c, a: a.xchacha20poly1305(KEY, "X").open(bytes(39), None)),
    ("XChaCha20-Poly1305 seal and open", lambda c, a: a.xchacha20poly1305(KEY, "X").open(
        a.xchacha20poly1305(KEY, "X").seal(NONCE24, b"sealed", b"ad"), b"ad")),
    ("AEAD after release", lambda c, a: _released(a)),
    # The secretstream.
    ("stream key of 33 bytes", lambda c, a: a.secretstream_push(KEY + b"x", HEADER)),
    ("stream header of 25 bytes", lambda c, a: a.secretstream_pull(KEY, HEADER + b"x")),
    ("stream header an int", lambda c, a: a.secretstream_pull(KEY, 24)),
    ("push tag 4", lambda c, a: a.secretstream_push(KEY, HEADER).push(b"x", 4, None)),
    ("push tag True", lambda c, a: a.secretstream_push(KEY, HEADER).push(b"x", True, None)),
    ("push", lambda c, a: _pushed(a, 0)),
    ("push_into too small",
     lambda c, a: a.secretstream_push(KEY, HEADER).push_into(b"xy", bytearray(18), 0, None)),
    ("pull short", lambda c, a: a.secretstream_pull(KEY, HEADER).pull(bytes(16), 5)),
    ("pull forged", lambda c, a: a.secretstream_pull(KEY, HEADER).pull(bytes(17), None)),
    ("pull", lambda c, a: a.secretstream_pull(KEY, HEADER).pull(_pushed(a), None)),
    ("pull_into too small",
     lambda c, a: a.secretstream_pull(KEY, HEADER).pull_into(_pushed(a), bytearray(3), None)),
    ("push after the end", lambda c, a: _ended(a, True)),
    ("pull after the end", lambda c, a: _ended(a, False)),
]


@unittest.skipIf(extension() is None or ctypes_bindings() is None,
                 "needs both the extension and the module files")
class SameAsCtypes(unittest.TestCase):
    def test_every_case_gives_what_the_ctypes_binding_gives(self) -> None:
        ours = extension()
        bindings = ctypes_bindings()
        assert bindings is not None
        cipher, aead = bindings
        for name, case in CASES:
            with self.subTest(name):
                self.assertEqual(outcome(lambda: case(ours, ours)),
                                 outcome(lambda: case(cipher, aead)))


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@unittest.skipIf(extension() is None, "the extension does not load here")
@unittest.skipUnless(os.path.exists("/proc/self/statm"), "needs /proc")
class NoLeaks(unittest.TestCase):
    def test_a_million_calls_keep_memory_and_reference_counts_flat(self) -> None:
        e = extension()
        key, nonce, data, aad, out = bytearray(KEY), NONCE12, bytes(64), b"ad", bytearray(200)
        sealed = e.chacha20poly1305(key, "A").encrypt(nonce, data, aad)
        message = e.secretstream_push(key, HEADER).push(data, 0, aad)
        cipher = e.chacha20(key, NONCE8, 0)
        aead = e.xchacha20poly1305(key, "X")
        calls: List[Callable[[], Any]] = [
            lambda: cipher.update(data), lambda: cipher.update_into(data, out),
            lambda: cipher.seek(5), lambda: cipher.position,
            lambda: e.chacha20(key, nonce, 1).release(), lambda: e.hchacha20(key, NONCE16),
            lambda: e.secretstream_push(key, HEADER).in_call, lambda: cipher.in_call,
            lambda: e.chacha20poly1305(key, "A").decrypt(nonce, sealed, aad),
            lambda: aead.encrypt_detached(NONCE24, data, aad),
            lambda: aead.open(aead.seal(NONCE24, data, None), None),
            lambda: e.secretstream_pull(key, HEADER).pull(message, aad),
            lambda: e.secretstream_pull(key, HEADER).pull_into(message, out, aad),
        ]
        refusals: List[Callable[[], Any]] = [
            lambda: e.chacha20(key, nonce[:5], 0), lambda: cipher.update_into(data, out[:3]),
            lambda: aead.decrypt(NONCE24, sealed, aad), lambda: cipher.seek(-1),
            lambda: e.secretstream_pull(key, HEADER).pull(message, b"other"),
        ]
        watched = [key, nonce, data, aad, out, sealed, message, cipher, aead, HEADER]

        def run(times: int) -> None:
            for _ in range(times):
                for call in calls:
                    call()
                for refusal in refusals:
                    try:
                        refusal()
                    except (ChaCha20Error, ValueError):
                        pass

        rounds = 1_000_000 // (len(calls) + len(refusals))
        run(rounds // 10)  # the interpreter's own caches and free lists filled
        gc.collect()
        counts = [sys.getrefcount(o) for o in watched]
        blocks, resident = sys.getallocatedblocks(), resident_bytes()
        run(rounds)
        gc.collect()
        # A result or a copy kept by one kind of call is a block per round
        # (the interpreter's small objects); a buffer kept counts as its
        # object's reference; anything else shows in the resident size.
        self.assertEqual([sys.getrefcount(o) for o in watched], counts)
        self.assertLess(sys.getallocatedblocks() - blocks, rounds // 10)
        grown = resident_bytes() - resident
        self.assertLess(grown, 4 << 20, "%d bytes more resident after a million calls" % grown)

    def test_a_million_contexts_made_and_dropped_keep_memory_flat(self) -> None:
        # Each holds a lock of its own (and a cipher a native state), which
        # no collector sees: one kept would be some 50 bytes a context.
        e = extension()
        makers: List[Callable[[], Any]] = [
            lambda: e.chacha20(KEY, NONCE12, 0), lambda: e.xchacha20(KEY, NONCE24, 0),
            lambda: e.secretstream_push(KEY, HEADER), lambda: e.secretstream_pull(KEY, HEADER)]
        rounds = 1_000_000 // len(makers)
        for make in makers:
            for _ in range(rounds // 10):
                make()
        gc.collect()
        resident = resident_bytes()
        for make in makers:
            for _ in range(rounds):
                make()
        gc.collect()
        grown = resident_bytes() - resident
        self.assertLess(grown, 4 << 20, "%d bytes more resident after a million contexts" % grown)


if __name__ == "__main__":
    unittest.main()
