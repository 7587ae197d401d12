// The module bodies' import statements, with the interpreter's rules for taking a
// module from sys.modules and a name from an imported module.
#include "runtime.h"

#include <cstring>

namespace tx {

namespace {

bool still_initialising(py::handle module) {
    PyObject *spec = PyObject_GetAttrString(module.ptr(), "__spec__");
    if (!spec) {
        PyErr_Clear();
        return false;
    }
    py::object owned = steal(spec);
    PyObject *flag = PyObject_GetAttrString(spec, "_initializing");
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    return truth(steal(flag));
}

}  // namespace

void bind_global(const Frame &ctx, const char *name, py::handle value) {
    if (PyDict_SetItemString(ctx.module->dict, name, value.ptr()) < 0) raise_pending();
}

py::object import_module(const Frame &ctx, const char *name) {
    py::str full_name(name);
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *found = PyDict_GetItemWithError(modules, full_name.ptr());
    if (found) {
        py::object module = borrow(found);
        if (!still_initialising(module)) return module;
    } else if (PyErr_Occurred()) {
        raise_pending();
    }
    py::dict locals;
    py::object top = steal(PyImport_ImportModuleLevelObject(full_name.ptr(), ctx.module->dict,
                                                            locals.ptr(), nullptr, 0));
    const char *dot = std::strchr(name, '.');
    if (!dot) return top;
    found = PyDict_GetItemWithError(modules, full_name.ptr());
    if (found) return borrow(found);
    if (PyErr_Occurred()) raise_pending();
    PyObject *sub = PyObject_GetAttrString(top.ptr(), dot + 1);
    if (sub) return steal(sub);
    // A missing submodule, not a failed read (MemoryError), is ModuleNotFoundError.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
    PyErr_Clear();
    raise(PyExc_ModuleNotFoundError, "No module named '%U'", full_name.ptr());
}

void import_names(const Frame &ctx, const char *module_name, std::initializer_list<const char *> names) {
    py::str full_name(module_name);
    py::list fromlist;
    for (const char *n : names) fromlist.append(py::str(n));
    py::dict locals;
    py::object module = steal(PyImport_ImportModuleLevelObject(
        full_name.ptr(), ctx.module->dict, locals.ptr(), fromlist.ptr(), 0));
    for (const char *n : names) {
        py::str name(n);
        PyObject *value = PyObject_GetAttr(module.ptr(), name.ptr());
        if (!value) {
            bool missing = PyErr_ExceptionMatches(PyExc_AttributeError);
            PyErr_Clear();
            if (missing) {
                py::object module_name_obj = module.attr("__name__");
                py::str submodule = py::str("{}.{}").format(module_name_obj, name);
                value = PyDict_GetItemWithError(PyImport_GetModuleDict(), submodule.ptr());
                if (!value && PyErr_Occurred()) raise_pending();
                Py_XINCREF(value);
            }
            if (!value) raise(PyExc_ImportError, "cannot import name %S", name.ptr());
        }
        py::object owned = steal(value);
        if (PyDict_SetItem(ctx.module->dict, name.ptr(), owned.ptr()) < 0) raise_pending();
    }
}

}  // namespace tx
