"""What the package tests share: the vector file and small helpers."""
from __future__ import annotations

import json
import os
from typing import Any, Dict, List

_VECTOR_FOLDER = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "vectors"
)


def vectors(variable: str = "CHACHA20_VECTORS",
            name: str = "chacha20.json") -> Dict[str, List[Dict[str, Any]]]:
    path = os.environ.get(variable, os.path.join(_VECTOR_FOLDER, name))
    with open(path, encoding="utf-8") as f:
        data: Dict[str, List[Dict[str, Any]]] = json.load(f)
    return data


def aead_vectors() -> Dict[str, List[Dict[str, Any]]]:
    return vectors("CHACHA20_AEAD_VECTORS", "aead.json")


KEY = bytes(range(32))
NONCE8 = bytes(range(100, 108))
NONCE12 = bytes(range(200, 212))
NONCE24 = bytes(range(50, 74))
