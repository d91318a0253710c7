// The exceptions the extension raises, worded as the ctypes binding words
// them: the package's tests run every refusal through both bindings and
// compare type, message and attributes.
#pragma once

#include "extension.h"

// cls(message, status), or cls(message) where status is 0, the message made
// as PyUnicode_FromFormat makes it; returns -1 for the caller to pass on.
int refuse(PyObject *cls, int status, const char *format, ...);
// Raises `exception` (a new reference, taken; null: the error set making it).
int refuse_instance(PyObject *exception);
// TypeError "NAME must be WHAT, not TYPE".
int refuse_type(PyObject *obj, const char *name, const char *what);
// errors.status_error(function, status): the class of a module status.
int refuse_status(extension_state *state, const char *function, int status);
// errors.too_long(length, longest): a message longer than the counter allows.
int refuse_too_long(extension_state *state, size_t length, unsigned long long longest);
// CounterExhaustedError(message, processed, output); output may be null (None).
int refuse_exhausted(extension_state *state, size_t processed, PyObject *output, const char *format,
                     ...);

// The statuses of chacha20.h and chacha20poly1305.h that the messages carry.
constexpr int status_key_length = 6;
constexpr int status_nonce_length = 7;
constexpr int status_exhausted = 10;
constexpr int status_position = 11;
constexpr int status_authentication = 12;
