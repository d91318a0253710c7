"""Turns the AEAD vector file into a C++ table that the tests include."""
import json
import sys

src, dst = sys.argv[1], sys.argv[2]
with open(src, encoding="utf-8") as f:
    vectors = json.load(f)


def q(s: str) -> str:
    return '"' + s + '"'


lines = ["// Generated from aead.json; do not edit.", "#pragma once", "",
         '#include "aead_vector_types.h"', ""]
lines.append("inline constexpr Poly1305Vector poly1305_vectors[] = {")
for v in vectors["poly1305"]:
    lines.append("    {%s, %s, %s, %s}," % (q(v["name"]), q(v["key"]), q(v["msg"]), q(v["tag"])))
lines.append("};")
for table, name in (("aead_ietf", "aead_ietf_vectors"), ("aead_xchacha", "aead_xchacha_vectors")):
    lines.append("inline constexpr AeadVector %s[] = {" % name)
    for v in vectors[table]:
        lines.append("    {%s, %s, %s, %s, %s, %s}," % (
            q(v["name"]), q(v["key"]), q(v["nonce"]), q(v["aad"]), q(v["plaintext"]),
            q(v["ciphertext_and_tag"])))
    lines.append("};")

with open(dst, "w", encoding="utf-8") as f:
    f.write("\n".join(lines) + "\n")
