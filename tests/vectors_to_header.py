"""Turns the vector file into a C++ table that the tests include."""
import json
import sys

src, dst = sys.argv[1], sys.argv[2]
with open(src, encoding="utf-8") as f:
    vectors = json.load(f)

lines = ["// Generated from chacha20.json; do not edit.", "#pragma once", "",
         '#include "vector_types.h"', ""]


def q(s):
    return '"' + s + '"'


lines.append("inline constexpr BlockVector block_vectors[] = {")
for v in vectors["block"]:
    words = v.get("input_words")
    rounds = v.get("after_rounds")
    lines.append("    {%s, %s, %s, %dull, %s, %s, %s}," % (
        q(v["name"]), q(v["key"]), q(v["nonce"]), v["counter"], q(v["keystream"]),
        q("".join(words)) if words else '""', q("".join(rounds)) if rounds else '""'))
lines.append("};")

for table, name in (("encrypt_ietf", "ietf_vectors"),
                    ("encrypt_64bit_nonce", "nonce64_vectors"),
                    ("xchacha20", "xchacha20_vectors")):
    lines.append("inline constexpr StreamVector %s[] = {" % name)
    for v in vectors[table]:
        lines.append("    {%s, %s, %s, %dull, %s, %s}," % (
            q(v["name"]), q(v["key"]), q(v["nonce"]), v["counter"], q(v["plaintext"]),
            q(v["ciphertext"])))
    lines.append("};")

lines.append("inline constexpr HChaChaVector hchacha20_vectors[] = {")
for v in vectors["hchacha20"]:
    lines.append("    {%s, %s, %s, %s}," % (q(v["name"]), q(v["key"]), q(v["input"]),
                                         q(v["subkey"])))
lines.append("};")

with open(dst, "w", encoding="utf-8") as f:
    f.write("\n".join(lines) + "\n")
