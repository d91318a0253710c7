// The CPython extension chacha20._extension in an interpreter of this
// program's own, for the tests that watch its calls from the outside (the
// stack scan, the register scan, the constant-time check): the interpreter
// the headers come with, embedded, with the package's errors.py from the
// source tree and the extension file from the build tree, nothing else of
// the package (no module file, no ctypes).
#pragma once

#include <Python.h>
#include <gtest/gtest.h>
#include <valgrind/valgrind.h>

#include <cstdlib>
#include <string>

#include "hex.h"

namespace embedded {

// The interpreter, started at the first use and kept for the program's life.
// Under valgrind its own start is no business of the tests': memcheck
// reports nothing of it (the constant-time check turns reports on for the
// calls it watches).
inline PyObject *extension() {
    static PyObject *module = [] {
        VALGRIND_DISABLE_ERROR_REPORTING;
        // Allocations through malloc, which valgrind follows, rather than
        // the interpreter's pools, whose reads of its own headers it flags.
        setenv("PYTHONMALLOC", "malloc", 1);
        Py_InitializeEx(0);
        const std::string setup =
            "import importlib.util, sys, types\n"
            "package = types.ModuleType('chacha20')\n"
            "package.__path__ = [r'" CHACHA20_PACKAGE_DIR "']\n"
            "sys.modules['chacha20'] = package\n"
            "spec = importlib.util.spec_from_file_location('chacha20._extension', "
            "r'" CHACHA20_EXTENSION_FILE "')\n"
            "module = importlib.util.module_from_spec(spec)\n"
            "sys.modules[spec.name] = module\n"
            "spec.loader.exec_module(module)\n";
        if (PyRun_SimpleString(setup.c_str()) != 0) return static_cast<PyObject *>(nullptr);
        return PyImport_ImportModule("chacha20._extension");
    }();
    EXPECT_NE(module, nullptr) << "chacha20._extension did not load";
    return module;
}

// A new reference of bytes.
inline PyObject *bytes(const Bytes &b) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(b.data()),
                                     Py_ssize_t(b.size()));
}

inline Bytes of(PyObject *bytes_object) {
    const auto *p = reinterpret_cast<const uint8_t *>(PyBytes_AsString(bytes_object));
    return Bytes(p, p + PyBytes_Size(bytes_object));
}

// The message of the exception set, cleared; empty when none is.
inline std::string error() {
    if (!PyErr_Occurred()) return "";
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject *text = PyObject_Str(value != nullptr ? value : type);
    std::string message = text != nullptr ? PyUnicode_AsUTF8(text) : "?";
    Py_XDECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return message;
}

// An owned reference, released at the end of its scope.
struct Ref {
    PyObject *p;
    explicit Ref(PyObject *o = nullptr) : p(o) {}
    Ref(Ref &&other) noexcept : p(other.p) { other.p = nullptr; }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(p); }
    operator PyObject *() const { return p; }
};

} // namespace embedded
