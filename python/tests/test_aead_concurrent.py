"""A message whose buffer changes while it is opened: the package passes a
writable ``bytearray`` or ``mmap`` to the module in place and lets go of the
GIL for the call, so another thread may write it meanwhile. The module reads
each byte once, so no success may return a byte other than the one it
authenticated.

A thread switches one ciphertext byte between its sealed value and that
value's complement, over and over, against repeated opens: one state
authenticates, the other does not. A second read of that byte would now and
then authenticate the one and decrypt the other."""
from __future__ import annotations

import mmap
import platform
import sys
import threading
import unittest
from typing import Any, Iterator, List, Tuple, Type

import chacha20
from chacha20.aead import _Aead

from support import KEY, NONCE12, NONCE24

FORMS: List[Tuple[Type[_Aead], bytes]] = [
    (chacha20.ChaCha20Poly1305, NONCE12),
    (chacha20.XChaCha20Poly1305, NONCE24),
]
# Past the short-message path and a chunk, and a long message; fewer opens
# of the long one, whose two reads of a byte would lie far apart. A quarter
# as many under PyPy, whose thread switches cost that much more: the module
# read is the same, and CPython's run has the full count.
_SHARE = 1 if platform.python_implementation() == "CPython" else 4
CASES = [(4097, 300 // _SHARE), (1 << 20, 40 // _SHARE)]


class Flipping:
    """A thread that switches ``buffer[at]`` from ``a`` to ``b`` and back
    until the block ends. It only ever stores those two values, and only
    over one of them: once open has written its plaintext byte there (in
    place) or zeroed it, the flipper leaves it alone, unless it read the
    byte just before open wrote it."""

    def __init__(self, buffer: Any, at: int, a: int, b: int) -> None:
        self.buffer, self.at, self.a, self.b = buffer, at, a, b
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self) -> None:
        buffer, at, a, b, stopped = self.buffer, self.at, self.a, self.b, self.stop.is_set
        while not stopped():
            seen = buffer[at]
            if seen == a:
                buffer[at] = b
            elif seen == b:
                buffer[at] = a

    def __enter__(self) -> "Flipping":
        self.thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop.set()
        self.thread.join()


def sealed_message(form: Type[_Aead], nonce: bytes, length: int) -> Tuple[bytes, bytes, int]:
    """(plaintext, ciphertext || tag, flipped position) where the keystream
    byte at that position is neither 0 nor 0xff: then the plaintext of the
    byte and that of its complement differ from both. The sealed byte there
    is 0x5a, neither 0 nor 0xff: a zeroed byte is neither state either."""
    with form(KEY) as box:
        keystream = box.encrypt(nonce, bytes(length))
        at = length - 1
        while keystream[at] in (0x00, 0xFF):
            at -= 1
        plaintext = bytearray((i * 13 + 5) & 0xFF for i in range(length))
        plaintext[at] = keystream[at] ^ 0x5A
        return bytes(plaintext), box.encrypt(nonce, plaintext), at


def buffers(sealed: bytes) -> Iterator[Tuple[str, Any]]:
    yield "bytearray", bytearray(sealed)
    memory = mmap.mmap(-1, len(sealed))
    memory[:] = sealed
    yield "mmap", memory
    memory.close()


class ChangingInput(unittest.TestCase):
    def setUp(self) -> None:
        # The main thread must get the GIL back soon after each call, not
        # after the flipping thread's default 5 ms.
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        self.addCleanup(sys.setswitchinterval, interval)

    def check(self, form: Type[_Aead], nonce: bytes, length: int, opens: int,
              way: str) -> None:
        plaintext, sealed, at = sealed_message(form, nonce, length)
        a = sealed[at]
        b = a ^ 0xFF
        for name, data in buffers(sealed):
            with self.subTest(form=form.__name__, length=length, buffer=name, way=way), \
                    form(KEY) as box, Flipping(data, at, a, b):
                out = bytearray(length)
                wrong = 0
                for _ in range(opens):
                    if way == "in place":
                        data[:length] = sealed[:length]
                    try:
                        if way == "decrypt":
                            got = box.decrypt(nonce, data)
                        elif way == "decrypt_into":
                            box.decrypt_into(nonce, data, out)
                            got = bytes(out)
                        else:
                            box.decrypt_into(nonce, data, data)
                            got = bytes(data[:length])
                    except chacha20.InvalidTag:
                        continue
                    if way == "in place":
                        # A flipper that read the byte just before open wrote
                        # it may store a or b over the plaintext, nothing else.
                        if got[at] in (a, b):
                            got = got[:at] + plaintext[at:at + 1] + got[at + 1:]
                    wrong += got != plaintext
                self.assertEqual(wrong, 0, "opens that returned other bytes than they verified")

    def test_no_success_carries_a_changed_byte(self) -> None:
        for form, nonce in FORMS:
            for length, opens in CASES:
                for way in ("decrypt", "decrypt_into", "in place"):
                    self.check(form, nonce, length, opens, way)


if __name__ == "__main__":
    unittest.main()
