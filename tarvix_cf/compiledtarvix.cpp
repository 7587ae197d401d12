// The loader module tarvix_cf.compiledtarvix: the meta-path finder that serves the
// package's submodules from this same library file, and its registration function.
#include "runtime.h"
#include "names.h"

namespace tx {

namespace {

// Set by loader_body and replaced on a rerun; finder_init calls it in its two-argument form,
// naming the class explicitly.
PyObject *builtin_super = nullptr;  // strong, for the life of the process

// The class is read from the module globals at each call, so super starts after whatever is bound
// under that name then; name_filter is stored only after the base initializer has returned.
py::object finder_init(Frame &ctx, py::handle self, py::handle name_filter) {
    STEP; py::object cls = ctx.global(id::CythonPackageMetaPathFinder);
    STEP; borrow(builtin_super)(cls, self).attr(id::dunder_init)();
    STEP; self.attr(id::name_filter) = name_filter;
    return py::none();
}
FunctionDef def_finder_init = define<finder_init>(
    loader_module, "__init__", "CythonPackageMetaPathFinder.__init__",
    "CythonPackageMetaPathFinder.__init__", {"self", "name_filter"}, __LINE__);

// A name that starts with name_filter gets an ExtensionFileLoader for this module's own __file__,
// the library that holds the init entries of the package's modules; any other name gets None, so
// the next finder on sys.meta_path is asked. The path argument is ignored.
py::object finder_find_module(Frame &ctx, py::handle self, py::handle fullname, py::handle) {
    STEP; py::object startswith = fullname.attr(id::startswith);
    STEP; py::object matches = startswith(self.attr(id::name_filter));
    STEP; if (!truth(matches)) return py::none();
    STEP; py::object loader_class = ctx.global(id::importlib).attr(id::machinery).attr(id::ExtensionFileLoader);
    STEP; py::object path = ctx.global(id::dunder_file);
    STEP; return loader_class(fullname, path);
}
FunctionDef def_finder_find_module = define<finder_find_module>(
    loader_module, "find_module", "CythonPackageMetaPathFinder.find_module",
    "CythonPackageMetaPathFinder.find_module", {"self", "fullname", "path"}, __LINE__);

// The finder is appended, so finders already on sys.meta_path are consulted first, and each call
// appends one more finder. An exact list takes the direct C append, anything else its append
// method.
py::object register_finder(Frame &ctx) {
    STEP; py::object meta_path = ctx.global(id::sys).attr(id::meta_path);
    STEP; py::object finder = ctx.global(id::CythonPackageMetaPathFinder)(id::text_tarvix_cf.obj());
    STEP; if (PyList_CheckExact(meta_path.ptr())) {
        if (PyList_Append(meta_path.ptr(), finder.ptr()) < 0) raise_pending();
    } else {
        meta_path.attr(id::append)(finder);
    }
    return py::none();
}
FunctionDef def_register_finder = [] {
    FunctionDef def = define<register_finder>(
        loader_module, "libtarvixcfpython_cython_submodule", "libtarvixcfpython_cython_submodule",
        "libtarvixcfpython_cython_submodule", {}, __LINE__);
    // Calls with any argument are refused before the body runs, with no traceback entry.
    def.no_arguments = true;
    return def;
}();

/// The class statement: bases resolved, metaclass derived, namespace from __prepare__.
py::object make_finder_class(Frame &ctx) {
    py::object base = ctx.global(id::importlib).attr(id::abc).attr(id::MetaPathFinder);
    py::tuple orig_bases = py::make_tuple(base);
    py::object bases = orig_bases;
    // As in a class statement, only a base that is not a type may supply __mro_entries__ to
    // replace the bases.
    if (!PyType_Check(base.ptr())) {
        // As in the class statement, only AttributeError means that there is none.
        py::object mro_entries = optional_attribute(base, id::mro_entries);
        if (mro_entries) bases = mro_entries(orig_bases);
    }
    // The metaclass is the type of the single base, with no further derivation across bases.
    py::object metaclass = borrow(reinterpret_cast<PyObject *>(Py_TYPE(bases[py::int_(0)].ptr())));
    py::object name = id::CythonPackageMetaPathFinder.obj();
    py::object prepare = optional_attribute(metaclass, id::dunder_prepare);
    py::object ns = prepare ? prepare(name, bases) : py::object(py::dict());
    ns["__module__"] = py::str("tarvix_cf.compiledtarvix");
    ns["__qualname__"] = name;
    // __orig_bases__ is recorded only when __mro_entries__ returned a new bases object.
    if (!bases.is(orig_bases)) ns["__orig_bases__"] = orig_bases;
    ns["__init__"] = make_function(def_finder_init);
    ns["find_module"] = make_function(def_finder_find_module);
    return metaclass(name, bases, ns);
}

void loader_body(Frame &ctx) {
    // Preparation: the built-in super, fetched once; the code objects.
    py::object super = builtin(*ctx.module, "super");
    Py_XSETREF(builtin_super, super.release().ptr());
    prepare_function(def_finder_init);
    prepare_function(def_finder_find_module);
    prepare_function(def_register_finder);

    // importlib must be bound before make_finder_class reads it, and the from-import of abc makes
    // sure the submodule is loaded, so the lookup of importlib.abc succeeds.
    STEP; bind_global(ctx, "sys", import_module(ctx, "sys"));
    STEP; bind_global(ctx, "importlib", import_module(ctx, "importlib"));
    STEP; import_names(ctx, "importlib", {"abc"});
    STEP; bind_global(ctx, "CythonPackageMetaPathFinder", make_finder_class(ctx));
    // The package body calls this name right after importing compiledtarvix, so the finder is in
    // place before it imports cfr_helper.
    STEP; bind_global(ctx, "libtarvixcfpython_cython_submodule", make_function(def_register_finder));
    STEP; bind_global(ctx, "__test__", py::dict());
}

}  // namespace

ModuleState loader_module{"compiledtarvix", "tarvix_cf.compiledtarvix", "tarvix_cf.compiledtarvix",
                          "init tarvix_cf.compiledtarvix", "tarvix_cf/compiledtarvix", loader_body};

}  // namespace tx

extern "C" PYBIND11_EXPORT PyObject *PyInit_compiledtarvix() {
    return tx::module_init_entry(tx::loader_module);
}
