"""The types of buffer arguments: checked statically, so that a ``str`` key
or an ``int`` nonce is a type error before the program runs."""
from __future__ import annotations

import array
import ctypes
import mmap
from typing import TYPE_CHECKING, Any, Union

__all__ = ["Buffer", "WritableBuffer"]

if TYPE_CHECKING:
    WritableBuffer = Union[
        bytearray, memoryview, "array.array[Any]", mmap.mmap, "ctypes.Array[Any]"
    ]
    Buffer = Union[bytes, WritableBuffer]
else:
    WritableBuffer = Union[bytearray, memoryview, array.array, mmap.mmap, ctypes.Array]
    Buffer = Union[bytes, WritableBuffer]
