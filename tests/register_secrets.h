// The register scan's parts that the tests of the exports and of the CPython
// extension's calls share: the registers of a dump by name, and the words
// that must not be found in any of them (RegisterSecrets), rendered from
// reference_chacha20.h without the library's code.
#pragma once

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "processor_features.h"
#include "reference_chacha20.h"
#include "register_dump.h"

// How much of each vector register the processor has: AVX-512F's zmm0-31,
// AVX2's ymm0-15 (an AVX processor without AVX2 is searched as xmm only),
// else xmm0-15; AArch64's q0-31.
inline uint64_t vector_bytes() {
    const unsigned features = processor_features();
    if (features & feature_avx512f) return 64;
    if (features & feature_avx2) return 32;
    return 16;
}

inline std::string gpr_name(int i) {
#if defined(__aarch64__)
    return "x" + std::to_string(i);
#elif defined(__s390x__)
    return "r" + std::to_string(i);
#else
    return register_dump_gpr_names[i];
#endif
}

// f(name, bytes, size) for each vector register the dump holds, as wide as
// the processor has it (s390x: f0-f15, 8 bytes each).
template <typename F> void for_each_vector(const register_dump &dump, F f) {
#if defined(__aarch64__)
    for (int i = 0; i < 32; ++i) f("v" + std::to_string(i), dump.vector[i], size_t(16));
#elif defined(__s390x__)
    for (int i = 0; i < 16; ++i) f("f" + std::to_string(i), dump.vector[i], size_t(8));
#else
    const size_t width = vector_bytes();
    const char *kind = width == 64 ? "zmm" : width == 32 ? "ymm" : "xmm";
    for (int i = 0; i < (width == 64 ? 32 : 16); ++i)
        f(kind + std::to_string(i), dump.vector[i], width);
#endif
}

// The words a call must not leave in any register, each with a name.
class RegisterSecrets {
  public:
    // Words below 2^16 are left out: counts, lengths and small constants
    // equal them by chance.
    void add_word(uint32_t word, std::string name) {
        if (word >= 0x10000) words_.emplace(word, std::move(name));
    }
    // Bytes as the library loads them (little-endian words) and as they lie.
    void add(const std::string &name, const Bytes &bytes) {
        for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            uint32_t word;
            std::memcpy(&word, bytes.data() + i, 4);
            add_word(word, name + ", bytes " + std::to_string(i) + "..");
            add_word(reference::le32(bytes.data() + i), name + ", word " + std::to_string(i / 4));
        }
    }
    void add_key(const Bytes &key, const std::string &label = "") {
        for (size_t i = 0; i < 8; ++i)
            add_word(reference::le32(key.data() + 4 * i), label + "key word " + std::to_string(i));
    }
    void add_blocks(const Bytes &key, const Bytes &nonce, uint64_t first, size_t count,
                    const std::string &label = "") {
        add_key(key, label);
        const uint64_t mask = nonce.size() == 12 ? 0xffffffff : ~uint64_t(0);
        for (uint64_t b = first; b < first + count; ++b) {
            const auto in = reference::input_block(key, nonce, b & mask);
            const auto perm = reference::permuted(in), sums = reference::keystream_words(in);
            const std::string block = " of block " + std::to_string(b & mask);
            for (size_t j = 0; j < 16; ++j) {
                add_word(perm[j], label + "permuted word " + std::to_string(j) + block);
                add_word(sums[j], label + "keystream word " + std::to_string(j) + block);
            }
        }
    }
    // HChaCha20 of key and input: the key, and the permuted words that are
    // not the subkey (4 .. 11). The subkey's are added when the caller did
    // not ask for them.
    Bytes add_hchacha20(const Bytes &key, const Bytes &input, bool subkey_is_secret) {
        add_key(key, "HChaCha20's ");
        const auto perm = reference::permuted(reference::input_block(key, input, 0));
        for (size_t j = 4; j < 12; ++j)
            add_word(perm[j], "HChaCha20's permuted word " + std::to_string(j));
        const Bytes all = reference::serialised(perm);
        Bytes subkey(all.begin(), all.begin() + 16);
        subkey.insert(subkey.end(), all.begin() + 48, all.end());
        if (subkey_is_secret) add("XChaCha20 subkey", subkey);
        return subkey;
    }

    // Every place in the dump where 4 bytes in a row equal a secret word.
    std::vector<std::string> find(const register_dump &dump) const {
        std::vector<std::string> found;
        const auto search = [&](const std::string &name, const uint8_t *bytes, size_t size) {
            for (size_t at = 0; at + 4 <= size; ++at) {
                uint32_t word;
                std::memcpy(&word, bytes + at, 4);
                const auto it = words_.find(word);
                if (it != words_.end())
                    found.push_back(name + " bytes " + std::to_string(at) + "..: " + it->second);
            }
        };
        for (int i = 0; i < register_dump_gprs; ++i)
            search(gpr_name(i), reinterpret_cast<const uint8_t *>(&dump.gpr[i]), 8);
        for_each_vector(dump, search);
        return found;
    }

  private:
    std::unordered_map<uint32_t, std::string> words_;
};
