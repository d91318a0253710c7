// Positions between Python ints and 128 bits: see positions.h.
#include "positions.h"

#include "refusals.h"

namespace {

// The 128-bit value of a non-negative int, if it has one.
bool wide_value(PyObject *index, position_t *out) {
    // Splits the int in two halves: 2^64 + 5 gives high 1 and low 5. A value of 2^128 or more
    // leaves a high part that overflows 64 bits, which sets an error and so clears `fits`.
    PyObject *shift = PyLong_FromLong(64);
    PyObject *high = shift != nullptr ? PyNumber_Rshift(index, shift) : nullptr;
    const unsigned long long high_value = high != nullptr ? PyLong_AsUnsignedLongLong(high) : 0;
    // PyErr_Occurred decides, not the value, because a high half of 2^64 - 1 looks the same as the
    // error return.
    const bool fits = high != nullptr && !PyErr_Occurred();
    PyErr_Clear();
    const unsigned long long low = fits ? PyLong_AsUnsignedLongLongMask(index) : 0;
    Py_XDECREF(high);
    Py_XDECREF(shift);
    *out = position_t(high_value) << 64 | low;
    return fits;
}

} // namespace

// `*out` may be written even when the position is refused, so callers read it only after a 0.
// `limit` must be at least 1, as the message prints limit - 1.
int position_in_range(extension_state *state, PyObject *obj, position_t limit, const char *name,
                      position_t *out) {
    PyObject *index = PyNumber_Index(obj);
    if (index == nullptr) return -1;
    int overflow;
    const long long small = PyLong_AsLongLongAndOverflow(index, &overflow);
    bool in_range = false;
    if (overflow == 0 && small >= 0) {
        *out = position_t(small);
        // Ints up to 2^63 - 1 end here; larger ones report overflow > 0 and go through wide_value.
        // Negative ones, however large, match neither branch and are refused.
        in_range = *out < limit;
    } else if (overflow > 0) {
        in_range = wide_value(index, out) && *out < limit;
    }
    if (in_range || PyErr_Occurred()) {
        Py_DECREF(index);
        return in_range ? 0 : -1;
    }
    PyObject *last = position_object(limit - 1);
    if (last != nullptr)
        (void)refuse(state->position_error, status_position, "%s must be in 0 .. %S, not %S", name,
                     last, index);
    Py_XDECREF(last);
    Py_DECREF(index);
    return -1;
}

// Joins the halves as high << 64 | low, with Python ints once the position needs more than 64
// bits. A step that fails leaves the later entries null, so the result is null with the exception
// set.
PyObject *position_object(position_t position) {
    const uint64_t high = uint64_t(position >> 64);
    if (high == 0) return PyLong_FromUnsignedLongLong(uint64_t(position));
    PyObject *parts[] = {PyLong_FromUnsignedLongLong(high), PyLong_FromLong(64),
                         PyLong_FromUnsignedLongLong(uint64_t(position)), nullptr, nullptr};
    if (parts[0] != nullptr && parts[1] != nullptr && parts[2] != nullptr)
        parts[3] = PyNumber_Lshift(parts[0], parts[1]);
    if (parts[3] != nullptr) parts[4] = PyNumber_Or(parts[3], parts[2]);
    // Drops the four intermediates; parts[4] is the caller's reference.
    for (int i = 0; i < 4; ++i) Py_XDECREF(parts[i]);
    return parts[4];
}
