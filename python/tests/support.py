"""What the package tests share: the vector file and small helpers."""
from __future__ import annotations

import contextlib
import json
import os
from typing import Any, Callable, Dict, Iterator, List, Tuple, Type, Union

import chacha20
from chacha20 import _native

#: Either cipher class, for tables of cases.
CipherClass = Union[Type[chacha20.ChaCha20], Type[chacha20.XChaCha20]]

_DEFAULT_VECTORS = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vectors", "chacha20.json"
)


def vectors() -> Dict[str, List[Dict[str, Any]]]:
    path = os.environ.get("CHACHA20_VECTORS", _DEFAULT_VECTORS)
    with open(path, encoding="utf-8") as f:
        data: Dict[str, List[Dict[str, Any]]] = json.load(f)
    return data


KEY = bytes(range(32))
NONCE8 = bytes(range(100, 108))
NONCE12 = bytes(range(200, 212))
NONCE24 = bytes(range(50, 74))


@contextlib.contextmanager
def module_calls(*names: str) -> Iterator[Dict[str, List[Tuple[Any, ...]]]]:
    """Records the arguments of every call of the named module functions of
    the default library, in a dictionary by name. Objects bind the module's
    functions when they are made, so make them inside the block."""
    library = _native.default()
    calls: Dict[str, List[Tuple[Any, ...]]] = {name: [] for name in names}
    real = {name: getattr(library, name) for name in names}

    def recording(name: str) -> Callable[..., int]:
        def call(*args: Any) -> int:
            calls[name].append(args)
            return int(real[name](*args))

        return call

    for name in names:
        setattr(library, name, recording(name))
    try:
        yield calls
    finally:
        for name in names:
            setattr(library, name, real[name])
