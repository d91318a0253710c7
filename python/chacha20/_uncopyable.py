"""Objects that refuse copy, deepcopy and pickling, as hashlib's do.

An object that owns a module context cannot be copied by copying its Python
attributes: the copy would share the context, and the first of the two to be
closed would free it under the other.
"""
from __future__ import annotations

from typing import Any, NoReturn


class Uncopyable:
    #: Says why, and what to do instead; subclasses may say it better.
    _copy_refusal = "it owns a native context"

    def _refuse(self, what: str) -> NoReturn:
        raise TypeError("cannot %s %r object: %s" % (what, type(self).__name__, self._copy_refusal))

    def __copy__(self) -> NoReturn:
        self._refuse("copy")

    def __deepcopy__(self, memo: Any) -> NoReturn:
        self._refuse("copy")

    def __reduce_ex__(self, protocol: Any) -> NoReturn:
        self._refuse("pickle")
