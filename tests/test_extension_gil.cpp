// The CPython extension lets other threads run during its long calls and
// keeps the GIL for short ones, seen from the outside and not by timing:
// this program defines PyEval_SaveThread itself, ahead of the interpreter's
// (the extension binds the first definition as it loads), counts each call
// of it on the way to the real one, and runs every call of the extension
// that takes data, below and above the length from which it releases the
// GIL (64 KiB, python/extension/native_call.h).
#include <dlfcn.h>

#include <string>
#include <vector>

#include "embedded_extension.h"

namespace {

int gil_releases = 0;

} // namespace

// Py_BEGIN_ALLOW_THREADS in the extension, which binds this definition.
extern "C" PyThreadState *PyEval_SaveThread(void) {
    static const auto real =
        reinterpret_cast<PyThreadState *(*)(void)>(dlsym(RTLD_NEXT, "PyEval_SaveThread"));
    ++gil_releases;
    return real();
}

namespace {

using embedded::Ref;

// The calls, as Python code in a namespace of ext, data (the length under
// test), sealed and message (of data), out (room enough) and the nonces.
const char *const calls[] = {
    "ext.chacha20(key, nonce12, 0).update(data)",
    "ext.chacha20(key, nonce12, 0).update_into(data, out)",
    "ext.chacha20poly1305(key, 'A').encrypt(nonce12, data, None)",
    "ext.chacha20poly1305(key, 'A').encrypt_detached(nonce12, data, None)",
    "ext.chacha20poly1305(key, 'A').encrypt_into(nonce12, data, out, None)",
    "ext.chacha20poly1305(key, 'A').decrypt(nonce12, sealed, None)",
    "ext.chacha20poly1305(key, 'A').decrypt_into(nonce12, sealed, out, None)",
    "ext.chacha20poly1305(key, 'A').decrypt_detached(nonce12, sealed[:-16], sealed[-16:], None)",
    "ext.xchacha20poly1305(key, 'X').seal(nonce24, data, None)",
    "ext.xchacha20poly1305(key, 'X').open(xsealed, None)",
    "ext.secretstream_push(key, header).push(data, 0, None)",
    "ext.secretstream_push(key, header).push_into(data, out, 0, None)",
    "ext.secretstream_pull(key, header).pull(message, None)",
    "ext.secretstream_pull(key, header).pull_into(message, out, None)",
};

const char *const setup =
    "key, nonce12, nonce24, header = bytes(32), bytes(12), bytes(24), bytes(24)\n"
    "data = bytes(length)\n"
    "out = bytearray(length + 40)\n"
    "sealed = ext.chacha20poly1305(key, 'A').encrypt(nonce12, data, None)\n"
    "xsealed = ext.xchacha20poly1305(key, 'X').seal(nonce24, data, None)\n"
    "message = ext.secretstream_push(key, header).push(data, 0, None)\n";

// How often the extension released the GIL in the call.
int releases(const char *call, size_t length) {
    Ref globals(PyDict_New());
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyDict_SetItemString(globals, "ext", embedded::extension());
    Ref size(PyLong_FromSize_t(length));
    PyDict_SetItemString(globals, "length", size);
    Ref prepared(PyRun_String(setup, Py_file_input, globals, globals));
    EXPECT_NE(prepared.p, nullptr) << embedded::error();
    const int before = gil_releases;
    Ref result(PyRun_String(call, Py_eval_input, globals, globals));
    const int count = gil_releases - before;
    EXPECT_NE(result.p, nullptr) << call << ": " << embedded::error();
    return count;
}

TEST(ExtensionGil, LongCallsReleaseItAndShortOnesKeepIt) {
    ASSERT_NE(embedded::extension(), nullptr);
    for (const char *call : calls) {
        EXPECT_EQ(releases(call, 60000), 0) << call << " of 60000 bytes";
        EXPECT_EQ(releases(call, 70000), 1) << call << " of 70000 bytes";
    }
}

} // namespace
