// The CPython extension module chacha20._extension: the package's second
// binding (python/chacha20/_binding.py), beside the ctypes one, on the stable
// ABI of CPython 3.11. Its calls are the modules' own exports, linked in from
// the same objects as _chacha20 and _chacha20poly1305, so every register
// clearing and stack wipe of theirs happens here too; this code adds the
// argument checks, the buffers and the exceptions the ctypes binding gives.
#pragma once

#define Py_LIMITED_API 0x030B0000
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

// What the module holds: the package's exception classes (chacha20.errors),
// and the types of the contexts it makes.
struct extension_state {
    PyObject *errors;                  // the chacha20.errors module
    PyObject *key_length_error;        // KeyLengthError
    PyObject *nonce_length_error;      // NonceLengthError
    PyObject *position_error;          // PositionError
    PyObject *counter_exhausted_error; // CounterExhaustedError
    PyObject *invalid_tag;             // InvalidTag
    PyTypeObject *cipher_type;
    PyTypeObject *aead_type;
    PyTypeObject *stream_type;
};

extension_state *module_state(PyObject *module);
extension_state *type_state(PyObject *self);

// The types, made from their specs by the module's exec step.
PyTypeObject *cipher_type_new(PyObject *module);
PyTypeObject *aead_type_new(PyObject *module);
PyTypeObject *stream_type_new(PyObject *module);

// The module's functions, METH_FASTCALL: the binding's constructors.
PyObject *chacha20_context_new(PyObject *module, PyObject *const *args, Py_ssize_t nargs);
PyObject *xchacha20_context_new(PyObject *module, PyObject *const *args, Py_ssize_t nargs);
PyObject *hchacha20_subkey(PyObject *module, PyObject *const *args, Py_ssize_t nargs);
PyObject *chacha20poly1305_context_new(PyObject *module, PyObject *const *args, Py_ssize_t nargs);
PyObject *xchacha20poly1305_context_new(PyObject *module, PyObject *const *args, Py_ssize_t nargs);
PyObject *secretstream_push_new(PyObject *module, PyObject *const *args, Py_ssize_t nargs);
PyObject *secretstream_pull_new(PyObject *module, PyObject *const *args, Py_ssize_t nargs);

// A TypeError unless nargs is in [least, most]; 0 when it is.
int check_arity(const char *function, Py_ssize_t nargs, Py_ssize_t least, Py_ssize_t most);
