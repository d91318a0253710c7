// Bytes-like arguments as the native calls take them, with the rules of the
// package's buffer layer: any buffer is read in place through Py_buffer
// where it is contiguous (bytes, bytearray, memoryview, array, mmap, ctypes
// arrays), else copied into memory that is wiped after the call; outputs
// are writable contiguous buffers; an input that overlaps the output other
// than by starting at the same byte is copied first.
#pragma once

#include "extension.h"

// A readable argument, held from get to release.
struct input {
    Py_buffer view;
    PyObject *copy; // bytes of ours with a non-contiguous argument's data, else null
    const uint8_t *data;
    size_t len;
};

// `obj` as an input named `name`; -1 with TypeError when it has no buffer,
// or one that is neither C-contiguous nor of one dimension.
int input_get(input *in, PyObject *obj, const char *name);

// Wipes the copy, if one was made, and lets the buffer go.
void input_release(input *in);
// None as no input (len 0, data null), else as input_get.
int optional_input_get(input *in, PyObject *obj, const char *name);

// A writable contiguous argument, held from get to release.
struct output {
    Py_buffer view;
    uint8_t *data;
    size_t len;
};

// `obj` as an output named `name`; -1 with TypeError when it is not
// writable and contiguous (the message says which it is not).
int output_get(output *out, PyObject *obj, const char *name);
void output_release(output *out);

// Copies `in` apart if its bytes overlap the `span` bytes at `target`, other
// than by starting there where `alias` allows that (the cipher and the AEAD
// allow exact aliasing, the secretstream none); -1 on failure to allocate.
int input_apart(input *in, const uint8_t *target, size_t span, bool alias = true);

// A short public argument (a nonce, a header, a tag) of one of `lengths`
// bytes (count of them: `choices`), copied into `into`, which holds the
// longest; its length goes to *len. A wrong length raises `error` (a class
// of chacha20.errors) with `status`, or ValueError say with none (status 0).
int fixed_get(uint8_t *into, size_t *len, PyObject *obj, const char *name, const size_t *lengths,
              size_t choices, PyObject *error, int status);

// Copies n bytes of a secret (a key into a context of the extension's) and
// returns with none of them in a register, as the exports do: memmove keeps
// them in vector or general registers otherwise.
int copy_secret(uint8_t *to, const uint8_t *from, size_t n); // 0

// A key: `size` bytes of a contiguous buffer, read in place (the caller's
// memory, which the caller may wipe), else KeyLengthError or TypeError;
// released with input_release.
int key_get(extension_state *state, input *in, PyObject *obj, const char *name, size_t size);
