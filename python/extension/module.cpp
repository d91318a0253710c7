// The module chacha20._extension: its state, its functions, its types.
#include "extension.h"

namespace {

// Visits the same nine references that clear() drops, and the two lists must stay in step: a field
// held but not visited hides a cycle from the collector. Fields that exec has not filled yet are
// null, and Py_VISIT skips those.
int traverse(PyObject *module, visitproc visit, void *arg) {
    extension_state *state = module_state(module);
    Py_VISIT(state->errors);
    Py_VISIT(state->key_length_error);
    Py_VISIT(state->nonce_length_error);
    Py_VISIT(state->position_error);
    Py_VISIT(state->counter_exhausted_error);
    Py_VISIT(state->invalid_tag);
    Py_VISIT(state->cipher_type);
    Py_VISIT(state->aead_type);
    Py_VISIT(state->stream_type);
    return 0;
}

// Py_CLEAR nulls a field before dropping its reference, so this can run twice, first for the
// collector and again through free_module, without a double release.
int clear(PyObject *module) {
    extension_state *state = module_state(module);
    Py_CLEAR(state->errors);
    Py_CLEAR(state->key_length_error);
    Py_CLEAR(state->nonce_length_error);
    Py_CLEAR(state->position_error);
    Py_CLEAR(state->counter_exhausted_error);
    Py_CLEAR(state->invalid_tag);
    Py_CLEAR(state->cipher_type);
    Py_CLEAR(state->aead_type);
    Py_CLEAR(state->stream_type);
    return 0;
}

void free_module(void *module) { clear(static_cast<PyObject *>(module)); }

// The slot keeps the reference that the type's maker returned, while PyModule_AddType takes its
// own for the module's attribute. It is stored before the outcome is known, so clear() drops it
// even when the add fails. A null type means its maker has already set the exception.
int add_type(PyObject *module, PyTypeObject **slot, PyTypeObject *type) {
    *slot = type;
    return type == nullptr ? -1 : PyModule_AddType(module, type);
}

// Runs once for a new module object and fills that object's own state. A failure returns -1 at
// once with the exception set; the references stored so far stay in the state for clear() to drop.
int exec(PyObject *module) {
    extension_state *state = module_state(module);
    state->errors = PyImport_ImportModule("chacha20.errors");
    if (state->errors == nullptr) return -1;
    struct {
        PyObject **slot;
        const char *name;
    } classes[] = {
        {&state->key_length_error, "KeyLengthError"},
        {&state->nonce_length_error, "NonceLengthError"},
        {&state->position_error, "PositionError"},
        {&state->counter_exhausted_error, "CounterExhaustedError"},
        {&state->invalid_tag, "InvalidTag"},
    };
    // The attribute reference is new and goes straight into the state, which owns it from then on.
    for (auto &c : classes)
        if ((*c.slot = PyObject_GetAttrString(state->errors, c.name)) == nullptr) return -1;
    if (add_type(module, &state->cipher_type, cipher_type_new(module)) < 0 ||
        add_type(module, &state->aead_type, aead_type_new(module)) < 0 ||
        add_type(module, &state->stream_type, stream_type_new(module)) < 0)
        return -1;
    return PyModule_AddStringConstant(module, "name", "extension");
}

// The detour through void (*)() lets a three-argument function be stored as a PyCFunction without
// a cast-type warning; METH_FASTCALL tells the interpreter the real signature, so the two must
// stay together.
#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL

PyMethodDef functions[] = {
    {"chacha20", FASTCALL(chacha20_context_new),
     "chacha20(key, nonce, counter): a ChaCha20 context, 8- or 12-byte nonce"},
    {"xchacha20", FASTCALL(xchacha20_context_new),
     "xchacha20(key, nonce, counter): an XChaCha20 context, 24-byte nonce"},
    {"hchacha20", FASTCALL(hchacha20_subkey), "hchacha20(key, nonce): the 32-byte subkey"},
    {"chacha20poly1305", FASTCALL(chacha20poly1305_context_new),
     "chacha20poly1305(key, owner): a ChaCha20-Poly1305 context of a copy of the key"},
    {"xchacha20poly1305", FASTCALL(xchacha20poly1305_context_new),
     "xchacha20poly1305(key, owner): an XChaCha20-Poly1305 context of a copy of the key"},
    {"secretstream_push", FASTCALL(secretstream_push_new),
     "secretstream_push(key, header): a stream to push"},
    {"secretstream_pull", FASTCALL(secretstream_pull_new),
     "secretstream_pull(key, header): a stream to pull"},
    {nullptr, nullptr, 0, nullptr},
};

// An exec slot makes the initialisation multi-phase: PyInit__extension only hands over the
// definition, and the interpreter creates the module before it calls exec.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "chacha20._extension",
    "The package's binding as a CPython extension: the calls of the _chacha20 and "
    "_chacha20poly1305 modules, linked in, on the stable ABI of CPython 3.11.",
    sizeof(extension_state),
    functions,
    slots,
    traverse,
    clear,
    free_module,
};

} // namespace

extension_state *module_state(PyObject *module) {
    return static_cast<extension_state *>(PyModule_GetState(module));
}

// Works only for an object whose exact type was made with PyType_FromModuleAndSpec, since the
// lookup reads the module from that type and not from its bases.
extension_state *type_state(PyObject *self) {
    return static_cast<extension_state *>(PyType_GetModuleState(Py_TYPE(self)));
}

// The message quotes `most`: push given two arguments says "push() takes 3 arguments (2 given)".
int check_arity(const char *function, Py_ssize_t nargs, Py_ssize_t least, Py_ssize_t most) {
    if (nargs >= least && nargs <= most) return 0;
    PyErr_Format(PyExc_TypeError, "%s() takes %zd arguments (%zd given)", function, most, nargs);
    return -1;
}

extern "C" __attribute__((visibility("default"))) PyObject *PyInit__extension(void) {
    return PyModuleDef_Init(&definition);
}
