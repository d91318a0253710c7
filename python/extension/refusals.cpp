// Raising the package's exceptions: see refusals.h.
#include "refusals.h"

#include <cstdarg>

// PyErr_SetObject takes its own reference, so the one passed in is dropped here. The constant -1
// lets the functions below end with a plain return of this call.
int refuse_instance(PyObject *exception) {
    if (exception != nullptr) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception)), exception);
        Py_DECREF(exception);
    }
    return -1;
}

// The exception is built by calling the class, not by PyErr_Format, so that its constructor
// receives the status as a second argument.
int refuse(PyObject *cls, int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    PyObject *message = PyUnicode_FromFormatV(format, args);
    va_end(args);
    if (message == nullptr) return -1;
    PyObject *exception = status != 0 ? PyObject_CallFunction(cls, "Oi", message, status)
                                      : PyObject_CallFunctionObjArgs(cls, message, nullptr);
    Py_DECREF(message);
    return refuse_instance(exception);
}

int refuse_type(PyObject *obj, const char *name, const char *what) {
    // The stable ABI hides the type's fields, so the name is fetched as a new str object, hence %U
    // and the release below.
    PyObject *type_name = PyType_GetName(Py_TYPE(obj));
    if (type_name != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s must be %s, not %U", name, what, type_name);
        Py_DECREF(type_name);
    }
    return -1;
}

int refuse_status(extension_state *state, const char *function, int status) {
    return refuse_instance(
        PyObject_CallMethod(state->errors, "status_error", "si", function, status));
}

// The format "nK" reads a Py_ssize_t and an unsigned long long, so the length is cast to match the
// first.
int refuse_too_long(extension_state *state, size_t length, unsigned long long longest) {
    return refuse_instance(
        PyObject_CallMethod(state->errors, "too_long", "nK", Py_ssize_t(length), longest));
}

// `output` stays the caller's: the "O" format adds a reference for the call and takes none away.
int refuse_exhausted(extension_state *state, size_t processed, PyObject *output, const char *format,
                     ...) {
    va_list args;
    va_start(args, format);
    PyObject *message = PyUnicode_FromFormatV(format, args);
    va_end(args);
    if (message == nullptr) return -1;
    PyObject *exception =
        PyObject_CallFunction(state->counter_exhausted_error, "OnO", message, Py_ssize_t(processed),
                              output != nullptr ? output : Py_None);
    Py_DECREF(message);
    return refuse_instance(exception);
}
