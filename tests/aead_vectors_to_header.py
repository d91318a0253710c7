"""Turns an AEAD vector file into C++ tables that the tests include.

Usage: aead_vectors_to_header.py SRC.json DST.inc [PREFIX]; each table the
file has becomes PREFIX + its name + "_vectors"."""
import json
import sys

src, dst = sys.argv[1], sys.argv[2]
prefix = sys.argv[3] if len(sys.argv) > 3 else ""
with open(src, encoding="utf-8") as f:
    vectors = json.load(f)


def q(s: str) -> str:
    return '"' + s + '"'


lines = ["// Generated from %s; do not edit." % src.replace("\\", "/").split("/")[-1],
         "#pragma once", "", '#include "aead_vector_types.h"', ""]
if "poly1305" in vectors:
    lines.append("inline constexpr Poly1305Vector %spoly1305_vectors[] = {" % prefix)
    for i, v in enumerate(vectors["poly1305"]):
        lines.append("    {%s, %s, %s, %s}," % (q(v.get("name", "#%d" % i)), q(v["key"]),
                                               q(v["msg"]), q(v["tag"])))
    lines.append("};")
for table in ("aead_ietf", "aead_xchacha"):
    if table not in vectors:
        continue
    lines.append("inline constexpr AeadVector %s%s_vectors[] = {" % (prefix, table))
    for i, v in enumerate(vectors[table]):
        lines.append("    {%s, %s, %s, %s, %s, %s}," % (
            q(v.get("name", "#%d" % i)), q(v["key"]), q(v["nonce"]), q(v["aad"]),
            q(v["plaintext"]), q(v["ciphertext_and_tag"])))
    lines.append("};")

with open(dst, "w", encoding="utf-8") as f:
    f.write("\n".join(lines) + "\n")
