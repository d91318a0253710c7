// Calling the modules' exports: with the GIL released where the work pays
// for handing it over, and results made the way the C API makes them.
#pragma once

#include "extension.h"

// Inputs at least this long are processed with the GIL released, so that
// other threads run meanwhile. Below it the hand-over to a waiting thread
// and back costs more than the call: docs/performance.md has the measure,
// for which a benchmark build may set another (CHACHA20_GIL_RELEASE_BYTES).
#if defined(CHACHA20_GIL_RELEASE_BYTES)
constexpr size_t gil_release_bytes = CHACHA20_GIL_RELEASE_BYTES;
#else
constexpr size_t gil_release_bytes = 65536;
#endif

// call() for `bytes` of work: the module's status.
template <typename Call> int native_call(size_t bytes, Call call) {
    if (bytes < gil_release_bytes) return call();
    int status;
    Py_BEGIN_ALLOW_THREADS status = call();
    Py_END_ALLOW_THREADS return status;
}

// A new bytes object of `size` bytes for a call to fill before anyone else
// sees it (create-then-fill: nothing is zeroed first); *data is its buffer.
inline PyObject *bytes_to_fill(size_t size, uint8_t **data) {
    PyObject *result = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size));
    if (result != nullptr) *data = reinterpret_cast<uint8_t *>(PyBytes_AsString(result));
    return result;
}

// Drops a result that will not be returned, wiping what a call wrote to it.
void discard_result(PyObject *result);
