// The cipher context (ChaCha20, XChaCha20) over the _chacha20 exports, and
// HChaCha20.
#include <cstring>

#include "arguments.h"
#include "chacha20.h"
#include "common/secure_wipe.h"
#include "context_lock.h"
#include "native_call.h"
#include "positions.h"
#include "refusals.h"

namespace {

// Keeps a native ChaCha20 state for each Python object and applies its keystream to data as it
// arrives, so each call carries on where the last one stopped. The methods run one at a time under
// the object's lock, check that the state is still there, call the native function and then bring
// the position up to date. XChaCha20 differs only when it is made: a subkey and the rest of the
// nonce start an ordinary 8-byte-nonce state, after which the methods treat both alike. HChaCha20
// is also offered alone, with no object.
constexpr uint64_t block_size = 64;
// The counter's last block by nonce length: 2^32 - 1 or 2^64 - 1.
constexpr position_t last_block_12 = 0xffffffffu;
// Inverted as a uint64_t and then converted, so that it is 2^64 - 1 whatever the width of
// position_t.
constexpr position_t last_block_8 = ~uint64_t(0);

// The position is counted here beside the native state's own, so the two must move together: a
// path that advances or seeks the state has to change both.
struct cipher_object {
    PyObject_HEAD chacha20_state *state; // null once released
    position_t position;                 // the keystream byte the next data byte meets
    // For the 8-byte nonce this is 64 * (2^64 - 1), which needs 70 bits, so positions do not fit
    // in a uint64_t.
    position_t end;                      // 64 * the counter's last block, which is never used
    PyThread_type_lock lock;             // held for each call (context_lock.h)
    // Points to a string literal given by the constructor, so it is neither counted nor freed.
    const char *owner;                   // the class that a call after release() names
};

cipher_object *as_cipher(PyObject *self) { return reinterpret_cast<cipher_object *>(self); }

// Nulling the pointer makes a second call harmless, as when dealloc follows release(), and it is
// the mark that usable looks for.
void destroy(cipher_object *self) {
    if (self->state != nullptr) (void)chacha20_destroy(self->state);
    self->state = nullptr;
}

// 0 when the context may be used (its lock held); else -1 with ValueError: a
// call that waited for the lock while another thread closed the object.
int usable(cipher_object *self) {
    if (self->state != nullptr) return 0;
    PyErr_Format(PyExc_ValueError, "the %s object is closed", self->owner);
    return -1;
}

// chacha20_encrypt of len bytes, with the GIL released for long ones.
int encrypt(cipher_object *self, const uint8_t *in, uint8_t *out, size_t len) {
    // While the GIL is released it is the object's lock that keeps other threads off the state.
    return native_call(len, [&] { return chacha20_encrypt(self->state, in, out, len); });
}

// After a status other than 0 for len bytes: the exception, with the count
// of bytes done before the counter's end, which the position moves past.
// `result`, update's string to be, gives its first bytes as `output`.
int failed(cipher_object *self, int status, size_t len, PyObject *result) {
    extension_state *state = type_state(reinterpret_cast<PyObject *>(self));
    // Any other status leaves the position where it was.
    if (status != status_exhausted) return refuse_status(state, "chacha20_encrypt", status);
    // The comparison keeps the unsigned subtraction from wrapping. With 100 bytes left before the
    // end and 150 asked for, room is 100, processed is 100 and the position lands on the end; a
    // further call then finds room 0.
    const position_t room = self->end > self->position ? self->end - self->position : 0;
    const size_t processed = room < len ? size_t(room) : len;
    self->position += processed;
    PyObject *output = nullptr;
    if (result != nullptr) {
        uint8_t *data;
        output = bytes_to_fill(processed, &data);
        // The exception is then the allocation's, and the position has already moved past the
        // bytes done.
        if (output == nullptr) return -1;
        std::memmove(data, PyBytes_AsString(result), processed);
    }
    const int refused =
        refuse_exhausted(state, processed, output,
                         "the block counter ran out after %zu of %zu bytes", processed, len);
    // This function's own reference, dropped whether or not refuse_exhausted raised what it meant
    // to.
    Py_XDECREF(output);
    return refused;
}

PyObject *update(cipher_object *self, PyObject *const *args, Py_ssize_t nargs) {
    if (check_arity("update", nargs, 1, 1) < 0 || usable(self) < 0) return nullptr;
    input in;
    if (input_get(&in, args[0], "data") < 0) return nullptr;
    uint8_t *out;
    PyObject *result = bytes_to_fill(in.len, &out);
    // Covers both a failed allocation, returned as null, and empty data, which gives b"" without a
    // native call or a move of the position.
    if (result == nullptr || in.len == 0) {
        input_release(&in);
        return result;
    }
    const int status = encrypt(self, in.data, out, in.len);
    input_release(&in);
    if (status == CHACHA20_OK) {
        self->position += in.len;
        return result;
    }
    (void)failed(self, status, in.len, result);
    // After failed, which copies the bytes that were done out of it. The rest is wiped and not
    // returned.
    discard_result(result);
    return nullptr;
}

PyObject *update_into(cipher_object *self, PyObject *const *args, Py_ssize_t nargs) {
    if (check_arity("update_into", nargs, 2, 2) < 0 || usable(self) < 0) return nullptr;
    output out;
    // The output is taken before the input because the in-place case below borrows its view.
    if (output_get(&out, args[1], "out") < 0) return nullptr;
    input in;
    if (args[0] == args[1]) { // in place, the whole buffer
        // With view and copy null, input_release has nothing to let go and output_release alone
        // ends the view. Data and out start at the same byte, so input_apart leaves them in place.
        in.view.obj = nullptr;
        in.copy = nullptr;
        in.data = out.data;
        in.len = out.len;
    } else if (input_get(&in, args[0], "data") < 0) {
        output_release(&out);
        return nullptr;
    }
    const size_t len = in.len;
    int status = CHACHA20_OK;
    if (out.len < len) {
        PyErr_Format(PyExc_ValueError, "out holds %zu bytes, %zu are needed", out.len, len);
        status = -1;
    } else if (len != 0) {
        status = input_apart(&in, out.data, len);
        if (status == 0) status = encrypt(self, in.data, out.data, len);
        // A positive status is the native call's and has no exception yet; -1 from input_apart
        // already has one and must not be reported again.
        if (status > 0) status = failed(self, status, len, nullptr);
    }
    input_release(&in);
    output_release(&out);
    if (status < 0) return nullptr;
    // Only for a complete call. When the counter ran out, failed has already moved the position by
    // the bytes done.
    self->position += len;
    return PyLong_FromSize_t(len);
}

PyObject *seek(cipher_object *self, PyObject *const *args, Py_ssize_t nargs) {
    if (check_arity("seek", nargs, 1, 1) < 0 || usable(self) < 0) return nullptr;
    PyObject *self_object = reinterpret_cast<PyObject *>(self);
    position_t position;
    if (position_in_range(type_state(self_object), args[0], self->end, "position", &position) < 0)
        return nullptr;
    // Position 200 is block 3, offset 8: 200 / 64 = 3 and 200 % 64 = 8. The block number goes to
    // the native call as two 32-bit halves, the high one 0 for the 12-byte nonce.
    const uint64_t block = uint64_t(position / block_size);
    const int status = chacha20_seek(self->state, uint32_t(block >> 32), uint32_t(block),
                                     uint32_t(position % block_size));
    if (status != CHACHA20_OK)
        return refuse_status(type_state(self_object), "chacha20_seek", status), nullptr;
    // Changed only once the native seek has succeeded, so a refused seek leaves both positions as
    // they were.
    self->position = position;
    Py_RETURN_NONE;
}

// Does not take the lock, as it asks whether another call holds it; waiting for that call would
// defeat the question.
PyObject *get_in_call(PyObject *self, void *) {
    return PyBool_FromLong(context_lock_held(as_cipher(self)->lock));
}

// Read without the lock. During a long call it gives the position from before that call, since it
// is updated only after the native function returns.
PyObject *get_position(PyObject *self, void *) {
    return position_object(as_cipher(self)->position);
}

void dealloc(PyObject *self_object) {
    PyTypeObject *type = Py_TYPE(self_object);
    cipher_object *self = as_cipher(self_object);
    destroy(self);
    // The lock may be null here, because context_new drops an object whose lock could not be made.
    if (self->lock != nullptr) PyThread_free_lock(self->lock);
    PyObject_Free(self_object);
    Py_DECREF(type);
}

// The entries wrapped in SERIALISED run under the object's lock. release_in_child does not wait
// for it: only the forking thread exists in the child, so a lock held by another thread at the
// fork would never be freed there.
PyMethodDef methods[] = {
    {"update", SERIALISED(cipher_object, update),
     "data with the next len(data) keystream bytes applied"},
    {"update_into", SERIALISED(cipher_object, update_into), "the same into out; returns the count"},
    {"seek", SERIALISED(cipher_object, seek), "moves the keystream to a byte position"},
    {"release", SERIALISED(cipher_object, (release_method<cipher_object, destroy>)),
     "destroys the native context, wiping it"},
    {"release_in_child", release_in_child_method<cipher_object, destroy>, METH_NOARGS,
     "in a fork child: destroys the native context, whatever holds the lock"},
    {nullptr, nullptr, 0, nullptr},
};

// Neither entry has a setter, so both are read-only from Python.
PyGetSetDef getset[] = {
    {"position", get_position, nullptr, "the keystream byte the next data byte meets", nullptr},
    {"in_call", get_in_call, nullptr, "whether a thread is in a call on the context", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char *>("A ChaCha20 or XChaCha20 keystream and where it stands.")},
    {0, nullptr},
};

PyType_Spec spec = {"chacha20._extension.CipherContext", sizeof(cipher_object), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

// A context of chacha20_init(key, nonce) from block `first`, of
// `last_block` blocks (the counter's last, never used).
PyObject *context_new(PyObject *module, const uint8_t *key, const uint8_t *nonce, size_t nonce_len,
                      position_t first, position_t last_block, const char *owner) {
    extension_state *state = module_state(module);
    chacha20_state *native = nullptr;
    int status = chacha20_init(&native, key, 32, nonce, nonce_len);
    if (status != CHACHA20_OK) return refuse_status(state, "chacha20_init", status), nullptr;
    if (first != 0) {
        // Block 2^32 + 5 is passed as high word 1 and low word 5.
        status = chacha20_seek(native, uint32_t(uint64_t(first) >> 32), uint32_t(first), 0);
        if (status != CHACHA20_OK) {
            (void)chacha20_destroy(native);
            return refuse_status(state, "chacha20_seek", status), nullptr;
        }
    }
    cipher_object *self = PyObject_New(cipher_object, state->cipher_type);
    if (self == nullptr) {
        (void)chacha20_destroy(native);
        return nullptr;
    }
    self->state = native;
    // The counter counts blocks and the position bytes: a context started at block 3 stands at
    // 192.
    self->position = first * block_size;
    self->end = last_block * block_size;
    self->owner = owner;
    // From here the object owns the native state, so dropping it destroys that too, and null is
    // returned.
    if (context_lock_new(&self->lock) < 0) Py_CLEAR(self);
    return reinterpret_cast<PyObject *>(self);
}

// The arguments every constructor takes first: the key, read in place, and
// a nonce of one of `lengths` bytes, in the ctypes binding's order.
struct keyed {
    extension_state *state;
    input key;
    uint8_t nonce[24];
    size_t nonce_len;
};

int keyed_get(keyed *k, PyObject *module, PyObject *const *args, Py_ssize_t nargs,
              const char *function, Py_ssize_t arity, const size_t *lengths, size_t choices) {
    if (check_arity(function, nargs, arity, arity) < 0) return -1;
    k->state = module_state(module);
    if (key_get(k->state, &k->key, args[0], "key", 32) < 0) return -1;
    if (fixed_get(k->nonce, &k->nonce_len, args[1], "nonce", lengths, choices,
                  k->state->nonce_length_error, status_nonce_length) == 0)
        return 0;
    // A failure leaves nothing held, so callers release the key only after a success.
    input_release(&k->key);
    return -1;
}

} // namespace

PyTypeObject *cipher_type_new(PyObject *module) {
    return reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

PyObject *chacha20_context_new(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    static constexpr size_t lengths[] = {8, 12};
    keyed k;
    if (keyed_get(&k, module, args, nargs, "chacha20", 3, lengths, 2) < 0) return nullptr;
    // The nonce length settles the width of the block counter, 64 bits with 8 bytes and 32 with
    // 12, and so the range of the starting counter and the end of the stream.
    const position_t last = k.nonce_len == 8 ? last_block_8 : last_block_12;
    position_t first;
    PyObject *context = nullptr;
    if (position_in_range(k.state, args[2], last, "counter", &first) == 0)
        context = context_new(module, k.key.data, k.nonce, k.nonce_len, first, last, "ChaCha20");
    input_release(&k.key);
    return context;
}

PyObject *xchacha20_context_new(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    static constexpr size_t lengths[] = {24};
    keyed k;
    if (keyed_get(&k, module, args, nargs, "xchacha20", 3, lengths, 1) < 0) return nullptr;
    position_t first;
    PyObject *context = nullptr;
    if (position_in_range(k.state, args[2], last_block_8, "counter", &first) == 0) {
        // The subkey of the key and the first 16 nonce bytes keys the
        // 8-byte-nonce form with the last 8.
        uint8_t subkey[32];
        const int status = hchacha20(k.key.data, k.nonce, subkey);
        if (status != CHACHA20_OK) {
            (void)refuse_status(k.state, "hchacha20", status);
        } else {
            // Bytes 16 to 23 of the nonce. The object reports itself as XChaCha20, though its
            // native state is the 8-byte-nonce form.
            context =
                context_new(module, subkey, k.nonce + 16, 8, first, last_block_8, "XChaCha20");
        }
        // Run on both branches, so the stack copy of the subkey is cleared even when no context
        // was made.
        secure_wipe(subkey, sizeof subkey);
    }
    input_release(&k.key);
    return context;
}

// Takes a key and 16 bytes and no counter, hence an arity of 2.
PyObject *hchacha20_subkey(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    static constexpr size_t lengths[] = {16};
    keyed k;
    if (keyed_get(&k, module, args, nargs, "hchacha20", 2, lengths, 1) < 0) return nullptr;
    uint8_t *subkey;
    PyObject *result = bytes_to_fill(32, &subkey);
    if (result != nullptr) {
        // Written straight into the new string, so there is no second copy of the subkey here to
        // wipe.
        const int status = hchacha20(k.key.data, k.nonce, subkey);
        if (status != CHACHA20_OK) {
            discard_result(result);
            result = nullptr;
            (void)refuse_status(k.state, "hchacha20", status);
        }
    }
    input_release(&k.key);
    return result;
}
