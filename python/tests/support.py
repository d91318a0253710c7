"""What the package tests share: the vector file and small helpers."""
from __future__ import annotations

import json
import os
from typing import Any, Dict, List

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
