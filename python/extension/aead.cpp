// The AEAD context (ChaCha20-Poly1305, XChaCha20-Poly1305) over the
// _chacha20poly1305 exports: a copy of the key and the calls on it, which
// several threads may make at once.
#include <cstring>

#include "arguments.h"
#include "chacha20poly1305.h"
#include "common/secure_wipe.h"
#include "native_call.h"
#include "refusals.h"

namespace {

// Turns Python calls into one-shot sealing and opening under a key held in an aead_object. A
// method collects its arguments with get_arguments, allocates or borrows the output, and hands
// pointers to seal_into or open_into, which run the form's native function through on_key and turn
// a non-zero status into an exception. The held arguments are released on the way out, whether or
// not the call succeeded. The threads share the key, the running count and the released flag; the
// last two change only while the GIL is held, and together they decide when the key is wiped.
constexpr size_t tag_size = 16;
constexpr size_t xnonce_size = 24;
// The bound is on the message alone. Lengths that also count a tag or nonce are compared with this
// plus those bytes.
constexpr unsigned long long max_message = CHACHA20POLY1305_MAX_LEN;
// What an input too short for a message lacks, as InvalidTag says it.
constexpr const char *tag_text = "the 16-byte tag";
// 24 + 16 = 40 bytes is the least that open_method accepts, which is a sealed empty message.
constexpr const char *sealed_text = "the 24-byte nonce and the 16-byte tag";

using seal_function = int (*)(const uint8_t *, const uint8_t *, const uint8_t *, size_t,
                              const uint8_t *, uint8_t *, size_t, uint8_t *);
using open_function = int (*)(const uint8_t *, const uint8_t *, const uint8_t *, size_t,
                              const uint8_t *, uint8_t *, size_t, const uint8_t *);

// All that differs between the two algorithms here. The names go into the exception for an
// unexpected status, so each must match the function pointer beside it.
struct aead_form {
    size_t nonce_size;
    seal_function seal;
    open_function open;
    const char *seal_name;
    const char *open_name;
};

constexpr aead_form chacha20poly1305 = {12, chacha20poly1305_seal, chacha20poly1305_open,
                                        "chacha20poly1305_seal", "chacha20poly1305_open"};
// Contexts keep a pointer to one of these two constants, which last as long as the program, so no
// context has to own or free its form.
constexpr aead_form xchacha20poly1305 = {xnonce_size, xchacha20poly1305_seal,
                                         xchacha20poly1305_open, "xchacha20poly1305_seal",
                                         "xchacha20poly1305_open"};

// The key lies inside the object, so wiping these 32 bytes clears the context's own copy. The
// object holds a reference to owner, dropped in dealloc. PyObject_New sets none of the fields
// after the head, so a new field needs its first value in context_new.
struct aead_object {
    PyObject_HEAD uint8_t key[32];
    const aead_form *form;
    PyObject *owner;    // the class name that "is closed" says
    // Changed only with the GIL held, which is why a plain integer will do.
    Py_ssize_t running; // calls that have released the GIL
    bool released;      // the key is wiped, or is to be when they return
};

aead_object *as_aead(PyObject *self) { return reinterpret_cast<aead_object *>(self); }

// Tests the flag and not the key, since the key may still be whole after release() while other
// calls finish with it.
int usable(aead_object *self) {
    if (!self->released) return 0;
    PyErr_Format(PyExc_ValueError, "the %U object is closed", self->owner);
    return -1;
}

// A call on the key, for len bytes of data: other threads may run calls of
// their own, or release the context, while it has released the GIL; the key
// stays whole until the last such call returns.
template <typename Call> int on_key(aead_object *self, size_t len, Call call) {
    // A short call keeps the GIL throughout, so no release() can come between its start and its
    // end and it needs no counting.
    if (len < gil_release_bytes) return call();
    // Counted before native_call can let the GIL go; a release() in another thread would otherwise
    // see 0 and wipe the key under this call.
    ++self->running;
    const int status = native_call(len, call);
    // The GIL is held again here. With two long calls running, release() finds running at 2 and
    // only sets the flag; the first call to return brings it to 1 and leaves the key alone, the
    // second brings it to 0 and wipes it.
    if (--self->running == 0 && self->released) secure_wipe(self->key, sizeof self->key);
    return status;
}

// The exception for a status other than 0 of `function`.
int failed(aead_object *self, int status, size_t length, const char *function) {
    extension_state *state = type_state(reinterpret_cast<PyObject *>(self));
    if (status == status_authentication)
        return refuse_instance(PyObject_CallNoArgs(state->invalid_tag));
    if (status == status_exhausted) return refuse_too_long(state, length, max_message);
    return refuse_status(state, function, status);
}

// InvalidTag for an input too short to hold what a message must.
int too_short(aead_object *self, size_t total, size_t least, const char *what) {
    return refuse(type_state(reinterpret_cast<PyObject *>(self))->invalid_tag,
                  status_authentication,
                  "authentication failed: %zu bytes of data; the shortest message is %zu (%s)",
                  total, least, what);
}

// The arguments every call takes: the nonce (or none, for open), the data
// and the associated data.
struct call_arguments {
    // Sized for the longer form; the 12-byte form uses only the first 12 bytes. It stays unset
    // when get_arguments is given no nonce.
    uint8_t nonce[xnonce_size];
    input data;
    input aad;
};

// Works on a half-filled set too, because input_release skips a null view or copy and nulls both
// once let go.
void release_arguments(call_arguments *a) {
    input_release(&a->data);
    input_release(&a->aad);
}

// nonce (if `nonce` is not null), data, then associated data, in the order
// the ctypes binding checks them. Data must hold `least` bytes beyond the
// message (the tag, and for open the nonce too), which `what` names when
// it is too short; more than the longest message and those is refused.
int get_arguments(aead_object *self, call_arguments *a, PyObject *nonce, PyObject *data,
                  const char *data_name, size_t least, const char *what, PyObject *aad) {
    extension_state *state = type_state(reinterpret_cast<PyObject *>(self));
    // Nulled first so that release_arguments can run when the data is held but the associated data
    // was never reached.
    a->data.view.obj = a->aad.view.obj = nullptr;
    a->data.copy = a->aad.copy = nullptr;
    // Up to the point where the data is held, a failure can simply return: the nonce is a copy and
    // there is nothing to let go.
    if (usable(self) < 0) return -1;
    size_t nonce_len;
    if (nonce != nullptr && fixed_get(a->nonce, &nonce_len, nonce, "nonce", &self->form->nonce_size,
                                      1, state->nonce_length_error, status_nonce_length) < 0)
        return -1;
    if (input_get(&a->data, data, data_name) < 0) return -1;
    const size_t total = a->data.len;
    int refused;
    // The allowance of `least` keeps the limit on the message itself: for decrypt, max_message +
    // 16 bytes still pass and one more is refused. The length reported is without those bytes.
    if (total > max_message + least) {
        refused = refuse_too_long(state, total - least, max_message);
    } else if (total < least) {
        // Reached only when `least` is above 0, so the sealing calls can pass a null `what`. With
        // a least of 16, 15 bytes end here and 16 go on as an empty message.
        refused = too_short(self, total, least, what);
    } else {
        refused = optional_input_get(&a->aad, aad, "associated_data");
    }
    // On failure nothing stays held, so callers return at once; on success they must release the
    // arguments themselves.
    if (refused < 0) release_arguments(a);
    return refused;
}

// Writes len bytes at out and 16 at tag, which the caller must have room for. Returns 0, or the
// result of failed with an exception set. The arguments must stay held until it returns, as the
// native call may read their buffers without the GIL.
int seal_into(aead_object *self, call_arguments *a, uint8_t *out, uint8_t *tag) {
    const size_t len = a->data.len;
    const int status = on_key(self, len, [&] {
        return self->form->seal(self->key, a->nonce, a->aad.data, a->aad.len, a->data.data, out,
                                len, tag);
    });
    return status == 0 ? 0 : failed(self, status, len, self->form->seal_name);
}

// Nonce, ciphertext and tag come as separate pointers because callers keep them in different
// places: the tag follows the ciphertext in decrypt and open, but is a local array in
// decrypt_detached.
int open_into(aead_object *self, const uint8_t *nonce, const input *aad, const uint8_t *in,
              uint8_t *out, size_t len, const uint8_t *tag) {
    const int status = on_key(self, len, [&] {
        return self->form->open(self->key, nonce, aad->data, aad->len, in, out, len, tag);
    });
    return status == 0 ? 0 : failed(self, status, len, self->form->open_name);
}

// A new string of `skip` bytes, the ciphertext and the tag; `prefix` fills
// the first `skip`.
PyObject *sealed(aead_object *self, call_arguments *a, const uint8_t *prefix, size_t skip) {
    uint8_t *out;
    // Sealing 100 bytes with a skip of 24 allocates 24 + 100 + 16 = 140: the ciphertext starts at
    // 24 and the tag at 124.
    PyObject *result = bytes_to_fill(skip + a->data.len + tag_size, &out);
    if (result != nullptr) {
        std::memmove(out, prefix, skip);
        if (seal_into(self, a, out + skip, out + skip + a->data.len) < 0) Py_CLEAR(result);
    }
    release_arguments(a);
    return result;
}

// The plaintext of the `total` bytes at `in`: ciphertext then tag.
PyObject *opened(aead_object *self, const uint8_t *nonce, const input *aad, const uint8_t *in,
                 size_t total) {
    // Cannot wrap below zero: get_arguments has already required the 16 tag bytes, and for open
    // the 24 nonce bytes that its caller takes off first.
    const size_t len = total - tag_size;
    uint8_t *out;
    PyObject *result = bytes_to_fill(len, &out);
    if (result != nullptr && open_into(self, nonce, aad, in, out, len, in + len) < 0) {
        // No plaintext is handed out when the tag does not match; the string is dropped and the
        // exception from open_into stands.
        discard_result(result); // zeroed by the module already
        result = nullptr;
    }
    return result;
}

// The arity test must come first, since the || stops there before args[0] to args[2] are read.
PyObject *encrypt_method(PyObject *self_object, PyObject *const *args, Py_ssize_t nargs) {
    aead_object *self = as_aead(self_object);
    call_arguments a;
    if (check_arity("encrypt", nargs, 3, 3) < 0 ||
        get_arguments(self, &a, args[0], args[1], "data", 0, nullptr, args[2]) < 0)
        return nullptr;
    return sealed(self, &a, nullptr, 0);
}

PyObject *seal_method(PyObject *self_object, PyObject *const *args, Py_ssize_t nargs) {
    aead_object *self = as_aead(self_object);
    call_arguments a;
    if (check_arity("seal", nargs, 3, 3) < 0 ||
        get_arguments(self, &a, args[0], args[1], "data", 0, nullptr, args[2]) < 0)
        return nullptr;
    // The nonce goes in front of the ciphertext, where open_method looks for it.
    return sealed(self, &a, a.nonce, xnonce_size);
}

PyObject *encrypt_detached_method(PyObject *self_object, PyObject *const *args, Py_ssize_t nargs) {
    aead_object *self = as_aead(self_object);
    call_arguments a;
    if (check_arity("encrypt_detached", nargs, 3, 3) < 0 ||
        get_arguments(self, &a, args[0], args[1], "data", 0, nullptr, args[2]) < 0)
        return nullptr;
    uint8_t *out, *tag;
    PyObject *ciphertext = bytes_to_fill(a.data.len, &out);
    // Tried only once the ciphertext string exists; a null tag_bytes therefore covers either
    // allocation failing, and the sealing is skipped.
    PyObject *tag_bytes = ciphertext != nullptr ? bytes_to_fill(tag_size, &tag) : nullptr;
    PyObject *result = nullptr;
    if (tag_bytes != nullptr && seal_into(self, &a, out, tag) == 0)
        result = PyTuple_Pack(2, ciphertext, tag_bytes);
    release_arguments(&a);
    // PyTuple_Pack takes references of its own, so these two are dropped on success as well; the X
    // forms cover a string that was never made.
    Py_XDECREF(ciphertext);
    Py_XDECREF(tag_bytes);
    return result;
}

// The output is taken after the inputs and released before them. Its view is held across the
// native call, which keeps a bytearray from being resized while it is written.
PyObject *encrypt_into_method(PyObject *self_object, PyObject *const *args, Py_ssize_t nargs) {
    aead_object *self = as_aead(self_object);
    call_arguments a;
    if (check_arity("encrypt_into", nargs, 4, 4) < 0 ||
        get_arguments(self, &a, args[0], args[1], "data", 0, nullptr, args[3]) < 0)
        return nullptr;
    output out;
    // The tag needs room too: 100 bytes of data want 116 in out. A longer out is accepted, and the
    // bytes past those 116 are not this call's.
    const size_t len = a.data.len, needed = len + tag_size;
    int status = output_get(&out, args[2], "out");
    if (status == 0) {
        if (out.len < needed) {
            PyErr_Format(PyExc_ValueError, "out holds %zu bytes, %zu are needed", out.len, needed);
            status = -1;
        } else {
            // Checked against needed and not len, because the tag is written as well. Data
            // starting at out + 110 for a 100-byte message clears the ciphertext but meets the tag
            // at 100 to 115, so it is copied first. Data starting exactly at out stays in place.
            status = input_apart(&a.data, out.data, needed);
            if (status == 0) status = seal_into(self, &a, out.data, out.data + len);
        }
        output_release(&out);
    }
    release_arguments(&a);
    return status < 0 ? nullptr : PyLong_FromSize_t(needed);
}

PyObject *decrypt_method(PyObject *self_object, PyObject *const *args, Py_ssize_t nargs) {
    aead_object *self = as_aead(self_object);
    call_arguments a;
    if (check_arity("decrypt", nargs, 3, 3) < 0 ||
        get_arguments(self, &a, args[0], args[1], "data", tag_size, tag_text, args[2]) < 0)
        return nullptr;
    PyObject *result = opened(self, a.nonce, &a.aad, a.data.data, a.data.len);
    release_arguments(&a);
    return result;
}

// Takes no nonce argument: it is the first 24 bytes of the data, hence the null passed to
// get_arguments and the larger minimum.
PyObject *open_method(PyObject *self_object, PyObject *const *args, Py_ssize_t nargs) {
    aead_object *self = as_aead(self_object);
    call_arguments a;
    if (check_arity("open", nargs, 2, 2) < 0 ||
        get_arguments(self, &a, nullptr, args[0], "sealed", xnonce_size + tag_size, sealed_text,
                      args[1]) < 0)
        return nullptr;
    std::memmove(a.nonce, a.data.data, xnonce_size);
    // Of 140 sealed bytes, 116 go on from offset 24, and opened splits them into 100 of ciphertext
    // and 16 of tag.
    PyObject *result =
        opened(self, a.nonce, &a.aad, a.data.data + xnonce_size, a.data.len - xnonce_size);
    release_arguments(&a);
    return result;
}

PyObject *decrypt_detached_method(PyObject *self_object, PyObject *const *args, Py_ssize_t nargs) {
    aead_object *self = as_aead(self_object);
    // Asked here as well as in get_arguments, so that a closed object is reported before a wrong
    // nonce or tag.
    if (check_arity("decrypt_detached", nargs, 4, 4) < 0 || usable(self) < 0) return nullptr;
    extension_state *state = type_state(self_object);
    // The nonce, then the tag, then the ciphertext and associated data.
    uint8_t nonce[xnonce_size], tag[tag_size];
    size_t length;
    // A tag of the wrong length raises InvalidTag, like one that does not match, while a wrong
    // nonce length has its own error. Both are copied into local arrays, so a failure here leaves
    // nothing to release.
    if (fixed_get(nonce, &length, args[0], "nonce", &self->form->nonce_size, 1,
                  state->nonce_length_error, status_nonce_length) < 0 ||
        fixed_get(tag, &length, args[2], "tag", &tag_size, 1, state->invalid_tag,
                  status_authentication) < 0)
        return nullptr;
    call_arguments a;
    // The minimum is 0, as the tag is apart: an empty ciphertext is a valid empty message.
    if (get_arguments(self, &a, nullptr, args[1], "ciphertext", 0, nullptr, args[3]) < 0)
        return nullptr;
    uint8_t *out;
    PyObject *result = bytes_to_fill(a.data.len, &out);
    if (result != nullptr &&
        open_into(self, nonce, &a.aad, a.data.data, out, a.data.len, tag) < 0) {
        discard_result(result);
        result = nullptr;
    }
    release_arguments(&a);
    return result;
}

PyObject *decrypt_into_method(PyObject *self_object, PyObject *const *args, Py_ssize_t nargs) {
    aead_object *self = as_aead(self_object);
    call_arguments a;
    if (check_arity("decrypt_into", nargs, 4, 4) < 0 ||
        get_arguments(self, &a, args[0], args[1], "data", tag_size, tag_text, args[3]) < 0)
        return nullptr;
    // Only the plaintext has to fit: 116 bytes of data need 100 in out.
    const size_t len = a.data.len - tag_size;
    output out;
    int status = output_get(&out, args[2], "out");
    if (status == 0) {
        if (out.len < len) {
            PyErr_Format(PyExc_ValueError, "out holds %zu bytes, %zu are needed", out.len, len);
            status = -1;
        } else {
            // The whole input apart (ciphertext and tag) where it overlaps out.
            status = input_apart(&a.data, out.data, len);
            // The data pointers are read after input_apart, which may have moved the input to a
            // copy. Ciphertext and tag move together, so the tag is still at len.
            if (status == 0)
                status =
                    open_into(self, a.nonce, &a.aad, a.data.data, out.data, len, a.data.data + len);
        }
        output_release(&out);
    }
    release_arguments(&a);
    return status < 0 ? nullptr : PyLong_FromSize_t(len);
}

PyObject *release_method(PyObject *self_object, PyObject *) {
    aead_object *self = as_aead(self_object);
    // Set before running is looked at, and with the GIL held throughout, so either this call wipes
    // the key or the last running one does. New calls are refused from here on. Releasing twice
    // does no harm.
    self->released = true;
    if (self->running == 0) secure_wipe(self->key, sizeof self->key);
    Py_RETURN_NONE;
}

void dealloc(PyObject *self_object) {
    aead_object *self = as_aead(self_object);
    PyTypeObject *type = Py_TYPE(self_object);
    // Wiped whether or not release() was called. No call can be running, as each holds a reference
    // to the object.
    secure_wipe(self->key, sizeof self->key);
    Py_XDECREF(self->owner);
    PyObject_Free(self_object);
    // Instances of a heap type own a reference to it; it goes last, after the memory is freed.
    Py_DECREF(type);
}

// Expands to two fields of PyMethodDef, the pointer and its flag. The step through void (*)() is
// the usual way to cast between unlike function types without a compiler warning; Python casts
// back according to METH_FASTCALL.
#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL

PyMethodDef methods[] = {
    {"encrypt", FASTCALL(encrypt_method), "ciphertext followed by the 16-byte tag"},
    {"decrypt", FASTCALL(decrypt_method), "the plaintext of ciphertext and tag, or InvalidTag"},
    {"encrypt_into", FASTCALL(encrypt_into_method), "ciphertext and tag into out"},
    {"decrypt_into", FASTCALL(decrypt_into_method), "the plaintext into out, zeroed on InvalidTag"},
    {"encrypt_detached", FASTCALL(encrypt_detached_method), "ciphertext and tag apart"},
    {"decrypt_detached", FASTCALL(decrypt_detached_method),
     "the plaintext under a tag given apart"},
    {"seal", FASTCALL(seal_method), "nonce, ciphertext and tag as one string"},
    {"open", FASTCALL(open_method), "the plaintext of what seal returned"},
    {"release", release_method, METH_NOARGS, "wipes the key, or has the last running call wipe it"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char *>("One key of ChaCha20-Poly1305 or XChaCha20-Poly1305.")},
    {0, nullptr},
};

// Instantiation from Python is disallowed, so objects come from context_new with every field set.
PyType_Spec spec = {"chacha20._extension.AeadContext", sizeof(aead_object), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

// A context of a copy of the key.
PyObject *context_new(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                      const char *function, const aead_form *which) {
    if (check_arity(function, nargs, 2, 2) < 0) return nullptr;
    extension_state *state = module_state(module);
    input key;
    if (key_get(state, &key, args[0], "key", 32) < 0) return nullptr;
    aead_object *self = PyObject_New(aead_object, state->aead_type);
    if (self != nullptr) {
        (void)copy_secret(self->key, key.data, sizeof self->key);
        self->form = which;
        self->owner = Py_NewRef(args[1]);
        self->running = 0;
        self->released = false;
    }
    // Reached also when the allocation failed, since the key's buffer is held by then.
    input_release(&key);
    return reinterpret_cast<PyObject *>(self);
}

} // namespace

// Tying the type to the module is what lets a method reach the module's state from its object.
PyTypeObject *aead_type_new(PyObject *module) {
    return reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

PyObject *chacha20poly1305_context_new(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    return context_new(module, args, nargs, "chacha20poly1305", &chacha20poly1305);
}

PyObject *xchacha20poly1305_context_new(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    return context_new(module, args, nargs, "xchacha20poly1305", &xchacha20poly1305);
}
