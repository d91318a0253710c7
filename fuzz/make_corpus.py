"""Writes the seed corpus in fuzz/corpus/: one small input per situation
worth starting from, in the byte formats that the fuzz targets decode."""
import json
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = bytes(range(32))
NONCE = bytes(range(0x40, 0x50))


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


# fuzz_session.cpp: key, nonce-length selector, 16 nonce bytes, then ops.
NONCE8, NONCE12, NONCE16, NONCE4 = 0, 1, 2, 200  # 200 % 14 selects length 4


def session(nonce_sel, *ops):
    return KEY + bytes([nonce_sel]) + NONCE + b"".join(ops)


def encrypt(length, in_place=False, in_shift=0, out_shift=0, seed=7):
    # Length mode 4: the two length bytes are taken as they are.
    return bytes([2 if in_place else 0, 4]) + struct.pack("<H", length) + bytes(
        [in_shift, out_shift, seed])


def whole_blocks(blocks, in_place=False, in_shift=0, out_shift=0):
    return bytes([2 if in_place else 0, 2]) + struct.pack("<H", blocks) + bytes(
        [in_shift, out_shift, 1])


def edge(kind, value=0):
    # fuzz_u32_near_edges: 0 raw, 1 small, 2 max - small, 3 zero.
    if kind == "raw":
        return bytes([0]) + u32(value)
    if kind == "small":
        return bytes([1, value])
    if kind == "top":
        return bytes([2, value])
    return bytes([3])


def seek(high, low, offset):
    return bytes([4]) + high + low + bytes([offset])  # offset below 200: taken mod 64


ZERO = bytes([6])
NULLS = bytes([7, 1, 4])

SESSIONS = {
    "rfc-stream-in-pieces": session(NONCE12, encrypt(300), encrypt(1, True, 3), encrypt(63, False,
                                    1, 5), ZERO, encrypt(64), encrypt(65, True)),
    "rfc-end-mid-block": session(NONCE12, seek(edge("zero"), edge("top", 2), 50), encrypt(200),
                                 encrypt(1), ZERO, seek(edge("zero"), edge("small", 5), 0),
                                 encrypt(100)),
    "rfc-seek-last-block": session(NONCE12, seek(edge("zero"), edge("top", 0), 9), encrypt(10),
                                   ZERO, seek(edge("zero"), edge("top", 1), 0), encrypt(64),
                                   encrypt(1)),
    "rfc-high-word-refused": session(NONCE12, seek(edge("small", 1), edge("small", 3), 0),
                                     bytes([4]) + edge("zero") + edge("zero") + bytes([210, 0]),
                                     encrypt(5)),
    "8-byte-carry-into-high-word": session(NONCE8, seek(edge("zero"), edge("top", 1), 3),
                                           whole_blocks(64), encrypt(130, True, 1)),
    "8-byte-end": session(NONCE8, seek(edge("top", 0), edge("top", 3), 0), whole_blocks(8),
                          encrypt(1), seek(edge("top", 0), edge("top", 0), 0), encrypt(1)),
    "batches-at-odd-addresses": session(NONCE8, whole_blocks(4, False, 1, 3),
                                        whole_blocks(8, True, 5), encrypt(1, False, 7, 2),
                                        whole_blocks(12, False, 3, 9), encrypt(2049, True, 11)),
    "16-byte-nonce-context": session(NONCE16, encrypt(10), seek(edge("zero"), edge("zero"), 0),
                                     ZERO, NULLS),
    "invalid-nonce-length": session(NONCE4),
    "null-pointers": session(NONCE12, NULLS, encrypt(3), NULLS),
}

# fuzz_arguments.cpp: a sequence of calls, each led by a selector.
INIT, HCHACHA, REFUSALS = 0, 1, 2


def length_near(i):  # 0, 8, 12, 16, 31, 32, 33, 24
    return bytes([0, i])


def length_truncating(i, high):
    return bytes([2, i]) + u32(high)


def init(nulls, key_len, nonce_len, key_bytes=32, nonce_bytes=12, shift=0):
    return bytes([INIT, nulls]) + key_len + nonce_len + bytes([shift]) + KEY[:key_bytes] + bytes(
        [shift]) + NONCE[:nonce_bytes]


ARGUMENTS = {
    "init-valid-lengths": init(0, length_near(5), length_near(1), 32, 8, 1) + init(
        0, length_near(5), length_near(2), 32, 12, 3) + init(0, length_near(5), length_near(3),
                                                             32, 16),
    "init-64-bit-lengths": init(0, length_truncating(5, 0), length_near(2), 0, 12) + init(
        0, length_near(5), length_truncating(1, 0), 32, 0) + init(0, bytes([3, 0]),
                                                                  bytes([1]) + u64(12), 0, 12),
    "init-null-pointers": init(1, length_near(5), length_near(2)) + init(2, length_near(5),
                                                                         length_near(2)) + init(
        6, length_near(4), length_near(2), 0),
    "hchacha20-aliasing": b"".join(
        bytes([HCHACHA, 0, alias, 1]) + KEY + bytes([3]) + NONCE * (2 if alias == 2 else 1) +
        bytes([0]) + bytes(32) for alias in range(3)),
    "hchacha20-null-pointers": b"".join(
        bytes([HCHACHA, nulls, 0, 0]) + KEY + bytes([0]) + NONCE + bytes([0]) + bytes(32)
        for nulls in (1, 2, 4, 7)),
    "refusals": bytes([REFUSALS, 1, 3, 0]) + bytes(12) + bytes([REFUSALS, 3, 1]) + u64(
        2**64 - 1) + bytes(12) + bytes([REFUSALS, 0, 4, 5]) + bytes(12),
}


# fuzz_aead_open.cpp: flags (1 extended nonce, 2 in place, 4 seal then tamper),
# key, nonce, AAD length and AAD, message length (2 bytes, big-endian), the
# message or ciphertext, the tag, then (tampering) changes of 4 bytes each:
# part (0 ciphertext, 1 tag, 2 AAD, 3 nonce), XOR mask, position (big-endian).
def aead(flags, nonce_len, aad, body, tag=bytes(16), changes=b""):
    return (bytes([flags]) + KEY + bytes(range(0x60, 0x60 + nonce_len)) + bytes([len(aad)]) +
            aad + struct.pack(">H", len(body)) + body + tag + changes)


def change(part, mask, at):
    return bytes([part, mask]) + struct.pack(">H", at)


def published(name):
    # A published vector as raw input: its key, nonce, AAD and sealed bytes.
    with open(os.path.join(HERE, "..", "tests", "vectors", "aead.json"), encoding="utf-8") as f:
        vectors = json.load(f)
    table = "aead_xchacha" if name.startswith("xchacha") else "aead_ietf"
    v = next(v for v in vectors[table] if v["name"] == name)
    key, nonce, aad = (bytes.fromhex(v[k]) for k in ("key", "nonce", "aad"))
    sealed = bytes.fromhex(v["ciphertext_and_tag"])
    flags = 1 if len(nonce) == 24 else 0
    return (bytes([flags]) + key + nonce + bytes([len(aad)]) + aad +
            struct.pack(">H", len(sealed) - 16) + sealed)


AEAD_OPEN = {
    "raw-forgery": aead(0, 12, b"header", b"not a ciphertext, and the tag is zero"),
    "raw-forgery-xchacha-in-place": aead(3, 24, b"", bytes(100)),
    "rfc8439-2.8.2": published("rfc8439-2.8.2"),
    "xchacha-draft-A.3.1": published("xchacha-draft-A.3.1"),
    "sealed-untouched": aead(4, 12, b"aad", bytes(range(200))),
    "sealed-untouched-xchacha-in-place": aead(7, 24, b"", bytes(64)),
    "sealed-ciphertext-bit": aead(4, 12, b"aad", bytes(70), changes=change(0, 1, 69)),
    "sealed-tag-bit": aead(5, 24, b"", bytes(17), changes=change(1, 0x80, 15)),
    "sealed-aad-bit": aead(6, 12, b"associated", bytes(33), changes=change(2, 4, 3)),
    "sealed-nonce-bit": aead(5, 24, b"a", bytes(1), changes=change(3, 2, 20)),
    "sealed-flipped-back": aead(4, 12, b"", bytes(16), changes=change(0, 9, 0) + change(0, 9, 0)),
}


# fuzz_secretstream_pull.cpp: flags (1 push and edit), key, header, then
# either (edited) a message count, each message's length (2 bytes,
# big-endian), bytes, ad length and ad, and tag, then edits (op, i, j, and a
# 2-byte position or a 1-byte one: op % 5 is 0 flip a message bit, 1 flip
# an ad bit, 2 drop, 3 repeat, 4 swap; op >> 5 the bit); or (raw) messages
# as length, bytes, ad length and ad.
HEADER = bytes(range(0x70, 0x70 + 24))


def stream(*messages, edits=b""):
    return bytes([1]) + KEY + HEADER + bytes([len(messages)]) + b"".join(
        struct.pack(">H", len(m)) + m + bytes([len(ad)]) + ad + bytes([tag])
        for m, ad, tag in messages) + edits


def raw_stream(key, header, messages):
    return bytes([0]) + key + header + b"".join(
        struct.pack(">H", len(m)) + m + bytes([len(ad)]) + ad for m, ad in messages)


def libsodium_stream():
    # The stream libsodium pushed that tests/secretstream_vector.h holds.
    with open(os.path.join(HERE, "..", "tests", "secretstream_vector.h"), encoding="utf-8") as f:
        text = f.read()
    strings = re.findall(r'"([0-9a-f]*)"', "".join(re.split(r'"\s+"', text)))
    key, header, rest = bytes.fromhex(strings[0]), bytes.fromhex(strings[1]), strings[2:]
    return raw_stream(key, header, [(bytes.fromhex(rest[i + 2]), bytes.fromhex(rest[i + 1]))
                                    for i in range(0, len(rest), 3)])


THREE = ((bytes(100), b"ad", 0), (b"", b"", 2), (bytes(range(40)), b"", 3))
SECRETSTREAM_PULL = {
    "libsodium-stream": libsodium_stream(),
    # A forged empty message (17 zero bytes), pulled with out NULL, then a
    # forgery with ad: the libFuzzer crash input once left at the
    # repository's root. It fails under UBSan where pull's MAC tail copies,
    # or its refusal wipes, zero bytes at that NULL: a regression input.
    "regression-forged-empty-message-null-out": raw_stream(KEY, HEADER, [(bytes(17), b""),
                                                                         (bytes(40), b"x")]),
    "pushed-untouched": stream(*THREE),
    "pushed-bit": stream(*THREE, edits=bytes([0x20, 0, 0, 0, 5])),
    "pushed-ad-bit": stream(*THREE, edits=bytes([0x41, 0, 0, 1])),
    "pushed-dropped": stream(*THREE, edits=bytes([2, 1, 0])),
    "pushed-repeated": stream(*THREE, edits=bytes([3, 1, 1])),
    "pushed-swapped": stream(*THREE, edits=bytes([4, 0, 2])),
}


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("fuzz_session", SESSIONS)
write("fuzz_arguments", ARGUMENTS)
write("fuzz_aead_open", AEAD_OPEN)
write("fuzz_secretstream_pull", SECRETSTREAM_PULL)
