"""The exception of a file that does not decrypt."""
from __future__ import annotations

from typing import Any, Optional, Tuple

from .errors import AUTHENTICATION, ChaCha20Error


class StreamFileError(ChaCha20Error):
    """A file that does not decrypt with the key or passphrase given.

    ``reason`` says why:

    - ``"header"``: too short to hold a header, or a header this release
      refuses (a chunk size or scrypt parameters beyond its limits);
    - ``"format"``: not an encrypted file: it lacks the header of this
      release's files and does not decrypt as release 1.2 wrote them;
    - ``"version"``: a format version of a later release;
    - ``"key"``: made with a passphrase and given a key, or the reverse;
    - ``"authentication"``: chunk ``chunk`` (counted from 0) failed: a
      wrong key or passphrase if it is chunk 0, else damage or a chunk out
      of place;
    - ``"truncated"``: the stream ends before its last chunk (``chunk`` is
      the first missing);
    - ``"trailing"``: data after the last chunk.

    A ``ChaCha20Error`` (``status`` 12, authentication failed), not a
    ``ValueError``, as ``InvalidTag``: an ``except ValueError`` written for
    bad arguments must not swallow a damaged or forged file."""

    def __init__(self, message: str, reason: str, chunk: Optional[int] = None) -> None:
        super().__init__(message, AUTHENTICATION)
        self.reason = reason
        self.chunk = chunk

    def __reduce__(self) -> Tuple[Any, ...]:
        return type(self), (self.args[0], self.reason, self.chunk)
