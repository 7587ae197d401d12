// The object layer shared by the three modules: owning references (pybind11's object
// API), one way to raise a Python error from C++, process-wide constants, module
// state, function definitions and the per-call frame.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#if PY_VERSION_HEX < 0x03090000
// 3.8 offers the fast call protocol under its provisional name only.
#define PyObject_Vectorcall _PyObject_Vectorcall
#endif

namespace py = pybind11;
using namespace pybind11::literals;

namespace tx {

/// Turns the pending Python error into a C++ exception; the function's dispatch point
/// restores it and adds the traceback entry.
[[noreturn]] inline void raise_pending() { throw py::error_already_set(); }

/// Steals a new reference from the C API, raising the pending error on NULL.
inline py::object steal(PyObject *p) {
    if (!p) raise_pending();
    return py::reinterpret_steal<py::object>(p);
}

inline py::object borrow(PyObject *p) { return py::reinterpret_borrow<py::object>(p); }

/// Raises `type` with a printf-style message (PyErr_Format's conversions).
template <typename... Args>
[[noreturn]] void raise(PyObject *type, const char *format, Args... args) {
    PyErr_Format(type, format, args...);
    raise_pending();
}

/// Called inside `catch (...)`: turns the exception being handled back into the
/// pending Python error (a Python error restored as it was, a C++ one as SystemError
/// or MemoryError).
void restore_python_error() noexcept;

/// The pending exception, taken out of the thread state and put back unchanged.
class PendingError {
public:
    PendingError() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        exception_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &value_, &traceback_);
#endif
    }
    void restore() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exception_);
        exception_ = nullptr;
#else
        PyErr_Restore(type_, value_, traceback_);
        type_ = value_ = traceback_ = nullptr;
#endif
    }

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exception_ = nullptr;
#else
    PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
#endif
};

/// UnboundLocalError for a local that no step of the call has set.
[[noreturn]] void unbound_local(const char *name);

// ---------------------------------------------------------------------------------
// Constants: strings (interned) and other fixed objects, made once per process when
// the first module initialises and shared by all calls.

class Constant {
public:
    explicit Constant(std::function<py::object()> make);
    Constant(const Constant &) = delete;
    Constant &operator=(const Constant &) = delete;

    py::handle h() const { return value_; }
    PyObject *ptr() const { return value_; }
    operator py::handle() const { return value_; }
    /// A new owning reference, for passing as a call argument.
    py::object obj() const { return borrow(value_); }

    /// Makes every registered constant that does not exist yet.
    static void make_all();

private:
    std::function<py::object()> make_;
    PyObject *value_ = nullptr;  // strong reference, kept for the life of the process
};

/// An interned string constant.
class Str : public Constant {
public:
    explicit Str(const char *text);
    const char *text() const { return text_; }

private:
    const char *text_;
};

/// A tuple of interned keyword names, for call_kw.
class KwNames : public Constant {
public:
    KwNames(std::initializer_list<const char *> names);
};

// ---------------------------------------------------------------------------------
// Modules and functions.

struct Frame;
struct FunctionDef;

/// Process-wide state of one of the library's three modules.
struct ModuleState {
    const char *short_name;      // name in the module definition: "cfr_helper"
    const char *full_name;       // key in sys.modules: "tarvix_cf.cfr_helper"
    const char *version_label;   // label in the version warning
    const char *traceback_name;  // "init tarvix_cf.cfr_helper"
    const char *traceback_file;  // "tarvix_cf/cfr_helper"
    void (*body)(Frame &);       // the module's preparation and body; throws on failure

    PyModuleDef def;
    PyModuleDef_Slot slots[3];

    int64_t interpreter_id = -1;
    PyObject *module = nullptr;    // strong; the guard of create and exec
    PyObject *dict = nullptr;      // strong; the module's namespace
    PyObject *builtins = nullptr;  // strong; the interpreter's builtins module
};

extern ModuleState package_module;
extern ModuleState loader_module;
extern ModuleState analysis_module;

/// Returns the module definition of `state` through PyModuleDef_Init.
PyObject *module_init_entry(ModuleState &state) noexcept;

using Impl = py::object (*)(Frame &, PyObject *const *args);

/// What the library knows of one of its functions. The function objects made from it
/// share it; it lives as long as the process.
struct FunctionDef {
    ModuleState *module;
    std::string name;
    std::string qualname;
    std::string traceback_name;  // module full name, ".", and the function's dotted name
    std::vector<const char *> params;
    std::vector<const char *> locals;  // further local names listed by the code object
    int line;                          // line of the definition in the module's source
    Impl impl;
    bool no_arguments = false;  // the strict no-argument calling path

    std::vector<PyObject *> param_names;  // interned, strong; made with the code object
    PyObject *code = nullptr;             // strong
};

/// The frame of one running call: which function, its module, its closure and the line
/// of the step being run (for the traceback entry).
struct Frame {
    const FunctionDef *def;
    ModuleState *module;
    PyObject *function;  // the called function object (alive for the whole call) or NULL
    int line;

    /// A module-level name: the namespace, then the built-ins, else NameError.
    py::object global(py::handle name) const;
    /// Item i of the function's closure (nested functions only).
    py::object closure(size_t i) const;
};

/// The built-in `name`, an attribute of the module's `builtins` module; NameError
/// "name '%U' is not defined" when it has none, any other error of the read as it is.
py::object builtin(const ModuleState &module, py::handle name);
py::object builtin(const ModuleState &module, const char *name);

/// Marks the line of the step that follows on the same line, for the traceback entry:
/// `STEP; py::object frame = ...;`.
#define STEP ctx.line = __LINE__

/// Makes the code object and the interned parameter names of `def`.
void prepare_function(FunctionDef &def);

/// Makes a function object of the library's type.
/// `defaults`: a tuple of the defaults of the last parameters, or an empty handle.
/// `closure`: a tuple of the values a nested function sees, or an empty handle.
py::object make_function(FunctionDef &def, py::handle defaults = py::handle(),
                         py::handle closure = py::handle());

/// Adds a traceback entry (function name, file name, line) with `globals` as the
/// frame's globals to the pending exception.
void add_traceback(const char *function_name, const char *file_name, int line,
                   PyObject *globals) noexcept;

namespace detail {
template <typename Sig>
struct Adapter;
template <typename... Handles>
struct Adapter<py::object (*)(Frame &, Handles...)> {
    static constexpr size_t arity = sizeof...(Handles);
    template <auto Fn, size_t... I>
    static py::object call(Frame &ctx, PyObject *const *args, std::index_sequence<I...>) {
        return Fn(ctx, py::handle(args[I])...);
    }
};
}  // namespace detail

/// Defines a function of `module` whose body is `Fn(Frame&, py::handle...)`, one
/// handle per parameter. `dotted_name` is the name as the traceback shows it after the
/// module's name ("get_N", "initialize_helper.callback_func").
template <auto Fn>
FunctionDef define(ModuleState &module, const char *name, const char *qualname,
                   const char *dotted_name, std::initializer_list<const char *> params, int line,
                   std::initializer_list<const char *> locals = {}) {
    using A = detail::Adapter<decltype(Fn)>;
    FunctionDef def{&module, name, qualname, std::string(module.full_name) + "." + dotted_name,
                    params, locals, line,
                    [](Frame &ctx, PyObject *const *args) {
                        return A::template call<Fn>(ctx, args, std::make_index_sequence<A::arity>{});
                    }};
    return def;
}

/// A module-level function of the analysis module.
template <auto Fn>
FunctionDef define_analysis(const char *name, std::initializer_list<const char *> params, int line,
                            std::initializer_list<const char *> locals = {}) {
    return define<Fn>(analysis_module, name, name, name, params, line, locals);
}

// ---------------------------------------------------------------------------------
// Small operations with the interpreter's semantics.

/// The interpreter's truth test.
inline bool truth(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) raise_pending();
    return r != 0;
}

/// `a == b` as an object, then its truth (no identity shortcut).
bool equals(py::handle a, py::handle b);

/// Attribute `name` of `object`, or an empty object when it has none. Only AttributeError
/// means absence: any other failure of the read (a MemoryError, which PyObject_HasAttr
/// would swallow) is raised.
py::object optional_attribute(py::handle object, py::handle name);

/// `container[key]`.
inline py::object getitem(py::handle container, py::handle key) {
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

/// `container[key] = value`.
inline void setitem(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) raise_pending();
}

/// The next item of `iterator`, or an empty object at its end.
inline py::object next_item(py::handle iterator) {
    PyObject *item = PyIter_Next(iterator.ptr());
    if (!item && PyErr_Occurred()) raise_pending();
    return py::reinterpret_steal<py::object>(item);
}

/// `a <op> b` (op one of Py_LT, Py_NE, ...) as an object, then its truth.
inline bool compare(py::handle a, py::handle b, int op) {
    return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

/// `key in container`.
inline bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) raise_pending();
    return r != 0;
}

/// The value's text as f"{value}" gives it.
py::object format_text(py::handle value);

/// Unpacks `value` into exactly `n` items, with the interpreter's error texts.
std::vector<py::object> unpack(py::handle value, size_t n);

/// Calls `callable` with positional `args` and the keyword arguments whose names are
/// the strings of the constant tuple `kwnames` and whose values are `kwvalues`.
py::object call_kw(py::handle callable, std::initializer_list<py::handle> args,
                   py::handle kwnames, std::initializer_list<py::handle> kwvalues);

/// `import name` at level 0 with the module's namespace as globals: a module already in
/// sys.modules (and not initialising) is taken from there; for a dotted name the
/// submodule itself is returned.
py::object import_module(const Frame &ctx, const char *name);

/// `from module import names...` at level 0: one import, then each name in order,
/// bound in the module's namespace as soon as it is taken.
void import_names(const Frame &ctx, const char *module, std::initializer_list<const char *> names);

/// Binds `value` under `name` in the namespace of the running module.
void bind_global(const Frame &ctx, const char *name, py::handle value);

/// The seven built-ins the analysis module fetched when it initialised.
struct AnalysisBuiltins {
    PyObject *input = nullptr, *enumerate = nullptr, *round = nullptr, *range = nullptr,
             *min = nullptr, *max = nullptr, *print = nullptr;
};
extern AnalysisBuiltins analysis_builtins;

}  // namespace tx
