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
        if (c->value_) continue;
        py::object value = c->make_();
        // Making the value may run a collection, and so another thread's make_all.
        if (!c->value_) c->value_ = value.release().ptr();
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
        // pybind11 reports a failed creation of one of its objects as a C++ error while
        // the interpreter's error (a MemoryError) is pending: that one is raised as it is.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, e.what());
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

py::object optional_attribute(py::handle object, py::handle name) {
    PyObject *value = PyObject_GetAttr(object.ptr(), name.ptr());
    if (value) return steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
    PyErr_Clear();
    return py::object();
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

namespace {

/// One empty code object per (function, line): its first line is the line shown.
/// Borrowed from the cache, which keeps them for the life of the process; NULL when one
/// cannot be made (the entry is then left out).
PyCodeObject *traceback_code(const char *function_name, const char *file_name, int line) noexcept {
    static std::map<std::pair<std::string, int>, PyCodeObject *> code_cache;
    try {
        auto key = std::make_pair(std::string(function_name), line);
        auto found = code_cache.find(key);
        if (found != code_cache.end()) return found->second;
        PyCodeObject *code = PyCode_NewEmpty(file_name, function_name, line);
        if (!code) return nullptr;
        try {
            // Another thread may have cached one meanwhile (making the code object can
            // run a collection): the cached one is kept.
            auto placed = code_cache.emplace(std::move(key), code);
            if (!placed.second) Py_DECREF(code);
            return placed.first->second;
        } catch (...) {
            Py_DECREF(code);
            return nullptr;
        }
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void add_traceback(const char *function_name, const char *file_name, int line,
                   PyObject *globals) noexcept {
    PendingError pending;
    PyCodeObject *code = traceback_code(function_name, file_name, line);
    PyFrameObject *frame = code ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    // A failure to make the entry leaves the pending exception as it was, without it.
    PyErr_Clear();
    pending.restore();
    if (!frame) return;
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

// ---------------------------------------------------------------------------------
// The function type

namespace {

/// Every reference field is strong or NULL; `def` is borrowed and lives as long as the
/// process.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionDef *def;
    PyObject *name;           // __name__; never NULL once made, even after tp_clear
    PyObject *qualname;       // __qualname__; likewise
    PyObject *module;         // __module__
    PyObject *doc;            // __doc__
    PyObject *defaults;       // what __defaults__ reports
    PyObject *used_defaults;  // what calls use: fixed at definition
    PyObject *annotations;    // __annotations__, made empty on first read
    PyObject *globals;
    PyObject *closure;
    PyObject *dict;
    PyObject *weakrefs;
};

PyTypeObject *function_type = nullptr;  // strong, for the life of the process
PyObject *empty_string = nullptr;       // strong: the name a cleared function keeps

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) noexcept;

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

/// The no-argument calling path: its errors arise before the function is entered and
/// get no traceback entry.
bool refuse_arguments(const FunctionDef &def, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", def.name.c_str());
        return true;
    }
    if (nargs > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", def.name.c_str(),
                     nargs);
        return true;
    }
    return false;
}

#if PY_VERSION_HEX < 0x03090000
bool keyword_names_are_strings(PyObject *kwnames) noexcept {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
        if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, k))) return false;
    return true;
}
#endif

/// Room for the bound arguments: on the stack for the usual few parameters.
class BoundArguments {
public:
    explicit BoundArguments(size_t n) : data_(n > small_size ? nullptr : small_) {
        if (!data_) {
            large_.resize(n);
            data_ = large_.data();
        }
    }
    PyObject **data() { return data_; }

private:
    static constexpr size_t small_size = 12;
    PyObject *small_[small_size];
    std::vector<PyObject *> large_;
    PyObject **data_;
};

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) noexcept {
    FunctionObject *fn = as_function(self);
    const FunctionDef &def = *fn->def;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (def.no_arguments && refuse_arguments(def, nargs, kwnames)) return nullptr;
#if PY_VERSION_HEX < 0x03090000
    // 3.8 hands a generic call's keyword mapping to the fast call protocol without
    // checking its keys; a name that is no string can only have come from such a mapping.
    if (kwnames && !keyword_names_are_strings(kwnames)) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return nullptr;
    }
#endif
    Frame ctx{&def, def.module, self, def.line};
    // Held for the traceback entry, even if the body rebinds or clears them.
    PyObject *globals = fn->globals ? fn->globals : def.module->dict;
    Py_INCREF(globals);
    PyObject *result = nullptr;
    try {
        BoundArguments bound(def.params.size());
        bind_arguments(fn, args, nargs, kwnames, bound.data());
        result = def.impl(ctx, bound.data()).release().ptr();
        if (!result && !PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "tarvix_cf: a function returned no result");
    } catch (...) {
        restore_python_error();
    }
    if (!result)
        add_traceback(def.traceback_name.c_str(), def.module->traceback_file, ctx.line, globals);
    Py_DECREF(globals);
    return result;
}

/// The generic call: keyword names are checked before the call is made (their text is
/// the interpreter's, with no traceback entry of the library's), then it goes through
/// the vectorcall path.
PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                return nullptr;
            }
        }
    }
    return PyVectorcall_Call(self, args, kwargs);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    FunctionObject *fn = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->used_defaults);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->closure);
    Py_VISIT(fn->dict);
    return 0;
}

int function_clear(PyObject *self) noexcept {
    FunctionObject *fn = as_function(self);
    // The names may be str subclasses and so take part in a cycle; like the interpreter's
    // own functions, a cleared function keeps an empty name rather than none, so that the
    // getters and repr stay safe.
    Py_INCREF(empty_string);
    Py_XSETREF(fn->name, empty_string);
    Py_INCREF(empty_string);
    Py_XSETREF(fn->qualname, empty_string);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->used_defaults);
    Py_CLEAR(fn->annotations);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->closure);
    Py_CLEAR(fn->dict);
    return 0;
}

void function_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    FunctionObject *fn = as_function(self);
    PyObject_GC_UnTrack(self);
    if (fn->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *function_repr(PyObject *self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) noexcept {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

#if PY_VERSION_HEX < 0x030A0000
/// Before Py_TPFLAGS_DISALLOW_INSTANTIATION: only the library makes function objects.
PyObject *function_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}
#endif

/// Pickled, copied and deep-copied by reference: the qualified name in the module.
PyObject *function_reduce(PyObject *self, PyObject *) noexcept {
    Py_INCREF(as_function(self)->qualname);
    return as_function(self)->qualname;
}

/// A strong reference to `field`, or None when it is empty.
PyObject *field_or_none(PyObject *field) noexcept {
    PyObject *value = field ? field : Py_None;
    Py_INCREF(value);
    return value;
}

/// Sets a name field to a string (the interpreter's own checks and texts).
int set_name_field(PyObject *&field, PyObject *value, const char *message) noexcept {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(field, value);
    return 0;
}

PyObject *get_name(PyObject *self, void *) noexcept { return field_or_none(as_function(self)->name); }
int set_name(PyObject *self, PyObject *value, void *) noexcept {
    return set_name_field(as_function(self)->name, value, "__name__ must be set to a string object");
}
PyObject *get_qualname(PyObject *self, void *) noexcept {
    return field_or_none(as_function(self)->qualname);
}
int set_qualname(PyObject *self, PyObject *value, void *) noexcept {
    return set_name_field(as_function(self)->qualname, value,
                          "__qualname__ must be set to a string object");
}
PyObject *get_doc(PyObject *self, void *) noexcept { return field_or_none(as_function(self)->doc); }
int set_doc(PyObject *self, PyObject *value, void *) noexcept {
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->doc, value);
    return 0;
}
PyObject *get_defaults(PyObject *self, void *) noexcept {
    return field_or_none(as_function(self)->defaults);
}
int set_defaults(PyObject *self, PyObject *value, void *) noexcept {
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->defaults, value);
    return 0;
}
PyObject *get_annotations(PyObject *self, void *) noexcept {
    FunctionObject *fn = as_function(self);
    if (!fn->annotations) fn->annotations = PyDict_New();
    Py_XINCREF(fn->annotations);
    return fn->annotations;
}
int set_annotations(PyObject *self, PyObject *value, void *) noexcept {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(as_function(self)->annotations, value);
    return 0;
}
PyObject *get_none(PyObject *, void *) noexcept { Py_RETURN_NONE; }
PyObject *get_code(PyObject *self, void *) noexcept {
    return field_or_none(as_function(self)->def->code);
}
PyObject *get_globals(PyObject *self, void *) noexcept {
    return field_or_none(as_function(self)->globals);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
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
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
#if PY_VERSION_HEX < 0x030A0000
    {Py_tp_new, reinterpret_cast<void *>(function_new)},
#endif
    {0, nullptr},
};

#ifndef Py_TPFLAGS_HAVE_VECTORCALL
#define Py_TPFLAGS_HAVE_VECTORCALL _Py_TPFLAGS_HAVE_VECTORCALL
#endif

// Like the interpreter's own function type: not instantiable from Python, and (where the
// interpreter offers the flag) immutable, so that no caller can change every function
// of the process through it.
#if PY_VERSION_HEX >= 0x030A0000
constexpr unsigned long function_type_flags_extra =
    Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
constexpr unsigned long function_type_flags_extra = 0;
#endif

PyType_Spec function_spec = {
    "tarvix_cf.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | function_type_flags_extra,
    function_slots,
};

PyTypeObject *get_function_type() {
    if (function_type) return function_type;
    if (!empty_string) empty_string = steal(PyUnicode_InternFromString("")).release().ptr();
    PyObject *made = PyType_FromSpec(&function_spec);
    // Under an allocation failure 3.11 can return no type without setting an error.
    if (!made && !PyErr_Occurred()) PyErr_NoMemory();
    py::object type = steal(made);
#if PY_VERSION_HEX < 0x03090000
    // 3.8 does not read the offset members of a type spec, and it replaces the __module__
    // member with the module part of the type's name.
    PyTypeObject *t = reinterpret_cast<PyTypeObject *>(type.ptr());
    t->tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t->tp_dictoffset = offsetof(FunctionObject, dict);
    t->tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    py::object module_member = steal(PyDescr_NewMember(t, &function_members[0]));
    if (PyDict_SetItemString(t->tp_dict, "__module__", module_member.ptr()) < 0) raise_pending();
    PyType_Modified(t);
#endif
    function_type = reinterpret_cast<PyTypeObject *>(type.release().ptr());
    return function_type;
}

/// The interned names of `params`, all of them or an error: a failure keeps none.
std::vector<PyObject *> intern_all(const std::vector<const char *> &params) {
    std::vector<py::object> made;
    made.reserve(params.size());
    for (const char *p : params) made.push_back(steal(PyUnicode_InternFromString(p)));
    std::vector<PyObject *> names(made.size());
    for (size_t i = 0; i < made.size(); ++i) names[i] = made[i].release().ptr();
    return names;
}

}  // namespace

void prepare_function(FunctionDef &def) {
    // The names are stored only once all exist: a definition whose list is filled is
    // never made again, and the code object and argument binding read every entry.
    if (def.param_names.empty()) def.param_names = intern_all(def.params);
    py::tuple varnames(def.params.size() + def.locals.size());
    size_t i = 0;
    for (PyObject *p : def.param_names) varnames[i++] = borrow(p);
    for (const char *l : def.locals) varnames[i++] = steal(PyUnicode_FromString(l));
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
    changes["co_qualname"] = steal(PyUnicode_FromString(def.qualname.c_str()));
#endif
    // Called with the mapping itself: pybind11 3's keyword unpacking does not check the
    // tuple of names it makes, and when making it fails passes the values by position.
    py::object replace = code.attr("replace");
    py::tuple no_arguments(0);
    code = steal(PyObject_Call(replace.ptr(), no_arguments.ptr(), changes.ptr()));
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
    return builtin(*module, name);
}

py::object builtin(const ModuleState &module, py::handle name) {
    // Only a name the built-ins do not hold is missing; a failure of the read itself
    // (MemoryError) is raised as it is.
    py::object value = optional_attribute(module.builtins, name);
    if (!value) raise(PyExc_NameError, "name '%U' is not defined", name.ptr());
    return value;
}

py::object builtin(const ModuleState &module, const char *name) {
    return builtin(module, steal(PyUnicode_InternFromString(name)));
}

py::object Frame::closure(size_t i) const {
    PyObject *cells = as_function(function)->closure;
    // Empty only once the collector has cleared the function.
    if (!cells || static_cast<size_t>(PyTuple_GET_SIZE(cells)) <= i)
        raise(PyExc_SystemError, "%s: the function's closure was cleared", def->name.c_str());
    return borrow(PyTuple_GET_ITEM(cells, i));
}

}  // namespace tx
