"""Zeroing of the file layer's buffers of plaintext and keys when they are
dropped. A stand-in until the buffer layer has a helper of its own."""
from __future__ import annotations

_ZEROS = bytes(1 << 16)


def wipe(buffer: bytearray) -> None:
    """Zeroes ``buffer`` in place (through a view, which cannot resize it)."""
    view = memoryview(buffer)
    for start in range(0, len(view), len(_ZEROS)):
        piece = view[start:start + len(_ZEROS)]
        piece[:] = _ZEROS[:len(piece)]
    view.release()
