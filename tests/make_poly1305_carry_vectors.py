"""Builds Poly1305 and ChaCha20-Poly1305 inputs on which the AVX2 run's
return to radix 2^64 carries from limb 1 into limb 2: after the final carry
pass limb 1 is exactly 2^26 and limb 2 is odd, so or-ing the limbs instead of
adding them loses 2^52. Random inputs reach this about once in 2^49 runs.

The inputs are found with a model of the eight-lane run's limb arithmetic
(the integer the lanes sum to is congruent to the true accumulator, but which
of its representatives it is depends on the partial reductions): the last
block of the run is solved for, modulo p, so that the lanes' sum lands on a
chosen value; the model then confirms it. The tags come from OpenSSL, through
python3-cryptography, never from this model.

Usage: make_poly1305_carry_vectors.py OUT.json  (writes the vectors)
"""
import json
import random
import sys
from typing import Dict, List, Tuple

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.poly1305 import Poly1305

P = (1 << 130) - 5
M26 = (1 << 26) - 1
M64 = (1 << 64) - 1


def clamp(r: int) -> int:
    return r & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF


# The scalar step of the library, h = (h + m) r partly reduced, in radix 2^64.
def scalar_absorb(h: Tuple[int, int, int], r: int, m: int, hibit: int) -> Tuple[int, int, int]:
    r0, r1 = r & M64, r >> 64
    s1 = r1 + (r1 >> 2)
    t = h[0] + (m & M64)
    a0 = t & M64
    t = h[1] + (m >> 64) + (t >> 64)
    a1 = t & M64
    a2 = h[2] + (t >> 64) + hibit
    d0 = a0 * r0 + a1 * s1
    d1 = a0 * r1 + a1 * r0 + a2 * s1 + (d0 >> 64)
    top = a2 * r0 + (d1 >> 64)
    c = (top >> 2) + (top & ~3)
    t = (d0 & M64) + c
    h0 = t & M64
    t = (d1 & M64) + (t >> 64)
    return h0, t & M64, (top & 3) + (t >> 64)


def to_limbs26(h: Tuple[int, int, int]) -> List[int]:
    v = h[0] | h[1] << 64 | h[2] << 128
    return [(v >> (26 * i)) & M26 for i in range(4)] + [v >> 104]


def value(limbs: List[int]) -> int:
    return sum(x << (26 * i) for i, x in enumerate(limbs))


# The vector multiply with its two interleaved carry chains.
def multiply(h: List[int], r: List[int]) -> List[int]:
    s = [5 * x for x in r]
    d = [0] * 5
    for k in range(5):
        for i in range(5):
            j = k - i
            d[k] += h[i] * (r[j] if j >= 0 else s[j + 5])
    c0, c3 = d[0] >> 26, d[3] >> 26
    d[0] &= M26
    d[3] &= M26
    d[1] += c0
    d[4] += c3
    c1, c4 = d[1] >> 26, d[4] >> 26
    d[1] &= M26
    d[4] &= M26
    d[2] += c1
    d[0] += 5 * c4
    c2, c0 = d[2] >> 26, d[0] >> 26
    d[2] &= M26
    d[0] &= M26
    d[3] += c2
    d[1] += c0
    c3 = d[3] >> 26
    d[3] &= M26
    d[4] += c3
    return d


def block_limbs(m: int) -> List[int]:
    return [(m >> (26 * i)) & M26 for i in range(4)] + [(m >> 104) | 1 << 24]


def add(a: List[int], b: List[int]) -> List[int]:
    return [x + y for x, y in zip(a, b)]


# The lanes' sum that the eight-lane run hands back, as one integer.
def avx2_lane_sum(h: Tuple[int, int, int], r: int, blocks: List[int]) -> int:
    powers = []
    x = (r & M64, r >> 64, 0)
    for k in range(4):
        if k:
            x = scalar_absorb(x, r, 0, 0)
        powers.append(to_limbs26(x))
    r4 = powers[3]
    r8 = multiply(r4, r4)
    lanes = [block_limbs(m) for m in blocks[:8]]
    lanes[0] = add(lanes[0], to_limbs26(h))
    for p in range(1, len(blocks) // 8):
        lanes = [add(multiply(lanes[j], r8), block_limbs(blocks[8 * p + j])) for j in range(8)]
    total = [0] * 5
    for j in range(4):
        lane = multiply(add(multiply(lanes[j], r4), lanes[j + 4]), powers[3 - j])
        total = add(total, lane)
    return value(total)


def reaches_the_carry(t: int) -> bool:
    l = [(t >> (26 * i)) & M26 for i in range(4)] + [t >> 104]
    l[0] += 5 * (l[4] >> 26)
    return l[1] == M26 and l[0] >> 26 == 1 and l[2] & 1 == 1


def solve_last_block(h: Tuple[int, int, int], r: int, blocks: List[int],
                     rng: random.Random) -> List[int]:
    """blocks with its last block changed so that the lanes' sum reaches the
    carry; the last block is multiplied by r alone, so it moves the sum's
    residue by r per unit."""
    r_inverse = pow(r, P - 2, P)
    for _ in range(10000):
        t = avx2_lane_sum(h, r, blocks)
        k = t // P
        q = t >> 130
        if q == 0:
            blocks = blocks[:-1] + [rng.getrandbits(128)]
            continue
        # Bits 26 to 52 set, bits 0 to 25 at least 2^26 - 5q, the rest free.
        low = (1 << 26) - 5 * q + rng.randrange(5 * q)
        target = q << 130 | rng.getrandbits(77) << 53 | ((1 << 27) - 1) << 26 | low
        if target // P != k:
            continue
        delta = (target - t) * r_inverse % P
        last = (blocks[-1] + delta) % P
        if last >> 128:
            continue
        candidate = blocks[:-1] + [last]
        if reaches_the_carry(avx2_lane_sum(h, r, candidate)):
            return candidate
    raise RuntimeError("no input found")


def to_bytes(blocks: List[int]) -> bytes:
    return b"".join(m.to_bytes(16, "little") for m in blocks)


def poly1305_vector(rng: random.Random, n_blocks: int, tail: int) -> Dict[str, str]:
    key = rng.randbytes(32)
    r = clamp(int.from_bytes(key[:16], "little"))
    blocks = solve_last_block((0, 0, 0), r, [rng.getrandbits(128) for _ in range(n_blocks)], rng)
    msg = to_bytes(blocks) + rng.randbytes(tail)
    return {"key": key.hex(), "msg": msg.hex(), "tag": Poly1305.generate_tag(key, msg).hex()}


def chacha20_block0(key: bytes, nonce: bytes) -> bytes:
    encryptor = Cipher(algorithms.ChaCha20(key, bytes(4) + nonce), mode=None).encryptor()
    return encryptor.update(bytes(64))


# ChaCha20-Poly1305 with the carry in the AAD's run (the message empty), or in
# the ciphertext's first 4 KiB run after a 12-byte AAD.
def aead_vector(rng: random.Random, in_ciphertext: bool) -> Dict[str, str]:
    key, nonce = rng.randbytes(32), rng.randbytes(12)
    poly_key = chacha20_block0(key, nonce)
    r = clamp(int.from_bytes(poly_key[:16], "little"))
    if not in_ciphertext:
        blocks = solve_last_block((0, 0, 0), r, [rng.getrandbits(128) for _ in range(32)], rng)
        aad, plaintext = to_bytes(blocks), b""
    else:
        aad = rng.randbytes(12)
        h = scalar_absorb((0, 0, 0), r, int.from_bytes(aad + bytes(4), "little"), 1)
        blocks = solve_last_block(h, r, [rng.getrandbits(128) for _ in range(256)], rng)
        encryptor = Cipher(algorithms.ChaCha20(key, (1).to_bytes(4, "little") + nonce),
                           mode=None).encryptor()
        ciphertext = to_bytes(blocks)
        plaintext = bytes(a ^ b for a, b in zip(ciphertext, encryptor.update(bytes(4096))))
    sealed = ChaCha20Poly1305(key).encrypt(nonce, plaintext, aad)
    return {"key": key.hex(), "nonce": nonce.hex(), "aad": aad.hex(),
            "plaintext": plaintext.hex(), "ciphertext_and_tag": sealed.hex()}


def main() -> None:
    rng = random.Random(20270102)
    out = {
        "about": "Inputs on which the AVX2 Poly1305 run's radix conversion carries from limb 1 "
                 "(exactly 2^26) into an odd limb 2; built by make_poly1305_carry_vectors.py, "
                 "tags by OpenSSL.",
        "poly1305": [poly1305_vector(rng, n, tail)
                     for n, tail in [(32, 0)] * 8 + [(64, 0)] * 4 + [(40, 7)] * 4],
        "aead_ietf": [aead_vector(rng, False) for _ in range(20)]
                     + [aead_vector(rng, True) for _ in range(8)],
    }
    with open(sys.argv[1], "w", encoding="utf-8") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
