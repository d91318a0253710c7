// The CPython extension's calls leave no secret behind and do not branch on
// one, as the exports they make: each call is made as the interpreter makes
// it (embedded_extension.h), through the register trampoline, whose dump is
// searched for the call's secrets (register_secrets.h), and on a stack this
// test owns, which is searched likewise (stack_scan.h), both rendered
// without the library's code; and under valgrind (preset memcheck) with the
// key and the data marked undefined, so that memcheck reports any branch or
// address that depends on them in the extension's code, the exports' or the
// interpreter's steps between. The lengths reach the calls that release the
// GIL (64 KiB and more) too.
#include <valgrind/memcheck.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "embedded_extension.h"
#include "poly1305_secrets.h"
#include "reference_chacha20.h"
#include "register_dump.h"
#include "register_secrets.h"
#include "secretstream_secrets.h"
#include "stack_scan.h"
#include "test_support.h"

namespace {

using embedded::Ref;
using namespace stack_scan;

constexpr size_t lengths[] = {100, 3000, 70000};

// A case's secrets, rendered once and given to either scan's collection.
class Rendered {
  public:
    void add(std::string name, Bytes bytes) {
        strings_.emplace_back(std::move(name), std::move(bytes));
    }
    void add_word(uint32_t word, std::string name) { words_.emplace_back(word, std::move(name)); }
    void add_blocks(const Bytes &key, const Bytes &nonce, uint64_t first, size_t count,
                    const std::string &label = "") {
        blocks_.push_back({key, nonce, first, count, label});
    }
    template <class Collection> void into(Collection &secrets) const {
        for (const auto &[name, bytes] : strings_) secrets.add(name, bytes);
        for (const auto &[word, name] : words_) secrets.add_word(word, name);
        for (const auto &b : blocks_) secrets.add_blocks(b.key, b.nonce, b.first, b.count, b.label);
    }

  private:
    struct Blocks {
        Bytes key, nonce;
        uint64_t first;
        size_t count;
        std::string label;
    };
    std::vector<std::pair<std::string, Bytes>> strings_;
    std::vector<std::pair<uint32_t, std::string>> words_;
    std::vector<Blocks> blocks_;
};

// What a case's Python code is given: key, the data, 13 bytes of AAD, and
// nonces and a header of each length (their bytes fixed).
struct Inputs {
    Bytes data, aad = Bytes(13, 0x61), nonce8 = Bytes(8, 8), nonce12 = Bytes(12, 12),
                nonce16 = Bytes(16, 16), nonce24 = Bytes(24, 24), header = Bytes(24, 0x68);
};

// One call of the extension's, made from C as the interpreter makes it
// (vectorcall of the bound method): `setup`, Python code run first, may use
// ext, key, data, aad, nonce8 .. nonce24, header and out (a bytearray of
// len(data) + 40); then `call` names the callable (an expression) and its
// arguments (names of the namespace). `secrets` renders what it must not
// leave. `opens`: the call checks a tag, whose verdict the extension
// branches on, public by design, so the constant-time check leaves it out
// (test_aead_constant_time.cpp checks open up to its verdict).
struct Case {
    const char *name;
    const char *setup;
    const char *callable;
    std::vector<const char *> arguments;
    std::function<void(Rendered &, const Bytes &key, const Inputs &)> secrets;
    bool opens = false;
};

// The subkey of key and 16 bytes, with HChaCha20's blocks.
Bytes add_hchacha20(Rendered &secrets, const Bytes &key, const Bytes &input) {
    secrets.add_blocks(key, input, 0, 1, "HChaCha20's ");
    const Bytes all =
        reference::serialised(reference::permuted(reference::input_block(key, input, 0)));
    Bytes subkey(all.begin(), all.begin() + 16);
    subkey.insert(subkey.end(), all.begin() + 48, all.end());
    secrets.add("subkey", subkey);
    return subkey;
}

// A ChaCha20-Poly1305 message under key and a 12-byte nonce: its blocks
// and the MAC's secrets; returns the tag.
Bytes add_aead(Rendered &secrets, const Bytes &key, const Bytes &nonce, const Inputs &in) {
    secrets.add_blocks(key, nonce, 0, (in.data.size() + 63) / 64 + 2);
    const Bytes otk = reference::keystream(key, nonce, 0, 0, 32);
    Bytes ct = reference::keystream(key, nonce, 1, 0, in.data.size());
    for (size_t i = 0; i < ct.size(); ++i) ct[i] ^= in.data[i];
    return poly1305_secrets::add_poly1305(secrets, otk, in.aad, ct);
}

// The same with XChaCha20-Poly1305's 24-byte nonce: the subkey's too.
Bytes add_xaead(Rendered &secrets, const Bytes &key, const Inputs &in) {
    const Bytes subkey =
        add_hchacha20(secrets, key, Bytes(in.nonce24.begin(), in.nonce24.begin() + 16));
    Bytes nonce(4, 0);
    nonce.insert(nonce.end(), in.nonce24.begin() + 16, in.nonce24.end());
    return add_aead(secrets, subkey, nonce, in);
}

// The first message of a stream under key and the header: what it pushes.
Bytes add_stream_message(Rendered &secrets, const Bytes &key, const Inputs &in) {
    namespace ss = secretstream_secrets;
    const Bytes k = ss::add_stream_key(secrets, key, in.header);
    return ss::add_message(secrets, k, ss::first_nonce(in.header), in.data, in.aad, 0);
}

void add_expected_tag(Rendered &secrets, const Bytes &tag) {
    for (size_t i = 0; i < 16; i += 4)
        secrets.add_word(reference::le32(tag.data() + i),
                         "expected tag word " + std::to_string(i / 4));
}

void chacha20_blocks(Rendered &s, const Bytes &key, const Inputs &in) {
    s.add_blocks(key, in.nonce12, 0, in.data.size() / 64 + 3);
}
void xchacha20_blocks(Rendered &s, const Bytes &key, const Inputs &in) {
    const Bytes subkey = add_hchacha20(s, key, Bytes(in.nonce24.begin(), in.nonce24.begin() + 16));
    s.add_blocks(subkey, Bytes(in.nonce24.begin() + 16, in.nonce24.end()), 0,
                 in.data.size() / 64 + 2);
}
void aead_message(Rendered &s, const Bytes &key, const Inputs &in) {
    add_aead(s, key, in.nonce12, in);
}
void aead_opened(Rendered &s, const Bytes &key, const Inputs &in) {
    add_expected_tag(s, add_aead(s, key, in.nonce12, in));
}
void aead_forged(Rendered &s, const Bytes &key, const Inputs &in) {
    Inputs forged = in;
    forged.aad.push_back('!');
    add_expected_tag(s, add_aead(s, key, in.nonce12, forged));
}
void stream_message(Rendered &s, const Bytes &key, const Inputs &in) {
    add_stream_message(s, key, in);
}

const char *const chacha20 = "c = ext.chacha20(key, nonce12, 1)\n";
const char *const aead = "a = ext.chacha20poly1305(key, 'ChaCha20Poly1305')\n"
                         "sealed = a.encrypt(nonce12, data, aad)\n"
                         "forged_aad = aad + b'!'\n";
const char *const xaead = "x = ext.xchacha20poly1305(key, 'XChaCha20Poly1305')\n"
                          "sealed = x.seal(nonce24, data, aad)\n";
const char *const stream = "p = ext.secretstream_push(key, header)\n"
                           "q = ext.secretstream_pull(key, header)\n"
                           "message = ext.secretstream_push(key, header).push(data, 0, aad)\n"
                           "tag = 0\n";

const Case cases[] = {
    {"chacha20()", "counter = 1\n", "ext.chacha20", {"key", "nonce12", "counter"}, chacha20_blocks},
    {"ChaCha20 update", chacha20, "c.update", {"data"}, chacha20_blocks},
    {"ChaCha20 update_into", chacha20, "c.update_into", {"data", "out"}, chacha20_blocks},
    {"ChaCha20 seek",
     "c = ext.chacha20(key, nonce12, 1)\nc.update(data)\nposition = 70\n",
     "c.seek",
     {"position"},
     chacha20_blocks},
    {"ChaCha20 release", chacha20, "c.release", {}, chacha20_blocks},
    {"ChaCha20, 8-byte nonce, update past block 2^32",
     "c = ext.chacha20(key, nonce8, 2**32 - 1)\n",
     "c.update",
     {"data"},
     [](Rendered &s, const Bytes &key, const Inputs &in) {
         s.add_blocks(key, in.nonce8, 0xffffffff, in.data.size() / 64 + 2);
     }},
    {"xchacha20()",
     "counter = 0\n",
     "ext.xchacha20",
     {"key", "nonce24", "counter"},
     xchacha20_blocks},
    {"XChaCha20 update",
     "c = ext.xchacha20(key, nonce24, 0)\n",
     "c.update",
     {"data"},
     xchacha20_blocks},
    {"hchacha20()",
     "",
     "ext.hchacha20",
     {"key", "nonce16"},
     [](Rendered &s, const Bytes &key, const Inputs &in) { add_hchacha20(s, key, in.nonce16); }},
    {"chacha20poly1305()",
     "owner = 'ChaCha20Poly1305'\n",
     "ext.chacha20poly1305",
     {"key", "owner"},
     aead_message},
    {"ChaCha20-Poly1305 encrypt", aead, "a.encrypt", {"nonce12", "data", "aad"}, aead_message},
    {"ChaCha20-Poly1305 encrypt_detached",
     aead,
     "a.encrypt_detached",
     {"nonce12", "data", "aad"},
     aead_message},
    {"ChaCha20-Poly1305 encrypt_into",
     aead,
     "a.encrypt_into",
     {"nonce12", "data", "out", "aad"},
     aead_message},
    {"ChaCha20-Poly1305 release", aead, "a.release", {}, aead_message},
    {"ChaCha20-Poly1305 decrypt",
     aead,
     "a.decrypt",
     {"nonce12", "sealed", "aad"},
     aead_opened,
     true},
    {"ChaCha20-Poly1305 decrypt_into",
     aead,
     "a.decrypt_into",
     {"nonce12", "sealed", "out", "aad"},
     aead_opened,
     true},
    {"ChaCha20-Poly1305 decrypt of a forgery",
     aead,
     "a.decrypt",
     {"nonce12", "sealed", "forged_aad"},
     aead_forged,
     true},
    {"XChaCha20-Poly1305 seal",
     xaead,
     "x.seal",
     {"nonce24", "data", "aad"},
     [](Rendered &s, const Bytes &key, const Inputs &in) { add_xaead(s, key, in); }},
    {"XChaCha20-Poly1305 open",
     xaead,
     "x.open",
     {"sealed", "aad"},
     [](Rendered &s, const Bytes &key, const Inputs &in) {
         add_expected_tag(s, add_xaead(s, key, in));
     },
     true},
    {"secretstream_push()", "", "ext.secretstream_push", {"key", "header"}, stream_message},
    {"secretstream push", stream, "p.push", {"data", "tag", "aad"}, stream_message},
    {"secretstream pull", stream, "q.pull", {"message", "aad"}, stream_message, true},
};

// A namespace of the inputs for the case's code; the key and the data
// marked undefined for memcheck when `secret`.
PyObject *names(const Bytes &key, const Inputs &in, bool secret) {
    PyObject *globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyDict_SetItemString(globals, "ext", embedded::extension());
    const std::pair<const char *, const Bytes *> inputs[] = {{"key", &key},
                                                             {"data", &in.data},
                                                             {"aad", &in.aad},
                                                             {"nonce8", &in.nonce8},
                                                             {"nonce12", &in.nonce12},
                                                             {"nonce16", &in.nonce16},
                                                             {"nonce24", &in.nonce24},
                                                             {"header", &in.header}};
    for (const auto &[name, bytes] : inputs) {
        Ref value(embedded::bytes(*bytes));
        if (secret && (bytes == &key || bytes == &in.data))
            (void)VALGRIND_MAKE_MEM_UNDEFINED(PyBytes_AsString(value), bytes->size());
        PyDict_SetItemString(globals, name, value);
    }
    Ref out(PyByteArray_FromStringAndSize(nullptr, Py_ssize_t(in.data.size() + 40)));
    PyDict_SetItemString(globals, "out", out);
    return globals;
}

// A case set up in its namespace: its callable and arguments, to be called.
struct Prepared {
    Ref globals, callable;
    std::vector<Ref> arguments;
    std::string failure; // of the setup

    Prepared(const Case &c, const Bytes &key, const Inputs &in, bool secret)
        : globals(names(key, in, secret)) {
        Ref setup(PyRun_String(c.setup, Py_file_input, globals, globals));
        callable.p = setup.p != nullptr ? PyRun_String(c.callable, Py_eval_input, globals, globals)
                                        : nullptr;
        failure = callable.p == nullptr ? embedded::error() : "";
        for (const char *name : c.arguments) {
            PyObject *value = PyDict_GetItemString(globals, name);
            Py_XINCREF(value);
            arguments.emplace_back(value);
        }
    }

    // The call, as the interpreter makes it; the exception's message, if any
    // but an expected InvalidTag.
    std::string call() const {
        std::vector<PyObject *> args;
        for (const Ref &a : arguments) args.push_back(a.p);
        Ref result(PyObject_Vectorcall(callable, args.data(), args.size(), nullptr));
        const std::string message = result.p == nullptr ? embedded::error() : "";
        return message == "authentication failed" ? "" : message;
    }
};

Inputs inputs(size_t length) {
    std::mt19937_64 rng(length);
    Inputs in;
    in.data = random_bytes(rng, length);
    return in;
}

TEST(ExtensionSecrets, TheCasesRunAndTheRenderingIsTheLibrarys) {
    ASSERT_NE(embedded::extension(), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Prepared prepared(c, test_key, inputs(100), false);
        ASSERT_EQ(prepared.failure, "");
        EXPECT_EQ(prepared.call(), "");
    }
    // The rendering of the AEAD's tag against the extension's own.
    const Inputs in = inputs(100);
    Rendered secrets;
    const Bytes tag = add_aead(secrets, test_key, in.nonce12, in);
    Ref globals(names(test_key, in, false));
    Ref sealed(PyRun_String("ext.chacha20poly1305(key, 'A').encrypt(nonce12, data, aad)",
                            Py_eval_input, globals, globals));
    ASSERT_NE(sealed.p, nullptr) << embedded::error();
    const Bytes got = embedded::of(sealed);
    EXPECT_EQ(Bytes(got.end() - 16, got.end()), tag);
}

[[gnu::noinline]] PyObject *vectorcall(PyObject *callable, PyObject *const *args, size_t nargs) {
    return PyObject_Vectorcall(callable, args, nargs, nullptr);
}

TEST(ExtensionSecrets, NoCallLeavesASecretInARegister) {
    ASSERT_NE(embedded::extension(), nullptr);
    for (const Case &c : cases) {
        for (const size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << length << " bytes");
            const Inputs in = inputs(length);
            const Prepared prepared(c, test_key, in, false);
            ASSERT_EQ(prepared.failure, "");
            std::vector<PyObject *> args;
            for (const Ref &a : prepared.arguments) args.push_back(a.p);
            const uint64_t list[8] = {uint64_t(uintptr_t(prepared.callable.p)),
                                      uint64_t(uintptr_t(args.data())), args.size()};
            register_dump dump = {};
            Ref result(reinterpret_cast<PyObject *>(register_dump_call(
                reinterpret_cast<void (*)()>(vectorcall), list, &dump, vector_bytes())));
            const std::string failure = result.p == nullptr ? embedded::error() : "";
            EXPECT_TRUE(failure == "" || failure == "authentication failed") << failure;
            Rendered rendered;
            c.secrets(rendered, test_key, in);
            RegisterSecrets secrets;
            rendered.into(secrets);
            const auto found = secrets.find(dump);
            for (size_t i = 0; i < found.size() && i < 8; ++i) ADD_FAILURE() << found[i];
        }
    }
}

// Below the frame of the thread that takes the GIL: room for that thread's
// own calls before and after (taking and dropping the GIL), above the
// call's frames, which the scan searches.
[[gnu::noinline]] std::string call_deeper(const Prepared &prepared) {
    volatile uint8_t *room = static_cast<uint8_t *>(__builtin_alloca(64 * 1024));
    room[0] = 0;
    return prepared.call();
}

TEST(ExtensionSecrets, NoCallLeavesASecretOnTheStack) {
    SKIP_UNLESS_AS_RELEASED();
    ASSERT_NE(embedded::extension(), nullptr);
    OwnedStack stack;
    for (const Case &c : cases) {
        for (const size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << length << " bytes");
            const Inputs in = inputs(length);
            const auto run_on_stack = [&](const Bytes &key) {
                const Prepared prepared(c, key, in, false);
                ASSERT_EQ(prepared.failure, "");
                std::string failure;
                PyThreadState *main = PyEval_SaveThread();
                stack.run([&] {
                    const PyGILState_STATE gil = PyGILState_Ensure();
                    failure = call_deeper(prepared);
                    PyGILState_Release(gil);
                });
                PyEval_RestoreThread(main);
                EXPECT_EQ(failure, "");
            };
            const auto secrets_of = [&](const Bytes &key) {
                Rendered rendered;
                c.secrets(rendered, key, in);
                Secrets secrets;
                rendered.into(secrets);
                return secrets;
            };
            for (const auto &line : remains(stack, test_key, other_key, run_on_stack, secrets_of))
                ADD_FAILURE() << line;
        }
    }
}

// Under valgrind, memcheck fails the program at a branch or an address
// that depends on the key or the data in the call (reports are on for it
// alone: each call of a case's setup is a case of its own); natively the
// calls just run.
TEST(ExtensionSecrets, NoCallBranchesOnTheKeyOrTheData) {
    ASSERT_NE(embedded::extension(), nullptr);
    for (const Case &c : cases) {
        if (c.opens) continue;
        for (const size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << length << " bytes");
            const Prepared prepared(c, test_key, inputs(length), true);
            ASSERT_EQ(prepared.failure, "");
            VALGRIND_ENABLE_ERROR_REPORTING;
            const std::string failure = prepared.call();
            VALGRIND_DISABLE_ERROR_REPORTING;
            EXPECT_EQ(failure, "");
        }
    }
}

} // namespace
