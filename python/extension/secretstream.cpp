// The secretstream context over the _chacha20poly1305 exports: the state
// record, inline, pushing or pulling.
#include "secretstream.h"
#include "arguments.h"
#include "common/secure_wipe.h"
#include "context_lock.h"
#include "native_call.h"
#include "refusals.h"

namespace {

// What a message adds to its data: 17 bytes, so empty data still makes a 17-byte message.
constexpr size_t overhead = SECRETSTREAM_ABYTES;
constexpr unsigned long long max_message = SECRETSTREAM_MESSAGEBYTES_MAX;

// The secret state lies inside the object itself, so wipe() and dealloc() clear it in place.
// PyObject_New does not zero these fields; context_new has to set them.
struct stream_object {
    PyObject_HEAD secretstream_state state;
    PyThread_type_lock lock; // held for each call (context_lock.h)
    // Chooses the wording of the messages in closed() and usable().
    bool pushing;
    bool ended;    // a message tagged TAG_FINAL has gone through
    bool released; // the state is wiped
};

stream_object *as_stream(PyObject *self) { return reinterpret_cast<stream_object *>(self); }

// A call that waited for the lock while another thread closed the object.
int closed(stream_object *self) {
    PyErr_Format(PyExc_ValueError, "the %s object is closed",
                 self->pushing ? "SecretStreamEncryptor" : "SecretStreamDecryptor");
    return -1;
}

// `released` is tested first because wipe() leaves `ended` as it was: a finished stream that has
// been closed reports that it is closed.
int usable(stream_object *self) {
    if (self->released) return closed(self);
    if (self->ended) {
        PyErr_SetString(PyExc_ValueError,
                        self->pushing ? "the stream has ended: a message tagged TAG_FINAL was "
                                        "pushed"
                                      : "the stream has ended: a message tagged TAG_FINAL was "
                                        "pulled; what follows it is not part of the stream");
        return -1;
    }
    return 0;
}

// The exception for a status other than 0 of secretstream_..._`function`.
int failed(stream_object *self, int status, size_t length, const char *function) {
    // `length` is the data's length without the 17 bytes, and is used only in the too-long
    // message. The exports name themselves with a common prefix, so callers pass just "push",
    // "pull" or "rekey".
    extension_state *state = type_state(reinterpret_cast<PyObject *>(self));
    if (status == status_authentication)
        return refuse(state->invalid_tag, status_authentication,
                      "authentication failed: the message is not the stream's next one, or it "
                      "was changed");
    if (status == status_exhausted) return refuse_too_long(state, length, max_message);
    char name[64];
    PyOS_snprintf(name, sizeof name, "secretstream_xchacha20poly1305_%s", function);
    return refuse_status(state, name, status);
}

// data (or message), then associated data, in the ctypes binding's order: a
// message shorter than `least` bytes is refused (InvalidTag), then one too
// long, then any call after the stream's end, before the associated data is
// looked at.
int get_arguments(stream_object *self, input *data, input *aad, PyObject *data_object,
                  const char *name, size_t least, PyObject *aad_object) {
    // aad holds nothing from the start, whichever return is taken below. After a 0 the caller must
    // release both inputs; after a -1 it releases neither.
    aad->view.obj = nullptr;
    aad->copy = nullptr;
    if (input_get(data, data_object, name) < 0) return -1;
    extension_state *state = type_state(reinterpret_cast<PyObject *>(self));
    int refused = 0;
    // `least` is 0 for push and 17 for pull. Testing it first keeps the subtraction in the next
    // branch from wrapping: a 16-byte message is refused here.
    if (data->len < least) {
        refused = refuse(state->invalid_tag, status_authentication,
                         "authentication failed: %zu bytes, less than a message's %zu", data->len,
                         overhead);
    } else if (data->len - least > max_message) {
        refused = refuse_too_long(state, data->len - least, max_message);
    } else if ((refused = usable(self)) == 0) {
        refused = optional_input_get(aad, aad_object, "associated_data");
    }
    // The data's buffer was already taken when these checks ran, and the callers return at once on
    // -1, so it is given back here.
    if (refused < 0) input_release(data);
    return refused;
}

// The tag byte to push: an int (not a bool) of TAG_MESSAGE .. TAG_FINAL.
int tag_get(PyObject *obj, uint8_t *tag) {
    // The exact check shuts out bool, a subclass of int. Other types become -1, which is outside
    // the range, as does an int too large for a long.
    const long value = PyLong_CheckExact(obj) ? PyLong_AsLong(obj) : -1;
    if (value >= SECRETSTREAM_TAG_MESSAGE && value <= SECRETSTREAM_TAG_FINAL) {
        *tag = uint8_t(value);
        return 0;
    }
    // Drops the OverflowError that PyLong_AsLong may have set, so that a huge int gets the same
    // ValueError as any other bad tag.
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError,
                 "tag must be TAG_MESSAGE, TAG_PUSH, TAG_REKEY or TAG_FINAL, not %R", obj);
    return -1;
}

int room(const output *out, size_t needed) {
    if (out->len >= needed) return 0;
    PyErr_Format(PyExc_ValueError, "out holds %zu bytes, %zu are needed", out->len, needed);
    return -1;
}

// push's work into `target`, which holds len + 17 bytes.
int push_to(stream_object *self, input *data, input *aad, uint8_t *target, uint8_t tag) {
    // Runs with the context's lock held by serialised(), which keeps other threads off the state
    // while native_call has released the GIL. The lambda must therefore touch no Python object
    // API; the buffers stay held by the caller.
    const size_t len = data->len;
    const int status = native_call(len, [&] {
        return secretstream_xchacha20poly1305_push(&self->state, target, data->data, len, aad->data,
                                                   aad->len, tag);
    });
    if (status != 0) return failed(self, status, len, "push");
    // Set only after success, with the GIL held again, so a refused push does not end the stream.
    self->ended = tag == SECRETSTREAM_TAG_FINAL;
    return 0;
}

// pull's work into `target`, which holds the message's length - 17 bytes.
int pull_to(stream_object *self, input *message, input *aad, uint8_t *target, uint8_t *tag) {
    // get_arguments has made sure that the total is at least 17, so total - overhead cannot wrap:
    // a 100-byte message has 83 bytes of data.
    const size_t total = message->len;
    const int status = native_call(total, [&] {
        return secretstream_xchacha20poly1305_pull(&self->state, target, tag, message->data, total,
                                                   aad->data, aad->len);
    });
    if (status != 0) return failed(self, status, total - overhead, "pull");
    // `*tag` is read only once the pull has succeeded and the message is known to be genuine.
    self->ended = *tag == SECRETSTREAM_TAG_FINAL;
    return 0;
}

PyObject *push_method(stream_object *self, PyObject *const *args, Py_ssize_t nargs) {
    uint8_t tag;
    input data, aad;
    // The tag is checked before any buffer is taken, so a failure in this chain has nothing left
    // to release.
    if (check_arity("push", nargs, 3, 3) < 0 || tag_get(args[1], &tag) < 0 ||
        get_arguments(self, &data, &aad, args[0], "data", 0, args[2]) < 0)
        return nullptr;
    uint8_t *out;
    PyObject *result = nullptr;
    if ((result = bytes_to_fill(data.len + overhead, &out)) != nullptr &&
        push_to(self, &data, &aad, out, tag) < 0) {
        // Drops the unfinished message without the wipe that pull_method asks of discard_result,
        // whose buffer is meant for decrypted data.
        Py_CLEAR(result);
    }
    input_release(&data);
    input_release(&aad);
    return result;
}

PyObject *push_into_method(stream_object *self, PyObject *const *args, Py_ssize_t nargs) {
    uint8_t tag;
    input data, aad;
    if (check_arity("push_into", nargs, 4, 4) < 0 || tag_get(args[2], &tag) < 0 ||
        get_arguments(self, &data, &aad, args[0], "data", 0, args[3]) < 0)
        return nullptr;
    // out may be longer than this; only the first `needed` bytes are handed to the checks and
    // counted in the return value. For 1000 bytes of data that is 1017.
    const size_t needed = data.len + overhead;
    output out;
    int status = output_get(&out, args[1], "out");
    // Each step runs only if the one before gave 0, so the stream's state is not touched until out
    // has been accepted. output_release belongs inside this block, as out is held only when
    // output_get succeeded.
    if (status == 0) {
        status = room(&out, needed);
        if (status == 0) status = input_apart(&data, out.data, needed, false);
        if (status == 0) status = push_to(self, &data, &aad, out.data, tag);
        output_release(&out);
    }
    input_release(&data);
    input_release(&aad);
    return status < 0 ? nullptr : PyLong_FromSize_t(needed);
}

PyObject *pull_method(stream_object *self, PyObject *const *args, Py_ssize_t nargs) {
    input message, aad;
    // Passing `overhead` as the least length makes the subtractions below valid; a message of
    // exactly 17 bytes yields empty data.
    if (check_arity("pull", nargs, 2, 2) < 0 ||
        get_arguments(self, &message, &aad, args[0], "message", overhead, args[1]) < 0)
        return nullptr;
    PyObject *result = nullptr;
    uint8_t *out, tag;
    if ((result = bytes_to_fill(message.len - overhead, &out)) != nullptr) {
        if (pull_to(self, &message, &aad, out, &tag) < 0) {
            // A failed pull may have written to the buffer, so it is wiped before its memory goes
            // back.
            discard_result(result);
            result = nullptr;
        } else {
            // "N" gives the reference to the tuple, so `result` must not be released here
            // afterwards.
            PyObject *pair = Py_BuildValue("(Ni)", result, int(tag));
            result = pair;
        }
    }
    input_release(&message);
    input_release(&aad);
    return result;
}

PyObject *pull_into_method(stream_object *self, PyObject *const *args, Py_ssize_t nargs) {
    input message, aad;
    if (check_arity("pull_into", nargs, 3, 3) < 0 ||
        get_arguments(self, &message, &aad, args[0], "message", overhead, args[2]) < 0)
        return nullptr;
    uint8_t tag = 0;
    // The count of data bytes, which is both the room that out must have and the first item of the
    // returned pair.
    const size_t len = message.len - overhead;
    output out;
    int status = output_get(&out, args[1], "out");
    if (status == 0) {
        status = room(&out, len);
        if (status == 0) status = input_apart(&message, out.data, len, false);
        // The lock is held from before the inputs are taken until after they are released, so
        // calls on one stream are processed whole, one after another.
        if (status == 0) status = pull_to(self, &message, &aad, out.data, &tag);
        output_release(&out);
    }
    input_release(&message);
    input_release(&aad);
    return status < 0 ? nullptr : Py_BuildValue("(ni)", Py_ssize_t(len), int(tag));
}

// Tests `released` but not `ended`. The work is small and fixed, so it runs with the GIL held,
// without native_call. The comma expressions turn the helpers' -1 into the null that a method
// returns.
PyObject *rekey_method(stream_object *self, PyObject *const *, Py_ssize_t nargs) {
    if (check_arity("rekey", nargs, 0, 0) < 0) return nullptr;
    if (self->released) return closed(self), nullptr;
    const int status = secretstream_xchacha20poly1305_rekey(&self->state);
    if (status != 0) return failed(self, status, 0, "rekey"), nullptr;
    Py_RETURN_NONE;
}

// Shared by release(), which reaches it under the lock, and release_in_child(), which does not
// take the lock. The lock itself survives, because later calls still enter through it before they
// find `released` set. Running it twice does no harm.
void wipe(stream_object *self) {
    self->released = true;
    secure_wipe(&self->state, sizeof self->state);
}

// Needs no lock: `ended` is written only while the GIL is held, and a getter holds it too. It
// still answers after release().
PyObject *get_ended(PyObject *self, void *) { return PyBool_FromLong(as_stream(self)->ended); }

// Tries the lock without waiting, so it returns at once even during a long call, or in a fork
// child where the lock will never be freed.
PyObject *get_in_call(PyObject *self, void *) {
    return PyBool_FromLong(context_lock_held(as_stream(self)->lock));
}

// A heap type's instance owns a reference to its type, so the type is read before the memory is
// freed and dropped last. No call can be running here, since its caller would hold a reference to
// the object.
void dealloc(PyObject *self_object) {
    PyTypeObject *type = Py_TYPE(self_object);
    stream_object *self = as_stream(self_object);
    // Wiped whether or not release() was called, so an object that is simply dropped leaves no key
    // behind in freed memory.
    secure_wipe(&self->state, sizeof self->state);
    // Null when context_new could not make the lock and dropped the half-built object.
    if (self->lock != nullptr) PyThread_free_lock(self->lock);
    PyObject_Free(self_object);
    Py_DECREF(type);
}

// SERIALISED fills two fields, the function and its flags. release_method needs the extra
// parentheses because the macro would otherwise split its template arguments at the comma.
// release_in_child is entered directly, as waiting for the lock in a fork child could last for
// ever.
PyMethodDef methods[] = {
    {"push", SERIALISED(stream_object, push_method), "the next message, len(data) + 17 bytes"},
    {"push_into", SERIALISED(stream_object, push_into_method),
     "the next message into out; its length"},
    {"pull", SERIALISED(stream_object, pull_method), "the data and tag of the next message"},
    {"pull_into", SERIALISED(stream_object, pull_into_method), "the data into out: count and tag"},
    {"rekey", SERIALISED(stream_object, rekey_method), "changes the stream's key now"},
    {"release", SERIALISED(stream_object, (release_method<stream_object, wipe>)),
     "wipes the state"},
    {"release_in_child", release_in_child_method<stream_object, wipe>, METH_NOARGS,
     "in a fork child: wipes the state, whatever holds the lock"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only.
PyGetSetDef getset[] = {
    {"ended", get_ended, nullptr, "whether a message tagged TAG_FINAL has gone through", nullptr},
    {"in_call", get_in_call, nullptr, "whether a thread is in a call on the context", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char *>("One secretstream state, pushing or pulling.")},
    {0, nullptr},
};

// Instances cannot be made from Python, so context_new is the one place that sets up the fields.
// Without the base-type flag there are no subclasses either, which type_state() relies on.
PyType_Spec spec = {"chacha20._extension.StreamContext", sizeof(stream_object), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

using start_function = int (*)(secretstream_state *, const uint8_t *, const uint8_t *);

// Common to both directions: `start` and `pushing` must agree, and `function` names the call in
// the arity and status errors. The key is checked before the header, so with both wrong the key's
// error is the one raised.
PyObject *context_new(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                      const char *function, start_function start, bool pushing) {
    if (check_arity(function, nargs, 2, 2) < 0) return nullptr;
    extension_state *state = module_state(module);
    input key;
    if (key_get(state, &key, args[0], "key", SECRETSTREAM_KEYBYTES) < 0) return nullptr;
    // A named constant because fixed_get takes the accepted length by pointer, with a count of 1.
    static constexpr size_t header_size = SECRETSTREAM_HEADERBYTES;
    uint8_t header[header_size];
    size_t header_len;
    stream_object *self = nullptr;
    if (fixed_get(header, &header_len, args[1], "header", &header_size, 1, PyExc_ValueError, 0) ==
            0 &&
        (self = PyObject_New(stream_object, state->stream_type)) != nullptr) {
        self->pushing = pushing;
        self->ended = self->released = false;
        // The status is kept and looked at only after the lock has been made: dealloc reads
        // self->lock, so that field has to be written, even if with null, before any
        // Py_CLEAR(self).
        const int status = start(&self->state, key.data, header);
        if (context_lock_new(&self->lock) < 0) {
            Py_CLEAR(self);
        } else if (status != 0) {
            Py_CLEAR(self);
            (void)refuse_status(state, function, status);
        }
    }
    // Reached on success and on failure alike once key_get has succeeded; by now `start` has
    // finished with the key. `self` is null here if anything failed, with the exception set.
    input_release(&key);
    return reinterpret_cast<PyObject *>(self);
}

} // namespace

// Binding the type to the module is what lets failed() and get_arguments() find the exception
// classes through type_state(). The new reference passes to add_type.
PyTypeObject *stream_type_new(PyObject *module) {
    return reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

PyObject *secretstream_push_new(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    return context_new(module, args, nargs, "secretstream_xchacha20poly1305_init_push",
                       secretstream_xchacha20poly1305_init_push, true);
}

PyObject *secretstream_pull_new(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    return context_new(module, args, nargs, "secretstream_xchacha20poly1305_init_pull",
                       secretstream_xchacha20poly1305_init_pull, false);
}
