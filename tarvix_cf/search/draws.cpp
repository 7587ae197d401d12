// Seeded draws made directly on the standard library's generator, and the check that
// `pd` is still pandas (see fastpath.h).
//
// What the library code of one draw does, for the ends this unit handles itself:
//   uniform(a, b)  ->  a + (b - a) * self.random()
//   randint(a, b)  ->  self.randrange(a, b + 1)  ->  a + self._randbelow(b + 1 - a)
//   _randbelow(n)  ->  k = n.bit_length(); r = self.getrandbits(k), again while r >= n
// (the same in every interpreter version the library is built for). The generator's
// `random` and `getrandbits` are the C methods of _random.Random, called here on the
// same generator object; the arithmetic is done in doubles (built without
// floating-point contraction, so every operation rounds on its own as the interpreter's
// and NumPy's scalar arithmetic do) or in 64-bit integers within range.
//
// The checks run at the start of every column and again after anything that can run
// interpreter code (a draw through the named method, NumPy's error handling); a draw
// itself runs none. Garbage collection may run finalizers at any allocation, in the
// fast and in the written path alike, at points that no caller can rely on.
#include "fastpath.h"
#include "names.h"

#include <cfenv>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#ifdef _MSC_VER
#pragma fenv_access(on)
#endif

namespace tx {

namespace {

constexpr int k_fp_flags = FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID | FE_DIVBYZERO;
constexpr long long k_int_limit = 1LL << 62;

PyObject *vectorcall(PyObject *callable, PyObject *const *args, size_t nargs) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, nargs, nullptr);
#else
    return _PyObject_Vectorcall(callable, args, nargs, nullptr);
#endif
}

/// The standard generator's parts as the library defines them, taken once. `usable`
/// is false when any of them is not what the library defines (then no draw is ever
/// made here).
struct RandomParts {
    bool usable = false;
    PyObject *module = nullptr;       // the module `random`
    PyTypeObject *cls = nullptr;      // random.Random
    PyObject *randint = nullptr;      // functions defined by random.Random
    PyObject *uniform = nullptr;
    PyObject *randrange = nullptr;
    PyObject *randbelow = nullptr;    // _randbelow, which is _randbelow_with_getrandbits
    PyObject *c_random = nullptr;     // method descriptors of _random.Random
    PyObject *c_getrandbits = nullptr;
    PyTypeObject *float64 = nullptr;  // NumPy's scalar types
    PyTypeObject *int64 = nullptr;
};

/// A function of random.Random's own dictionary, defined in the random module under
/// the qualified name "Random.<name>"; an empty object otherwise.
py::object library_function(py::handle class_dict, py::handle name, PyObject *module_dict,
                            const char *qualname) {
    py::object f = steal(PyObject_GetItem(class_dict.ptr(), name.ptr()));
    if (Py_TYPE(f.ptr()) != &PyFunction_Type) return py::object();
    if (PyFunction_GET_GLOBALS(f.ptr()) != module_dict) return py::object();
    py::object q = f.attr(id::dunder_qualname);
    if (!PyUnicode_Check(q.ptr()) || PyUnicode_CompareWithASCIIString(q.ptr(), qualname) != 0) return py::object();
    return f;
}

/// A method descriptor of _random.Random; an empty object otherwise.
py::object c_method(py::handle class_dict, const char *name) {
    py::object d = steal(PyObject_GetItem(class_dict.ptr(), py::str(name).ptr()));
    if (Py_TYPE(d.ptr()) != &PyMethodDescr_Type) return py::object();
    return d;
}

/// The parts, taken once. Taking them imports modules, which runs interpreter code and
/// may let another thread in: no guard is held meanwhile, and they are stored only when
/// complete, by the first call to get there (a call that comes in meanwhile takes them
/// itself).
const RandomParts &random_parts() {
    static RandomParts parts;
    static bool taken = false;
    if (taken) return parts;
    try {
        py::object module = py::module_::import("random");
        PyObject *module_dict = PyModule_GetDict(module.ptr());
        py::object cls = module.attr(id::Random);
        if (PyType_Check(cls.ptr())) {
            py::object cls_dict = cls.attr(id::dunder_dict);
            py::object randint = library_function(cls_dict, id::randint, module_dict, "Random.randint");
            py::object uniform = library_function(cls_dict, id::uniform, module_dict, "Random.uniform");
            py::object randrange = library_function(cls_dict, id::randrange, module_dict, "Random.randrange");
            py::object randbelow =
                library_function(cls_dict, id::randbelow, module_dict, "Random._randbelow_with_getrandbits");
            py::object with_getrandbits = steal(PyObject_GetItem(cls_dict.ptr(), id::randbelow_with_getrandbits.ptr()));
            py::object base_dict = py::module_::import("_random").attr("Random").attr(id::dunder_dict);
            py::object c_random = c_method(base_dict, "random");
            py::object c_getrandbits = c_method(base_dict, "getrandbits");
            py::object np = py::module_::import("numpy");
            py::object float64 = np.attr("float64"), int64 = np.attr("int64");
            bool usable = randint && uniform && randrange && randbelow && c_random && c_getrandbits &&
                          randbelow.is(with_getrandbits) && PyType_Check(float64.ptr()) &&
                          PyType_Check(int64.ptr()) &&
                          reinterpret_cast<PyTypeObject *>(float64.ptr())->tp_basicsize == sizeof(PyFloatObject) &&
                          PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(float64.ptr()), &PyFloat_Type);
            if (usable && !taken) {
                // Kept for the life of the process.
                parts.module = module.release().ptr();
                parts.cls = reinterpret_cast<PyTypeObject *>(cls.release().ptr());
                parts.randint = randint.release().ptr();
                parts.uniform = uniform.release().ptr();
                parts.randrange = randrange.release().ptr();
                parts.randbelow = randbelow.release().ptr();
                parts.c_random = c_random.release().ptr();
                parts.c_getrandbits = c_getrandbits.release().ptr();
                parts.float64 = reinterpret_cast<PyTypeObject *>(float64.release().ptr());
                parts.int64 = reinterpret_cast<PyTypeObject *>(int64.release().ptr());
                parts.usable = true;
            }
        }
    } catch (...) {
        // No answer (a failure such as MemoryError): this call takes the named draws,
        // which raise whatever they raise, and a later one asks again.
        restore_python_error();
        PyErr_Clear();
        return parts;
    }
    taken = true;
    return parts;
}

/// Whether the instance dictionary `dict` holds none of `names`, seen without running any
/// code: a key that is not exactly a str (whose comparison could run code, or fail) leaves
/// the draw to the named method, which looks the names up itself.
bool holds_none_of(PyObject *dict, std::initializer_list<PyObject *> names) {
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        for (PyObject *name : names)
            if (key == name || PyUnicode_Compare(key, name) == 0) return false;
    }
    return true;
}

/// The generator that `random.<draw>` of the module's namespace draws from, when the
/// draw does what the library defines; an empty object otherwise. A strong reference:
/// the draws between two checks allocate, so the collector may run and a finaliser
/// rebind `random` or its bound methods, which alone hold the generator.
py::object standard_generator(Frame &ctx, bool categorical) {
    const RandomParts &parts = random_parts();
    if (!parts.usable) return py::object();
    // A failed lookup here is left to the named draw, whose own lookup of the same name
    // raises it or finds the value.
    PyObject *module = PyDict_GetItemWithError(ctx.module->dict, id::random.ptr());
    if (!module) {
        if (PyErr_Occurred()) PyErr_Clear();
        return py::object();
    }
    if (module != parts.module) return py::object();
    PyObject *method = PyDict_GetItemWithError(PyModule_GetDict(module), (categorical ? id::randint : id::uniform).ptr());
    if (!method) {
        if (PyErr_Occurred()) PyErr_Clear();
        return py::object();
    }
    if (Py_TYPE(method) != &PyMethod_Type) return py::object();
    if (PyMethod_GET_FUNCTION(method) != (categorical ? parts.randint : parts.uniform)) return py::object();
    py::object generator = borrow(PyMethod_GET_SELF(method));
    PyTypeObject *cls = Py_TYPE(generator.ptr());
    if (cls != parts.cls || cls->tp_getattro != PyObject_GenericGetAttr) return py::object();
    // What the library code looks up on the generator: the class's entries ...
    if (categorical) {
        if (_PyType_Lookup(cls, id::randrange.ptr()) != parts.randrange ||
            _PyType_Lookup(cls, id::randbelow.ptr()) != parts.randbelow ||
            _PyType_Lookup(cls, id::getrandbits.ptr()) != parts.c_getrandbits)
            return py::object();
    } else if (_PyType_Lookup(cls, id::random.ptr()) != parts.c_random) {
        return py::object();
    }
    // ... unless the instance's own dictionary shadows them. Should making the dictionary
    // fail (for want of memory), the draw is left to the named method as well.
    PyObject *made = PyObject_GenericGetDict(generator.ptr(), nullptr);
    if (!made) {
        PyErr_Clear();
        return py::object();
    }
    py::object dict = steal(made);
    bool unshadowed = categorical
                          ? holds_none_of(dict.ptr(), {id::randrange.ptr(), id::randbelow.ptr(), id::getrandbits.ptr()})
                          : holds_none_of(dict.ptr(), {id::random.ptr()});
    return unshadowed ? generator : py::object();
}

/// Saves the floating-point flags and puts them back when the column is done.
class FlagsGuard {
public:
    FlagsGuard() { fegetexceptflag(&saved_, FE_ALL_EXCEPT); }
    ~FlagsGuard() { fesetexceptflag(&saved_, FE_ALL_EXCEPT); }

private:
    fexcept_t saved_;
};

/// How the ends of a column are drawn from.
enum class Ends { generic, floats, float64s, ints };

struct Column {
    Ends ends = Ends::generic;
    double a = 0, d = 0;         // uniform: a and b - a
    long long start = 0;          // randint: a and the width b + 1 - a
    unsigned long long width = 0;
    py::object bits;              // randint: k = width.bit_length()
};

Column classify(bool categorical, py::handle low, py::handle high) {
    Column c;
    const RandomParts &parts = random_parts();
    PyTypeObject *tl = Py_TYPE(low.ptr()), *th = Py_TYPE(high.ptr());
    if (categorical) {
        if (tl != &PyLong_Type || th != &PyLong_Type) return c;
        int overflow_a = 0, overflow_b = 0;
        long long a = PyLong_AsLongLongAndOverflow(low.ptr(), &overflow_a);
        long long b = PyLong_AsLongLongAndOverflow(high.ptr(), &overflow_b);
        if (overflow_a || overflow_b || a <= -k_int_limit || b >= k_int_limit) return c;
        // An empty range raises in the library code: left to it.
        if (b < a) return c;
        c.start = a;
        c.width = static_cast<unsigned long long>(b - a) + 1;
        int k = 0;
        for (unsigned long long w = c.width; w; w >>= 1) ++k;
        c.bits = py::int_(k);
        c.ends = Ends::ints;
        return c;
    }
    if (tl == &PyFloat_Type && th == &PyFloat_Type) {
        c.a = PyFloat_AS_DOUBLE(low.ptr());
        c.d = PyFloat_AS_DOUBLE(high.ptr()) - c.a;
        c.ends = Ends::floats;
        return c;
    }
    if (tl == parts.float64 && th == parts.float64) {
        // NumPy checks the flags of b - a: when it would warn or raise, the library
        // code goes its own way (before any draw), so the column is left to it.
        volatile double a = PyFloat_AS_DOUBLE(low.ptr()), b = PyFloat_AS_DOUBLE(high.ptr());
        feclearexcept(k_fp_flags);
        volatile double d = b - a;
        if (fetestexcept(k_fp_flags)) return c;
        c.a = a;
        c.d = d;
        c.ends = Ends::float64s;
    }
    return c;
}

/// The number of draws when range(N) gives it without interpreter code, else -1.
Py_ssize_t simple_count(py::handle N) {
    if (analysis_builtins.range != reinterpret_cast<PyObject *>(&PyRange_Type)) return -1;
    PyObject *n = N.ptr();
    py::object index;
    if (Py_TYPE(n) == random_parts().int64) {
        index = steal(PyNumber_Index(n));
        n = index.ptr();
    } else if (Py_TYPE(n) != &PyLong_Type) {
        return -1;
    }
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (overflow || count > PY_SSIZE_T_MAX) return -1;
    return count < 0 ? 0 : static_cast<Py_ssize_t>(count);
}

/// random.<draw>(low, high) as written.
py::object named_draw(Frame &ctx, bool categorical, py::handle low, py::handle high) {
    return ctx.global(id::random).attr(categorical ? id::randint : id::uniform)(low, high);
}

/// One draw on `generator`; `needs_check` is set when interpreter code may have run.
py::object direct_draw(py::handle generator_object, const Column &c, py::handle low, py::handle high,
                       bool &needs_check) {
    PyObject *generator = generator_object.ptr();
    const RandomParts &parts = random_parts();
    if (c.ends == Ends::ints) {
        PyObject *args[2] = {generator, c.bits.ptr()};
        while (true) {
            py::object bits = steal(vectorcall(parts.c_getrandbits, args, 2));
            unsigned long long r = PyLong_AsUnsignedLongLong(bits.ptr());
            if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_pending();
            if (r < c.width) return steal(PyLong_FromLongLong(c.start + static_cast<long long>(r)));
        }
    }
    py::object r = steal(vectorcall(parts.c_random, &generator, 1));
    double random_value = PyFloat_AsDouble(r.ptr());
    if (random_value == -1.0 && PyErr_Occurred()) raise_pending();
    if (c.ends == Ends::floats) return steal(PyFloat_FromDouble(c.a + c.d * random_value));
    // NumPy scalars: when NumPy would see a flag (and warn, raise or call a handler),
    // the scalars' own arithmetic does this draw, in the library code's order.
    feclearexcept(k_fp_flags);
    volatile double product = c.d * random_value;
    volatile double value = c.a + product;
    if (fetestexcept(k_fp_flags)) {
        needs_check = true;
        py::object difference = steal(PyNumber_Subtract(high.ptr(), low.ptr()));
        py::object scaled = steal(PyNumber_Multiply(difference.ptr(), r.ptr()));
        return steal(PyNumber_Add(low.ptr(), scaled.ptr()));
    }
    // A float64 scalar as NumPy makes one: allocated by its type, the value set (the
    // scalar has the float's layout; it is a subclass of float).
    PyObject *scalar = parts.float64->tp_alloc(parts.float64, 0);
    if (!scalar) raise_pending();
    reinterpret_cast<PyFloatObject *>(scalar)->ob_fval = value;
    return steal(scalar);
}

struct NumpyNumberClasses {
    PyObject *floating = nullptr;
    PyObject *integer = nullptr;
};

/// NumPy's abstract scalar classes numpy.floating and numpy.integer, taken once; NULL when
/// NumPy has no such classes. A take that fails (the import, or a read failing otherwise
/// than for a missing name, MemoryError among others) raises its error and stores nothing,
/// and the next call takes them again: without the classes a NumPy end would reach
/// `randint` as it is, and fail there for another reason. Stored only when both are taken:
/// the import may let another thread in, which then takes its own; the first one stored is
/// kept.
const NumpyNumberClasses &numpy_number_classes() {
    static NumpyNumberClasses classes;
    static bool taken = false;
    if (taken) return classes;
    py::object np = py::module_::import("numpy");
    py::object floating = optional_attribute(np, py::str("floating"));
    py::object integer = optional_attribute(np, py::str("integer"));
    if (!taken) {
        if (floating && integer && PyType_Check(floating.ptr()) && PyType_Check(integer.ptr())) {
            classes.floating = floating.release().ptr();  // kept for the life of the process
            classes.integer = integer.release().ptr();
        }
        taken = true;
    }
    return classes;
}

bool is_instance_of(PyObject *value, PyObject *cls) {
    if (!cls) return false;
    int is = PyObject_IsInstance(value, cls);
    if (is < 0) raise_pending();
    return is == 1;
}

/// An end that is a float holding a whole number, as the int that `randrange` made of
/// it up to 3.11 (from 3.12 it takes integers only); any other end as it is.
py::object whole_number_end(py::handle end) {
    PyObject *v = end.ptr();
    if (PyFloat_Check(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        if (std::isfinite(d) && std::floor(d) == d) return steal(PyLong_FromDouble(d));
        return borrow(v);
    }
    if (is_instance_of(v, numpy_number_classes().floating) && truth(end.attr(id::is_integer)()))
        return steal(PyNumber_Long(v));
    return borrow(v);
}

bool is_integer(PyObject *v) { return PyLong_Check(v) || is_instance_of(v, numpy_number_classes().integer); }

/// The ends a categorical column is drawn between (see fastpath.h): a reversed pair comes
/// from a test value beyond its training quantiles, a whole-number float from a test value
/// taken from a row that also holds floats.
std::pair<py::object, py::object> categorical_ends(py::handle low, py::handle high) {
    py::object a = whole_number_end(low), b = whole_number_end(high);
    if (is_integer(a.ptr()) && is_integer(b.ptr()) && compare(a, b, Py_GT)) return {std::move(b), std::move(a)};
    return {std::move(a), std::move(b)};
}

}  // namespace

py::object column_draws(Frame &ctx, bool categorical, py::handle given_low, py::handle given_high, py::handle N) {
    std::pair<py::object, py::object> ends = categorical ? categorical_ends(given_low, given_high)
                                                         : std::make_pair(borrow(given_low.ptr()), borrow(given_high.ptr()));
    py::handle low = ends.first, high = ends.second;
    Py_ssize_t count = simple_count(N);
    py::list values;
    if (count < 0) {
        py::object rows = steal(PyObject_GetIter(py::handle(analysis_builtins.range)(N).ptr()));
        while (py::object row = next_item(rows)) values.append(named_draw(ctx, categorical, low, high));
        return std::move(values);
    }
    FlagsGuard flags;
    Column column = classify(categorical, low, high);
    py::object generator = column.ends == Ends::generic ? py::object() : standard_generator(ctx, categorical);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (generator) {
            bool needs_check = false;
            values.append(direct_draw(generator, column, low, high, needs_check));
            if (needs_check) generator = standard_generator(ctx, categorical);
        } else {
            values.append(named_draw(ctx, categorical, low, high));
            if (column.ends != Ends::generic) generator = standard_generator(ctx, categorical);
        }
    }
    return std::move(values);
}

py::handle real_dataframe(Frame &ctx) {
    // Taken once, stored only when complete (the imports run interpreter code and may let
    // another thread in, which then takes them itself).
    static PyObject *pandas = nullptr, *frame_class = nullptr;
    static bool taken = false;
    if (!taken) {
        try {
            py::object module = py::module_::import("pandas");
            py::handle cls = pandas_frame_class();
            if (!taken) {
                frame_class = cls.ptr();
                pandas = module.release().ptr();  // kept for the life of the process
            }
        } catch (...) {
            // As for the generator's parts: this call's tables are entered row by row,
            // which gives the same frames, and a later call asks again.
            restore_python_error();
            PyErr_Clear();
            return py::handle();
        }
        taken = true;
    }
    if (!pandas) return py::handle();
    PyObject *pd = PyDict_GetItemWithError(ctx.module->dict, id::pd.ptr());
    if (!pd) {
        if (PyErr_Occurred()) PyErr_Clear();
        return py::handle();
    }
    if (pd != pandas) return py::handle();
    PyObject *cls = PyDict_GetItemWithError(PyModule_GetDict(pd), id::DataFrame.ptr());
    if (!cls) {
        if (PyErr_Occurred()) PyErr_Clear();
        return py::handle();
    }
    return cls == frame_class ? py::handle(cls) : py::handle();
}

}  // namespace tx
