// Bytes-like arguments: see arguments.h.
#include "arguments.h"

#include <cstring>

#include "common/call_used_registers.h"
#include "common/secure_wipe.h"
#include "native_call.h"
#include "refusals.h"

namespace {

void hold(input *in) {
    in->data = static_cast<const uint8_t *>(in->view.buf);
    in->len = size_t(in->view.len);
}

// The view of any buffer (contiguous or not), or TypeError "NAME must be
// WHAT, not TYPE" for an object that has none.
int any_view(Py_buffer *view, PyObject *obj, const char *name, const char *what) {
    if (PyObject_GetBuffer(obj, view, PyBUF_FULL_RO) == 0) return 0;
    PyErr_Clear();
    return refuse_type(obj, name, what);
}

// A new bytes object of a view's bytes in C order; the caller wipes it.
PyObject *contiguous_copy(Py_buffer *view) {
    PyObject *copy = PyBytes_FromStringAndSize(nullptr, view->len);
    if (copy != nullptr &&
        PyBuffer_ToContiguous(PyBytes_AsString(copy), view, view->len, 'C') < 0) {
        Py_CLEAR(copy);
    }
    return copy;
}

// `in` reads the bytes object `copy`, which it owns from here on.
int adopt(input *in, PyObject *copy) {
    in->copy = copy;
    if (PyObject_GetBuffer(copy, &in->view, PyBUF_SIMPLE) < 0) {
        in->view.obj = nullptr;
        input_release(in);
        return -1;
    }
    hold(in);
    return 0;
}

} // namespace

int input_get(input *in, PyObject *obj, const char *name) {
    in->copy = nullptr;
    if (PyObject_GetBuffer(obj, &in->view, PyBUF_SIMPLE) == 0) {
        hold(in);
        return 0;
    }
    PyErr_Clear();
    // A buffer, but not a C-contiguous one: its bytes in order, copied where
    // it has one dimension (as the ctypes binding can copy it).
    Py_buffer full;
    if (any_view(&full, obj, name, "a bytes-like object") < 0) return -1;
    if (full.ndim > 1) {
        PyBuffer_Release(&full);
        PyErr_Format(PyExc_TypeError, "%s must be a contiguous or one-dimensional buffer", name);
        return -1;
    }
    PyObject *copy = contiguous_copy(&full);
    PyBuffer_Release(&full);
    in->view.obj = nullptr;
    return copy == nullptr ? -1 : adopt(in, copy);
}

int optional_input_get(input *in, PyObject *obj, const char *name) {
    if (obj != Py_None) return input_get(in, obj, name);
    in->view.obj = nullptr;
    in->copy = nullptr;
    in->data = nullptr;
    in->len = 0;
    return 0;
}

void input_release(input *in) {
    if (in->view.obj != nullptr) PyBuffer_Release(&in->view);
    in->view.obj = nullptr;
    if (in->copy != nullptr) discard_result(in->copy);
    in->copy = nullptr;
}

void discard_result(PyObject *result) {
    // Made to be filled, so ours alone: only b"", which holds nothing, is
    // shared (PyBytes_FromStringAndSize shares the one-byte strings only of
    // the bytes it is given, which this code never passes).
    const Py_ssize_t n = PyBytes_Size(result);
    if (n > 0) secure_wipe(PyBytes_AsString(result), size_t(n));
    Py_DECREF(result);
}

int input_apart(input *in, const uint8_t *target, size_t span, bool alias) {
    const uintptr_t start = uintptr_t(in->data), dest = uintptr_t(target);
    if (in->len == 0 || (alias && start == dest) || start >= dest + span || dest >= start + in->len)
        return 0;
    uint8_t *data;
    PyObject *copy = bytes_to_fill(in->len, &data);
    if (copy == nullptr) return -1;
    std::memmove(data, in->data, in->len);
    input_release(in);
    return adopt(in, copy);
}

// A status returned after the clearing, as the exports return theirs: a
// void function would jump to the clearing as its last call, and so return
// without zeroing the general registers (the attribute zeroes them at a
// return of the function's own).
CHACHA20_CLEARS_REGISTERS int copy_secret(uint8_t *to, const uint8_t *from, size_t n) {
    std::memmove(to, from, n);
    return chacha20_registers_cleared(0);
}

int output_get(output *out, PyObject *obj, const char *name) {
    if (PyObject_GetBuffer(obj, &out->view, PyBUF_WRITABLE) == 0) {
        out->data = static_cast<uint8_t *>(out->view.buf);
        out->len = size_t(out->view.len);
        return 0;
    }
    PyErr_Clear();
    const char *what = "a writable contiguous bytes-like object";
    Py_buffer full;
    if (any_view(&full, obj, name, what) < 0) return -1;
    const bool readonly = full.readonly != 0;
    PyBuffer_Release(&full);
    PyObject *type_name = PyType_GetName(Py_TYPE(obj));
    if (type_name == nullptr) return -1;
    // "bytes" alone names a read-only type; anything else says which it is not.
    const char *kind = !readonly                 ? "a non-contiguous "
                       : PyBytes_CheckExact(obj) ? ""
                                                 : "a read-only ";
    PyErr_Format(PyExc_TypeError, "%s must be %s, not %s%U", name, what, kind, type_name);
    Py_DECREF(type_name);
    return -1;
}

void output_release(output *out) { PyBuffer_Release(&out->view); }

int fixed_get(uint8_t *into, size_t *len, PyObject *obj, const char *name, const size_t *lengths,
              size_t choices, PyObject *error, int status) {
    // "8 or 12", as the messages give the lengths.
    char text[32] = "";
    for (size_t i = 0, at = 0; i < choices; ++i) {
        const int n = PyOS_snprintf(text + at, sizeof text - at, i ? " or %zu" : "%zu", lengths[i]);
        at += size_t(n);
    }
    char what[64];
    PyOS_snprintf(what, sizeof what, "a bytes-like object of %s bytes", text);
    Py_buffer view;
    if (any_view(&view, obj, name, what) < 0) return -1;
    const size_t got = size_t(view.len);
    bool fits = false;
    for (size_t i = 0; i < choices; ++i) fits = fits || got == lengths[i];
    if (!fits) {
        PyBuffer_Release(&view);
        return refuse(error, status, "%s must be %s bytes, not %zu", name, text, got);
    }
    const int copied = PyBuffer_ToContiguous(into, &view, view.len, 'C');
    PyBuffer_Release(&view);
    *len = got;
    return copied;
}

int key_get(extension_state *state, input *in, PyObject *obj, const char *name, size_t size) {
    in->copy = nullptr;
    const bool contiguous = PyObject_GetBuffer(obj, &in->view, PyBUF_SIMPLE) == 0;
    if (!contiguous) {
        PyErr_Clear();
        char what[64];
        PyOS_snprintf(what, sizeof what, "a bytes-like object of %zu bytes", size);
        if (any_view(&in->view, obj, name, what) < 0) {
            in->view.obj = nullptr;
            return -1;
        }
    }
    const size_t got = size_t(in->view.len);
    if (got == size && contiguous) {
        hold(in);
        return 0;
    }
    input_release(in);
    if (got != size)
        return refuse(state->key_length_error, status_key_length, "%s must be %zu bytes, not %zu",
                      name, size, got);
    PyErr_Format(PyExc_TypeError, "%s must be a contiguous buffer", name);
    return -1;
}
