// The library's function type: argument binding with the interpreter's error texts,
// the dispatch point that turns C++ exceptions back into Python errors and adds the
// traceback entry, and the attributes of a Python function (enough for
// inspect.signature).
#include "runtime.h"

#include <structmember.h>

#include <cstring>
#include <map>

namespace tx {

AnalysisBuiltins analysis_builtins;

// ---------------------------------------------------------------------------------
// Constants

static std::vector<Constant *> &constant_registry() {
    static std::vector<Constant *> registry;
    return registry;
}

Constant::Constant(std::function<py::object()> make) : make_(std::move(make)) {
    constant_registry().push_back(this);
}

void Constant::make_all() {
    for (Constant *c : constant_registry()) {
        if (!c->value_) c->value_ = c->make_().release().ptr();
    }
}

Str::Str(const char *text)
    : Constant([text] { return steal(PyUnicode_InternFromString(text)); }), text_(text) {}

KwNames::KwNames(std::initializer_list<const char *> names)
    : Constant([list = std::vector<const char *>(names)] {
          py::tuple t(list.size());
          for (size_t i = 0; i < list.size(); ++i) t[i] = steal(PyUnicode_InternFromString(list[i]));
          return py::object(t);
      }) {}

// ---------------------------------------------------------------------------------
// Errors and small operations

void restore_python_error() noexcept {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "tarvix_cf: unknown C++ exception");
    }
}

void unbound_local(const char *name) {
    raise(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", name);
}

bool equals(py::handle a, py::handle b) {
    return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

py::object format_text(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return borrow(value.ptr());
    return steal(PyObject_Format(value.ptr(), nullptr));
}

std::vector<py::object> unpack(py::handle value, size_t n) {
    std::vector<py::object> items;
    items.reserve(n);
    PyObject *v = value.ptr();
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
        if (size == static_cast<Py_ssize_t>(n)) {
            for (size_t i = 0; i < n; ++i) items.push_back(borrow(PySequence_Fast_GET_ITEM(v, i)));
            return items;
        }
        if (size > static_cast<Py_ssize_t>(n))
            raise(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)n);
        raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", size, size == 1 ? "" : "s");
    }
    py::object it = steal(PyObject_GetIter(v));
    for (size_t i = 0; i < n; ++i) {
        PyObject *item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) raise_pending();
            raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", (Py_ssize_t)i,
                  i == 1 ? "" : "s");
        }
        items.push_back(steal(item));
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)n);
    }
    if (PyErr_Occurred()) raise_pending();
    return items;
}

py::object call_kw(py::handle callable, std::initializer_list<py::handle> args, py::handle kwnames,
                   std::initializer_list<py::handle> kwvalues) {
    std::vector<PyObject *> stack;
    stack.reserve(args.size() + kwvalues.size() + 1);
    stack.push_back(nullptr);  // room for PY_VECTORCALL_ARGUMENTS_OFFSET
    for (py::handle a : args) stack.push_back(a.ptr());
    for (py::handle v : kwvalues) stack.push_back(v.ptr());
    return steal(PyObject_Vectorcall(callable.ptr(), stack.data() + 1,
                                     args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kwnames ? kwnames.ptr() : nullptr));
}

// ---------------------------------------------------------------------------------
// Traceback entries

void add_traceback(const char *function_name, const char *file_name, int line, PyObject *globals) {
    // One empty code object per (function, line): its first line is the line shown.
    static std::map<std::pair<std::string, int>, PyCodeObject *> code_cache;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    auto key = std::make_pair(std::string(function_name), line);
    PyCodeObject *code;
    auto found = code_cache.find(key);
    if (found != code_cache.end()) {
        code = found->second;
    } else {
        code = PyCode_NewEmpty(file_name, function_name, line);
        if (!code) {
            PyErr_Clear();
            PyErr_Restore(type, value, tb);
            return;
        }
        code_cache.emplace(key, code);
    }
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    if (!frame) {
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return;
    }
    PyErr_Restore(type, value, tb);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

// ---------------------------------------------------------------------------------
// The function type

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionDef *def;
    PyObject *name;        // __name__
    PyObject *qualname;    // __qualname__
    PyObject *module;      // __module__
    PyObject *doc;         // __doc__
    PyObject *defaults;    // what __defaults__ reports
    PyObject *used_defaults;  // what calls use: fixed at definition
    PyObject *globals;
    PyObject *closure;
    PyObject *dict;
    PyObject *weakrefs;
};

PyTypeObject *function_type = nullptr;

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames);

inline FunctionObject *as_function(PyObject *o) { return reinterpret_cast<FunctionObject *>(o); }

[[noreturn]] void count_error(const FunctionDef &def, Py_ssize_t required, Py_ssize_t given) {
    Py_ssize_t n = static_cast<Py_ssize_t>(def.params.size());
    const char *more_or_less;
    Py_ssize_t expected;
    if (required == n) {
        more_or_less = "exactly";
        expected = n;
    } else if (given < required) {
        more_or_less = "at least";
        expected = required;
    } else {
        more_or_less = "at most";
        expected = n;
    }
    raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
          def.name.c_str(), more_or_less, expected, expected == 1 ? "" : "s", given);
}

/// Index of the parameter named `key`, or -1.
Py_ssize_t parameter_index(const FunctionDef &def, PyObject *key) {
    Py_ssize_t n = static_cast<Py_ssize_t>(def.param_names.size());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (def.param_names[i] == key) return i;
    for (Py_ssize_t i = 0; i < n; ++i) {
        int eq = PyUnicode_Compare(def.param_names[i], key);
        if (eq == -1 && PyErr_Occurred()) raise_pending();
        if (eq == 0) return i;
    }
    return -1;
}

/// Binds the arguments of a call to the n parameters of `fn` (borrowed references).
void bind_arguments(FunctionObject *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                    PyObject **bound) {
    const FunctionDef &def = *fn->def;
    Py_ssize_t n = static_cast<Py_ssize_t>(def.params.size());
    Py_ssize_t ndefaults = fn->used_defaults ? PyTuple_GET_SIZE(fn->used_defaults) : 0;
    Py_ssize_t required = n - ndefaults;
    if (nargs > n) count_error(def, required, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs < required) count_error(def, required, nargs);
        for (Py_ssize_t i = nargs; i < n; ++i)
            bound[i] = PyTuple_GET_ITEM(fn->used_defaults, i - required);
        return;
    }
    PyObject *const *kwvalues = args + nargs;
    Py_ssize_t taken = 0;
    for (Py_ssize_t i = nargs; i < n; ++i) {
        PyObject *value = nullptr;
        PyObject *want = def.param_names[i];
        for (Py_ssize_t k = 0; k < nkw && !value; ++k)
            if (PyTuple_GET_ITEM(kwnames, k) == want) value = kwvalues[k];
        for (Py_ssize_t k = 0; k < nkw && !value; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            if (PyUnicode_Check(key)) {
                int eq = PyUnicode_Compare(key, want);
                if (eq == -1 && PyErr_Occurred()) raise_pending();
                if (eq == 0) value = kwvalues[k];
            }
        }
        if (value) {
            bound[i] = value;
            ++taken;
        } else if (i < required) {
            count_error(def, required, i);
        } else {
            bound[i] = PyTuple_GET_ITEM(fn->used_defaults, i - required);
        }
    }
    if (taken < nkw) {
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key))
                raise(PyExc_TypeError, "%.200s() keywords must be strings", def.name.c_str());
            Py_ssize_t index = parameter_index(def, key);
            if (index >= nargs) continue;
            if (index >= 0)
                raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                      def.name.c_str(), key);
            raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def.name.c_str(),
                  key);
        }
    }
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    FunctionObject *fn = as_function(self);
    const FunctionDef &def = *fn->def;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (def.no_arguments) {
        if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", def.name.c_str());
            return nullptr;
        }
        if (nargs > 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)",
                         def.name.c_str(), nargs);
            return nullptr;
        }
    }
    Frame ctx{&def, def.module, self, def.line};
    // Keeps the globals alive for the traceback entry even if the body rebinds them.
    py::object globals = borrow(fn->globals);
    PyObject *small[12];
    std::vector<PyObject *> large;
    PyObject **bound = small;
    if (def.params.size() > 12) {
        large.resize(def.params.size());
        bound = large.data();
    }
    try {
        bind_arguments(fn, args, nargs, kwnames, bound);
        return def.impl(ctx, bound).release().ptr();
    } catch (...) {
        restore_python_error();
    }
    add_traceback(def.traceback_name.c_str(), def.module->traceback_file, ctx.line, globals.ptr());
    return nullptr;
}

PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) return function_vectorcall(self, &PyTuple_GET_ITEM(args, 0), nargs, nullptr);
    std::vector<PyObject *> stack(nargs + nkw);
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[i] = PyTuple_GET_ITEM(args, i);
    PyObject *kwnames = PyTuple_New(nkw);
    if (!kwnames) return nullptr;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            Py_DECREF(kwnames);
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return nullptr;
        }
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames, k, key);
        stack[nargs + k] = value;
        ++k;
    }
    // The values are borrowed from the dict, which the caller keeps alive.
    PyObject *result = function_vectorcall(self, stack.data(), nargs, kwnames);
    Py_DECREF(kwnames);
    return result;
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionObject *fn = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->used_defaults);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->closure);
    Py_VISIT(fn->dict);
    return 0;
}

int function_clear(PyObject *self) {
    FunctionObject *fn = as_function(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->used_defaults);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->closure);
    Py_CLEAR(fn->dict);
    return 0;
}

void function_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject *get_name(PyObject *self, void *) {
    Py_INCREF(as_function(self)->name);
    return as_function(self)->name;
}
int set_name(PyObject *self, PyObject *value, void *) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(as_function(self)->name, value);
    return 0;
}
PyObject *get_qualname(PyObject *self, void *) {
    Py_INCREF(as_function(self)->qualname);
    return as_function(self)->qualname;
}
int set_qualname(PyObject *self, PyObject *value, void *) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(as_function(self)->qualname, value);
    return 0;
}
PyObject *get_doc(PyObject *self, void *) {
    PyObject *doc = as_function(self)->doc ? as_function(self)->doc : Py_None;
    Py_INCREF(doc);
    return doc;
}
int set_doc(PyObject *self, PyObject *value, void *) {
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->doc, value);
    return 0;
}
PyObject *get_defaults(PyObject *self, void *) {
    PyObject *d = as_function(self)->defaults ? as_function(self)->defaults : Py_None;
    Py_INCREF(d);
    return d;
}
int set_defaults(PyObject *self, PyObject *value, void *) {
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->defaults, value);
    return 0;
}
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }
PyObject *get_code(PyObject *self, void *) {
    PyObject *code = as_function(self)->def->code;
    if (!code) Py_RETURN_NONE;
    Py_INCREF(code);
    return code;
}
PyObject *get_globals(PyObject *self, void *) {
    Py_INCREF(as_function(self)->globals);
    return as_function(self)->globals;
}
PyObject *get_closure(PyObject *, void *) { Py_RETURN_NONE; }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_call, reinterpret_cast<void *>(function_call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

#ifndef Py_TPFLAGS_HAVE_VECTORCALL
#define Py_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif

PyType_Spec function_spec = {
    "tarvix_cf.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

PyTypeObject *get_function_type() {
    if (!function_type)
        function_type = reinterpret_cast<PyTypeObject *>(steal(PyType_FromSpec(&function_spec)).release().ptr());
    return function_type;
}

}  // namespace

void prepare_function(FunctionDef &def) {
    if (def.param_names.empty() && !def.params.empty()) {
        for (const char *p : def.params) {
            PyObject *s = PyUnicode_InternFromString(p);
            if (!s) raise_pending();
            def.param_names.push_back(s);
        }
    }
    py::tuple varnames(def.params.size() + def.locals.size());
    size_t i = 0;
    for (PyObject *p : def.param_names) varnames[i++] = borrow(p);
    for (const char *l : def.locals) varnames[i++] = py::str(l);
    py::object code = steal(reinterpret_cast<PyObject *>(
        PyCode_NewEmpty(def.module->traceback_file, def.name.c_str(), def.line)));
    py::dict changes;
    changes["co_argcount"] = py::int_(def.params.size());
    changes["co_posonlyargcount"] = py::int_(0);
    changes["co_kwonlyargcount"] = py::int_(0);
    changes["co_nlocals"] = py::int_(varnames.size());
    changes["co_varnames"] = varnames;
    changes["co_flags"] = py::int_(CO_OPTIMIZED | CO_NEWLOCALS);
#if PY_VERSION_HEX >= 0x030B0000
    changes["co_qualname"] = py::str(def.qualname);
#endif
    code = code.attr("replace")(**changes);
    PyObject *old = def.code;
    def.code = code.release().ptr();
    Py_XDECREF(old);
}

py::object make_function(FunctionDef &def, py::handle defaults, py::handle closure) {
    PyTypeObject *type = get_function_type();
    if (!def.code) prepare_function(def);
    py::object self = steal(PyType_GenericAlloc(type, 0));
    FunctionObject *fn = as_function(self.ptr());
    fn->vectorcall = function_vectorcall;
    fn->def = &def;
    fn->name = py::str(def.name).release().ptr();
    fn->qualname = py::str(def.qualname).release().ptr();
    fn->module = steal(PyUnicode_InternFromString(def.module->full_name)).release().ptr();
    fn->doc = nullptr;
    if (defaults && defaults.ptr() != Py_None) {
        fn->defaults = defaults.inc_ref().ptr();
        fn->used_defaults = defaults.inc_ref().ptr();
    }
    fn->globals = borrow(def.module->dict).release().ptr();
    if (closure) fn->closure = closure.inc_ref().ptr();
    return self;
}

py::object Frame::global(py::handle name) const {
    PyObject *value = PyDict_GetItemWithError(module->dict, name.ptr());
    if (value) return borrow(value);
    if (PyErr_Occurred()) raise_pending();
    value = PyObject_GetAttr(module->builtins, name.ptr());
    if (value) return steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
    PyErr_Clear();
    raise(PyExc_NameError, "name '%U' is not defined", name.ptr());
}

py::object Frame::closure(size_t i) const {
    PyObject *cells = as_function(function)->closure;
    return borrow(PyTuple_GET_ITEM(cells, i));
}

}  // namespace tx
