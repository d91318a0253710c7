"""The sizes and limits of the modules' calls, for the classes and the
bindings alike."""
from __future__ import annotations

__all__ = ["AEAD_MAX_MESSAGE", "BLOCK", "HEADER_SIZE", "KEY_SIZE", "OVERHEAD",
           "STREAM_MAX_MESSAGE", "TAG_FINAL", "TAG_MESSAGE", "TAG_PUSH", "TAG_REKEY",
           "TAG_SIZE", "XNONCE_SIZE"]

KEY_SIZE = 32
BLOCK = 64
TAG_SIZE = 16
XNONCE_SIZE = 24
#: The longest AEAD message, in bytes: 2^38 - 64. The keystream runs from
#: block 1 to block 2^32 - 1, as block 0 makes the Poly1305 key.
AEAD_MAX_MESSAGE = 64 * (2**32 - 1)

HEADER_SIZE = 24
#: Bytes a pushed message has beyond its data: the tag byte and the MAC.
OVERHEAD = 17
#: The longest secretstream message, in bytes: 2^38 - 128, blocks 2 to
#: 2^32 - 1 of its keystream.
STREAM_MAX_MESSAGE = 64 * (2**32 - 2)
#: Tags: an ordinary message; the end of a set of messages (the stream's
#: reader may act on it); a change of key after this message; the last
#: message of the stream, which rekeys too.
TAG_MESSAGE = 0
TAG_PUSH = 1
TAG_REKEY = 2
TAG_FINAL = 3
