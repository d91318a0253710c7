"""The replay table: fixed sessions of seeks and split encrypt calls, with the
bytes and statuses each call must give.

    replay_table.py write replay.json       computes the table with OpenSSL
                                            (python3-cryptography); run by hand
    replay_table.py header replay.json out.inc   the C++ table the tests include

The table is checked in, so a cross build (qemu) compares against keystream
that OpenSSL computed on a native machine; the native suite also recomputes
every entry with libcrypto. Only writing needs python3-cryptography.
"""
import json
import sys
from typing import Any, Dict, List, Tuple

TWO32 = 1 << 32
MAX64 = (1 << 64) - 1

# Steps: ("seek", block_high, block_low, offset) or ("encrypt", length).
Step = Tuple[Any, ...]

SESSIONS: List[Tuple[str, str, str, List[Step]]] = [
    ("12-byte nonce: split calls, seeks, exhaustion twice, refused seeks",
     "c0" + "".join("%02x" % (i * 7 % 256) for i in range(1, 32)),
     "000000090000004a00000000",
     [("encrypt", n) for n in (1, 63, 64, 65, 0, 127, 128, 129, 255, 256, 257, 300, 511,
                               512, 513, 1000, 1100)]
     + [("seek", 0, 7, 13), ("encrypt", 300),
        ("seek", 0, TWO32 - 3, 50), ("encrypt", 200), ("encrypt", 1), ("encrypt", 0),
        ("seek", 0, TWO32 - 20, 0), ("encrypt", 1100), ("encrypt", 200),
        ("seek", 0, 5, 0), ("encrypt", 700),
        ("seek", 1, 0, 0), ("seek", 0, 0, 64), ("encrypt", 10),
        ("seek", 0, TWO32 - 1, 9), ("encrypt", 64),
        ("seek", 0, TWO32 - 2, 0), ("encrypt", 64), ("encrypt", 1)]),
    ("8-byte nonce: the carry into word 13, the end of the 64-bit counter",
     "".join("%02x" % (255 - i * 3 % 256) for i in range(32)),
     "0102030405060708",
     [("encrypt", 100), ("seek", 0, TWO32 - 6, 17), ("encrypt", 1000), ("encrypt", 333),
      ("seek", 0xFFFFFFFF, 0xFFFFFFFF - 12, 3), ("encrypt", 1100), ("encrypt", 5),
      ("seek", 0xFFFFFFFF, 0xFFFFFFFF, 0), ("encrypt", 5),
      ("seek", 0x12345678, 0x9ABCDEF0, 63), ("encrypt", 130), ("encrypt", 640),
      ("seek", 1, TWO32 - 2, 0), ("encrypt", 129), ("encrypt", 64 * 9 + 1)]),
]


def input_bytes(step: int, length: int) -> bytes:
    """The input of step `step`: a pattern the C++ test builds the same way."""
    return bytes((step * 29 + i * 7 + 1) & 0xFF for i in range(length))


def openssl_xor(key: bytes, nonce: bytes, block: int, offset: int, data: bytes) -> bytes:
    """EVP_chacha20 with a 16-byte IV: the counter little-endian, then the nonce."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

    iv = block.to_bytes(16 - len(nonce), "little") + nonce
    encryptor = Cipher(algorithms.ChaCha20(key, iv), mode=None).encryptor()
    encryptor.update(bytes(offset))
    return encryptor.update(data)


def replay(key: bytes, nonce: bytes, steps: List[Step]) -> List[Dict[str, Any]]:
    """Statuses and output of each step, from where the stream stands: the last
    block of the counter is never applied, a call that needs it writes what
    comes before and returns 10, and later calls with data return 10 until a
    seek succeeds."""
    last = TWO32 - 1 if len(nonce) == 12 else MAX64
    position, exhausted = 0, False  # position: byte index in the stream
    out: List[Dict[str, Any]] = []
    for index, step in enumerate(steps):
        if step[0] == "seek":
            _, high, low, offset = step
            entry = {"seek": [high, low, offset]}
            if offset >= 64 or (len(nonce) == 12 and high != 0):
                entry["status"] = 11
            elif (high << 32 | low) == last:
                entry["status"], exhausted = 10, True
            else:
                entry["status"], exhausted = 0, False
                position = (high << 32 | low) * 64 + offset
            out.append(entry)
            continue
        length = step[1]
        room = 0 if exhausted else last * 64 - position
        written = min(length, room)
        data = input_bytes(index, written)
        block, offset = divmod(position, 64)
        out.append({"encrypt": length, "block": block, "offset": offset,
                    "status": 10 if length > room else 0,
                    "out": openssl_xor(key, nonce, block, offset, data).hex()})
        position += written
        exhausted = exhausted or length > room
    return out


def write(path: str) -> None:
    sessions = [{"name": name, "key": key, "nonce": nonce,
                 "steps": replay(bytes.fromhex(key), bytes.fromhex(nonce), steps)}
                for name, key, nonce, steps in SESSIONS]
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"sessions": sessions}, f, indent=1)
        f.write("\n")


def header(src: str, dst: str) -> None:
    with open(src, encoding="utf-8") as f:
        sessions = json.load(f)["sessions"]
    lines = ["// Generated from replay.json; do not edit.", "#pragma once", "",
             '#include "vector_types.h"', ""]
    for n, s in enumerate(sessions):
        lines.append("inline constexpr ReplayStep replay_steps_%d[] = {" % n)
        for step in s["steps"]:
            if "seek" in step:
                high, low, offset = step["seek"]
                lines.append("    {true, %du, %du, %du, 0, 0, %d, \"\"}," % (
                    high, low, offset, step["status"]))
            else:
                lines.append("    {false, 0, 0, %du, %d, %dull, %d, \"%s\"}," % (
                    step["offset"], step["encrypt"], step["block"], step["status"],
                    step["out"]))
        lines.append("};")
    lines.append("inline constexpr ReplaySession replay_sessions[] = {")
    for n, s in enumerate(sessions):
        lines.append("    {\"%s\", \"%s\", \"%s\", replay_steps_%d, %d}," % (
            s["name"], s["key"], s["nonce"], n, len(s["steps"])))
    lines.append("};")
    with open(dst, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def main() -> None:
    if sys.argv[1:2] == ["write"] and len(sys.argv) == 3:
        write(sys.argv[2])
    elif sys.argv[1:2] == ["header"] and len(sys.argv) == 4:
        header(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
