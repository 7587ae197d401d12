// Multi-phase initialisation shared by the three modules: the create step, the head of
// the exec step (re-initialisation guard, version warning, sys.modules entry) and the
// failure path with the module's traceback entry.
#include "runtime.h"

#include <cstdio>
#include <cstdlib>

#ifndef TX_BUILD_MAJOR
#define TX_BUILD_MAJOR PY_MAJOR_VERSION
#define TX_BUILD_MINOR PY_MINOR_VERSION
#endif

namespace tx {

namespace {

int64_t current_interpreter_id() noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_GetID(PyInterpreterState_Get());
#else
    return PyInterpreterState_GetID(PyThreadState_Get()->interp);
#endif
}

/// Copies spec.<from> to the namespace under <to>; a missing attribute is skipped.
int copy_spec_attribute(PyObject *spec, PyObject *dict, const char *from, const char *to,
                        bool store_none) noexcept {
    PyObject *value = PyObject_GetAttrString(spec, from);
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    int result = 0;
    if (store_none || value != Py_None) result = PyDict_SetItemString(dict, to, value);
    Py_DECREF(value);
    return result;
}

PyObject *create_module(ModuleState *state, PyObject *spec) noexcept {
    int64_t id = current_interpreter_id();
    if (state->interpreter_id == -1) {
        state->interpreter_id = id;
        if (id == -1) return nullptr;
    } else if (state->interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (state->module) {
        Py_INCREF(state->module);
        return state->module;
    }
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject *module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    PyObject *dict = PyModule_GetDict(module);
    if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

/// Compares the build's major.minor version with the running interpreter's.
int check_version(const ModuleState &state) noexcept {
    int runtime_major, runtime_minor;
#if PY_VERSION_HEX >= 0x030B0000
    runtime_major = static_cast<int>((Py_Version >> 24) & 0xFF);
    runtime_minor = static_cast<int>((Py_Version >> 16) & 0xFF);
#else
    const char *text = Py_GetVersion();
    char *end = nullptr;
    runtime_major = static_cast<int>(std::strtol(text, &end, 10));
    runtime_minor = (end && *end == '.') ? static_cast<int>(std::strtol(end + 1, nullptr, 10)) : 0;
#endif
    if (runtime_major == TX_BUILD_MAJOR && runtime_minor == TX_BUILD_MINOR) return 0;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  TX_BUILD_MAJOR, TX_BUILD_MINOR, state.version_label, "does not match",
                  runtime_major, runtime_minor);
    return PyErr_WarnEx(nullptr, message, 1);
}

/// `__getattr__` of a module whose initialisation failed; `self` holds the module's full
/// name and its namespace. Another thread that waited for that initialisation can still
/// hold the module: the import system hands a module it found in sys.modules back after
/// the wait, whatever became of it. A name missing there is read from the module that a
/// new import of the full name gives, so that thread imports again itself and meets the
/// same failure or the finished module, never the half-made one.
PyObject *read_from_a_new_import(PyObject *self, PyObject *name) noexcept {
    PyObject *full_name = PyTuple_GET_ITEM(self, 0);
    PyObject *failed_namespace = PyTuple_GET_ITEM(self, 1);
    PyObject *imported = PyImport_Import(full_name);
    if (!imported) return nullptr;
    PyObject *value = nullptr;
    if (PyModule_Check(imported) && PyModule_GetDict(imported) == failed_namespace) {
        // The failed module itself was put back into sys.modules: nothing newer to ask.
        PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", full_name, name);
    } else {
        value = PyObject_GetAttr(imported, name);
    }
    Py_DECREF(imported);
    return value;
}

PyMethodDef read_from_a_new_import_def = {"__getattr__", read_from_a_new_import, METH_O, nullptr};

/// Gives the failed module `read_from_a_new_import` as its `__getattr__`, leaving the
/// pending error as it is. When even that cannot be made (memory exhausted), the module
/// stays as it is: the error being reported is the import's own.
void forward_missing_names(const ModuleState &state, PyObject *module) noexcept {
    PendingError pending;
    PyObject *namespace_ = PyModule_GetDict(module);
    PyObject *full_name = PyUnicode_FromString(state.full_name);
    PyObject *self = full_name ? PyTuple_Pack(2, full_name, namespace_) : nullptr;
    PyObject *function = self ? PyCFunction_New(&read_from_a_new_import_def, self) : nullptr;
    if (!function || PyDict_SetItemString(namespace_, "__getattr__", function) < 0) PyErr_Clear();
    Py_XDECREF(function);
    Py_XDECREF(self);
    Py_XDECREF(full_name);
    pending.restore();
}

int exec_module(ModuleState *state, PyObject *module) noexcept {
    // 1. Guard.
    if (state->module) {
        if (state->module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     state->short_name);
        return -1;
    }
    // 2.-3. Remember the module, its namespace and the built-ins.
    Py_INCREF(module);
    state->module = module;
    PyObject *dict = PyModule_GetDict(module);
    Py_INCREF(dict);
    Py_XSETREF(state->dict, dict);
    PyObject *builtins = PyImport_AddModule("builtins");
    if (!builtins) goto forget;
    Py_INCREF(builtins);
    Py_XSETREF(state->builtins, builtins);
    // 4.-6. __builtins__, version warning, constants.
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) goto forget;
    if (check_version(*state) < 0) goto forget;
    try {
        Constant::make_all();
    } catch (...) {
        restore_python_error();
        goto forget;
    }
    {
        Frame ctx{nullptr, state, nullptr, 1};
        try {
            // 7. sys.modules entry under the full name, unless one is there already.
            py::object modules = borrow(PyImport_GetModuleDict());
            py::str full_name(state->full_name);
            if (!contains(modules, full_name)) modules[full_name] = borrow(module);
            // 8. The module's own preparation and body.
            state->body(ctx);
            return 0;
        } catch (...) {
            restore_python_error();
        }
        add_traceback(state->traceback_name, state->traceback_file, ctx.line, state->dict);
    }
forget:
    forward_missing_names(*state, state->module);
    Py_CLEAR(state->module);
    return -1;
}

/// The slots of one module, bound to its state.
template <ModuleState &State>
struct Slots {
    static PyObject *create(PyObject *spec, PyModuleDef *) noexcept { return create_module(&State, spec); }
    static int exec(PyObject *module) noexcept { return exec_module(&State, module); }
};

template <ModuleState &State>
PyObject *init_entry() noexcept {
    ModuleState &state = State;
    if (!state.def.m_name) {
        state.slots[0] = {Py_mod_create, reinterpret_cast<void *>(Slots<State>::create)};
        state.slots[1] = {Py_mod_exec, reinterpret_cast<void *>(Slots<State>::exec)};
        state.slots[2] = {0, nullptr};
        state.def = {PyModuleDef_HEAD_INIT, state.short_name, nullptr, 0, nullptr,
                     state.slots, nullptr, nullptr, nullptr};
    }
    return PyModuleDef_Init(&state.def);
}

}  // namespace

PyObject *module_init_entry(ModuleState &state) noexcept {
    if (&state == &package_module) return init_entry<package_module>();
    if (&state == &loader_module) return init_entry<loader_module>();
    return init_entry<analysis_module>();
}

}  // namespace tx
