// The package module tarvix_cf: imports the loader module from the library file, has it
// register the submodule finder, and re-exports three functions of the analysis module.
#include "runtime.h"
#include "names.h"

namespace tx {

namespace {

const char *const reexported[] = {"sk_feature_selection", "sk_model_building", "tq_cf_inference"};

/// `from .<module> import names` (or `from . import names` for an empty module name),
/// binding each name in the package namespace before the next is taken.
void import_relative(Frame &ctx, py::handle module_name, const char *const *names, size_t count) {
    py::list fromlist;
    for (size_t i = 0; i < count; ++i) fromlist.append(py::str(names[i]));
    py::dict locals;
    py::object imported = steal(PyImport_ImportModuleLevelObject(
        module_name.ptr(), ctx.module->dict, locals.ptr(), fromlist.ptr(), 1));
    py::object imported_name = imported.attr("__name__");
    for (size_t i = 0; i < count; ++i) {
        py::str name(names[i]);
        PyObject *value = PyObject_GetAttr(imported.ptr(), name.ptr());
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
            PyErr_Clear();
            py::str submodule = py::str("{}.{}").format(imported_name, name);
            value = PyDict_GetItemWithError(PyImport_GetModuleDict(), submodule.ptr());
            if (!value) {
                if (PyErr_Occurred()) raise_pending();
                raise(PyExc_ImportError, "cannot import name %S", name.ptr());
            }
            Py_INCREF(value);
        }
        py::object owned = steal(value);
        if (PyDict_SetItem(ctx.module->dict, name.ptr(), owned.ptr()) < 0) raise_pending();
    }
}

void package_body(Frame &ctx) {
    static const char *const loader_names[] = {"compiledtarvix"};
    STEP; import_relative(ctx, id::text_empty, loader_names, 1);
    STEP; ctx.global(id::compiledtarvix).attr(id::libtarvixcfpython_cython_submodule)();
    STEP; import_relative(ctx, id::cfr_helper, reexported, 3);
    STEP; bind_global(ctx, "__test__", py::dict());
}

}  // namespace

ModuleState package_module{"tarvix_cf", "tarvix_cf", "tarvix_cf.__init__", "init tarvix_cf",
                           "tarvix_cf/__init__", package_body};

}  // namespace tx

extern "C" PYBIND11_EXPORT PyObject *PyInit_tarvix_cf() { return tx::module_init_entry(tx::package_module); }
