// The lock by which a cipher or secretstream context serialises its own
// calls, so that the classes above take none. A call that keeps the GIL
// finds it free unless another thread is in a call on the context that let
// the GIL go: it takes it at once, GIL held (as hashlib's objects do), and
// only then waits, with the GIL released, for that call needs the GIL to
// end. The stable ABI's PyThread locks are used: they outlive a fork as
// memory, and a child asks whether a thread it lacks held one.
#pragma once

#include "extension.h"

// A new lock in *lock; -1 with MemoryError if none could be made.
inline int context_lock_new(PyThread_type_lock *lock) {
    *lock = PyThread_allocate_lock();
    if (*lock != nullptr) return 0;
    PyErr_NoMemory();
    return -1;
}

inline void context_lock_enter(PyThread_type_lock lock) {
    if (PyThread_acquire_lock(lock, NOWAIT_LOCK)) return;
    PyThreadState *saved = PyEval_SaveThread();
    (void)PyThread_acquire_lock(lock, WAIT_LOCK);
    PyEval_RestoreThread(saved);
}

inline void context_lock_leave(PyThread_type_lock lock) { PyThread_release_lock(lock); }

// Whether a thread holds the lock: one in a call now, or, in a fork child,
// one of the parent's that the child lacks (the context is half way through
// that call, and the lock is held for ever).
inline bool context_lock_held(PyThread_type_lock lock) {
    if (!PyThread_acquire_lock(lock, NOWAIT_LOCK)) return true;
    PyThread_release_lock(lock);
    return false;
}

// A METH_FASTCALL method of a context of type Object (which has `lock`) that
// runs `body` with the context's lock held: nothing else touches the
// context meanwhile, on this thread or another.
template <typename Object, PyObject *(*body)(Object *, PyObject *const *, Py_ssize_t)>
PyObject *serialised(PyObject *self_object, PyObject *const *args, Py_ssize_t nargs) {
    Object *self = reinterpret_cast<Object *>(self_object);
    const PyThread_type_lock lock = self->lock;
    context_lock_enter(lock);
    PyObject *result = body(self, args, nargs);
    context_lock_leave(lock);
    return result;
}

// A methods table entry for serialised<Object, body>.
#define SERIALISED(Object, body)                                                                   \
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(serialised<Object, body>)),         \
        METH_FASTCALL

// release(), serialised: `wipe` after the call running on another thread, if
// there is one (the lock).
template <typename Object, void (*wipe)(Object *)>
PyObject *release_method(Object *self, PyObject *const *, Py_ssize_t nargs) {
    if (check_arity("release", nargs, 0, 0) < 0) return nullptr;
    wipe(self);
    Py_RETURN_NONE;
}

// release_in_child(), METH_NOARGS: in a fork child, `wipe` at once, though
// a thread that the child lacks may hold the lock (its call will never end
// there).
template <typename Object, void (*wipe)(Object *)>
PyObject *release_in_child_method(PyObject *self, PyObject *) {
    wipe(reinterpret_cast<Object *>(self));
    Py_RETURN_NONE;
}
