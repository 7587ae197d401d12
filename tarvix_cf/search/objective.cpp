// The surrogate polynomial evaluated term by term.
//
// Two evaluations with one result. The object path runs the interpreter's generic
// arithmetic on whatever it is given. The native path, for float64 arrays or sequences
// of floats with plain-number intercept, n and M (what the minimiser passes on every
// call), does the same multiplies and adds in the same order in doubles: every
// operation rounds on its own (the library is built without floating-point
// contraction), so both paths return the same value bit for bit. Whenever the native
// path cannot be sure of that (other types, too short a container, a rebound
// itertools, or an operation that raised a floating-point exception flag, which
// NumPy may turn into a warning or an error), it leaves the call to the object path,
// which then also raises the same errors.
#include "cfr_helper.h"
#include "names.h"

#include <cfenv>
#include <climits>
#include <cstring>
#include <vector>

#ifdef _MSC_VER
#pragma fenv_access(on)
#endif

namespace tx {

namespace {

// ---------------------------------------------------------------------------------
// Object path

py::object objective_generic(Frame &ctx, py::handle x, py::handle coeffs, py::handle intercept,
                             py::handle n, py::handle M) {
    py::handle range = analysis_builtins.range;
    STEP; py::object total = num::n0.h() + intercept;
    STEP; total = total + getitem(coeffs, num::n0);
    STEP; py::object term = num::n1.obj();
    STEP; py::object degrees = steal(PyObject_GetIter(range(num::n1.h(), M + num::n1.h()).ptr()));
    while (true) {
        STEP; py::object m = next_item(degrees);
        if (!m) break;
        STEP; py::object combinations = ctx.global(id::itertools).attr(id::combinations_with_replacement);
        STEP; combinations = steal(PyObject_GetIter(combinations(range(n), m).ptr()));
        while (true) {
            STEP; py::object combination = next_item(combinations);
            if (!combination) break;
            STEP; py::object product = num::n1.obj();
            STEP; py::object positions = steal(PyObject_GetIter(combination.ptr()));
            while (py::object i = next_item(positions)) {
                STEP; product = product * getitem(x, i);
            }
            STEP; total = total + getitem(coeffs, term) * product;
            STEP; term = term + num::n1.h();
        }
    }
    return total;
}

// ---------------------------------------------------------------------------------
// Native path

struct NumpyTypes {
    PyObject *ndarray = nullptr, *float64 = nullptr;
};

/// Taken once and kept for the life of the process. Both types are stored together, once
/// both exist: the import and the reads run interpreter code (another thread may store
/// them meanwhile) and may fail.
const NumpyTypes &numpy_types() {
    static NumpyTypes types;
    if (!types.ndarray) {
        py::object np = py::module_::import("numpy");
        py::object float64 = np.attr("float64");
        py::object ndarray = np.attr("ndarray");
        if (!types.ndarray) {
            types.float64 = float64.release().ptr();
            types.ndarray = ndarray.release().ptr();
        }
    }
    return types;
}

/// The itertools combinations type, as the itertools module itself holds it.
PyObject *real_combinations() {
    static PyObject *type = nullptr;
    if (!type) {
        py::object found = py::module_::import("itertools").attr("combinations_with_replacement");
        if (!type) type = found.release().ptr();
    }
    return type;
}

/// True when the module's `itertools` is the real module with its real
/// combinations_with_replacement: looked up without running any Python code. A failed
/// lookup leaves the call to the object path, whose own lookup raises it or finds the value.
bool itertools_untouched(Frame &ctx) {
    PyObject *module = PyDict_GetItemWithError(ctx.module->dict, id::itertools.ptr());
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!PyModule_CheckExact(module)) return false;
    PyObject *dict = PyModule_GetDict(module);
    PyObject *cwr = PyDict_GetItemWithError(dict, id::combinations_with_replacement.ptr());
    if (!cwr) {
        PyErr_Clear();
        return false;
    }
    return cwr == real_combinations();
}

/// A one-dimensional run of doubles: a float64 array's buffer or the items of a list
/// or tuple of floats.
class Doubles {
public:
    ~Doubles() {
        if (has_view_) PyBuffer_Release(&view_);
    }

    /// Takes `obj` when it is an exact ndarray of one dimension and format "d", or an
    /// exact list or tuple. False leaves the object to the object path, also when the
    /// array's buffer cannot be had: that path reads the items itself.
    bool open(PyObject *obj, const NumpyTypes &types) {
        if (Py_TYPE(obj) == reinterpret_cast<PyTypeObject *>(types.ndarray)) {
            if (PyObject_GetBuffer(obj, &view_, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
                PyErr_Clear();
                return false;
            }
            has_view_ = true;
            if (view_.ndim != 1 || view_.itemsize != 8 || !view_.format ||
                std::strcmp(view_.format, "d") != 0)
                return false;
            data_ = static_cast<const char *>(view_.buf);
            stride_ = view_.strides ? view_.strides[0] : 8;
            size_ = view_.shape[0];
            numpy_ = true;
            return true;
        }
        if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
            items_ = PySequence_Fast_ITEMS(obj);
            size_ = PySequence_Fast_GET_SIZE(obj);
            return true;
        }
        return false;
    }

    Py_ssize_t size() const { return size_; }

    /// Checks that the first `count` items are floats (the interpreter's or NumPy's
    /// float64, which shares its layout); notes whether any is NumPy's.
    bool check_items(Py_ssize_t count, const NumpyTypes &types) {
        if (!items_) return true;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyTypeObject *type = Py_TYPE(items_[i]);
            if (type == reinterpret_cast<PyTypeObject *>(types.float64))
                numpy_ = true;
            else if (type != &PyFloat_Type)
                return false;
        }
        return true;
    }

    bool numpy() const { return numpy_; }

    double operator[](Py_ssize_t i) const {
        if (items_) return PyFloat_AS_DOUBLE(items_[i]);
        double v;
        std::memcpy(&v, data_ + i * stride_, sizeof v);
        return v;
    }

private:
    Py_buffer view_{};
    bool has_view_ = false;
    PyObject **items_ = nullptr;
    const char *data_ = nullptr;
    Py_ssize_t stride_ = 0, size_ = 0;
    bool numpy_ = false;
};

/// A Python int that fits a long long, else false.
bool small_int(PyObject *obj, long long &out) {
    if (!PyLong_CheckExact(obj)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow) return false;
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

constexpr int k_fp_flags = FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID | FE_DIVBYZERO;

/// The native evaluation; an empty object leaves the call to the object path.
py::object objective_native(Frame &ctx, py::handle x_obj, py::handle coeffs_obj,
                            py::handle intercept_obj, py::handle n_obj, py::handle M_obj) {
    long long n, M;
    if (!small_int(n_obj.ptr(), n) || !small_int(M_obj.ptr(), M)) return {};
    if (analysis_builtins.range != reinterpret_cast<PyObject *>(&PyRange_Type)) return {};
    const NumpyTypes &types = numpy_types();

    // intercept: a float, NumPy's float64, or an int that converts to a double exactly.
    double intercept;
    bool numpy_result = false;
    PyObject *ip = intercept_obj.ptr();
    if (Py_TYPE(ip) == &PyFloat_Type) {
        intercept = PyFloat_AS_DOUBLE(ip);
    } else if (Py_TYPE(ip) == reinterpret_cast<PyTypeObject *>(types.float64)) {
        intercept = PyFloat_AS_DOUBLE(ip);
        numpy_result = true;
    } else {
        long long value;
        constexpr long long exact = 1LL << 53;
        if (!small_int(ip, value) || value > exact || value < -exact) return {};
        intercept = static_cast<double>(value);
    }

    // Which terms exist: nothing beyond the bias when M < 1 or n < 1.
    bool terms = M >= 1 && n >= 1;
    if (M >= 1 && !itertools_untouched(ctx)) return {};

    Doubles coeffs, x;
    if (!coeffs.open(coeffs_obj.ptr(), types)) return {};
    // T = C(n + M, M) coefficients, counted up degree by degree; a coeffs too short
    // for them goes to the object path, which raises the container's index error.
    long long T = 1;
    if (terms) {
        if (n >= coeffs.size()) return {};
        for (long long k = 1; k <= M; ++k) {
            // C(n + k, k) = C(n + k - 1, k - 1) * (n + k) / k, exact at every step.
            if (T > LLONG_MAX / (n + k)) return {};
            long long next = T * (n + k) / k;
            if (next > coeffs.size()) return {};
            T = next;
        }
    }
    if (coeffs.size() < T || !coeffs.check_items(T, types)) return {};
    if (terms) {
        if (!x.open(x_obj.ptr(), types) || x.size() < n || !x.check_items(n, types)) return {};
    }
    numpy_result = numpy_result || coeffs.numpy() || (terms && x.numpy());

    std::vector<long long> index;
    std::vector<double> prefix;
    if (terms) {
        index.resize(static_cast<size_t>(M));
        prefix.resize(static_cast<size_t>(M) + 1);
    }

    fexcept_t saved_flags;
    fegetexceptflag(&saved_flags, FE_ALL_EXCEPT);
    feclearexcept(k_fp_flags);
    // Read through volatile so that no operation is moved before the flags are cleared
    // or after they are tested.
    volatile double start = intercept;
    double total = 0.0 + start;
    total = total + coeffs[0];
    if (terms) {
        long long term = 1;
        for (long long m = 1; m <= M; ++m) {
            // Multisets of m positions in lexicographic order; prefix[d + 1] is the
            // product 1 * x[i1] * ... * x[i(d+1)], multiplied left to right.
            prefix[0] = 1.0;
            for (long long d = 0; d < m; ++d) {
                index[d] = 0;
                prefix[d + 1] = prefix[d] * x[0];
            }
            while (true) {
                total = total + coeffs[term] * prefix[m];
                ++term;
                long long k = m - 1;
                while (k >= 0 && index[k] == n - 1) --k;
                if (k < 0) break;
                long long next = index[k] + 1;
                for (long long d = k; d < m; ++d) {
                    index[d] = next;
                    prefix[d + 1] = prefix[d] * x[next];
                }
            }
        }
    }
    volatile double result = total;
    int raised = fetestexcept(k_fp_flags);
    fesetexceptflag(&saved_flags, FE_ALL_EXCEPT);
    if (raised) return {};

    py::object value = steal(PyFloat_FromDouble(result));
    if (numpy_result) value = py::handle(types.float64)(value);
    return value;
}

py::object objective_function(Frame &ctx, py::handle x, py::handle coeffs, py::handle intercept, py::handle n, py::handle M) {
    STEP; py::object value = objective_native(ctx, x, coeffs, intercept, n, M);
    if (value) return value;
    return objective_generic(ctx, x, coeffs, intercept, n, M);
}

}  // namespace

FunctionDef def_objective_function = define_analysis<objective_function>("objective_function", {"x", "coeffs", "intercept", "n", "M"}, __LINE__);

}  // namespace tx
