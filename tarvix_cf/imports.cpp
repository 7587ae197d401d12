// The module bodies' import statements, with the interpreter's rules for taking a
// module from sys.modules and a name from an imported module.
#include "runtime.h"

#include <cstring>

namespace tx {

namespace {

/// Whether another import is still initialising the module: its spec's `_initializing`.
/// A module without a spec, or a spec without the flag, is complete; any other failure of
/// a read (MemoryError) is raised, not taken for a complete module, which the caller would
/// then get half-made.
bool still_initialising(py::handle module) {
    py::object spec = optional_attribute(module, py::str("__spec__"));
    if (!spec) return false;
    py::object flag = optional_attribute(spec, py::str("_initializing"));
    return flag && truth(flag);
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
    // A missing submodule, not a failed read (MemoryError), is ModuleNotFoundError.
    py::object sub = optional_attribute(top, py::str(dot + 1));
    if (!sub) raise(PyExc_ModuleNotFoundError, "No module named '%U'", full_name.ptr());
    return sub;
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
        // As the import statement does: a name the module does not hold is looked up among
        // the submodules in sys.modules; any other failure of the read (MemoryError) is
        // raised as it is.
        py::object value = optional_attribute(module, name);
        if (!value) {
            py::object module_name_obj = module.attr("__name__");
            py::str submodule = py::str("{}.{}").format(module_name_obj, name);
            PyObject *found = PyDict_GetItemWithError(PyImport_GetModuleDict(), submodule.ptr());
            if (!found && PyErr_Occurred()) raise_pending();
            if (!found) raise(PyExc_ImportError, "cannot import name %S", name.ptr());
            value = borrow(found);
        }
        if (PyDict_SetItem(ctx.module->dict, name.ptr(), value.ptr()) < 0) raise_pending();
    }
}

}  // namespace tx
