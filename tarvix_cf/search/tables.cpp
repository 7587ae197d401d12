// What the tables built in one go need to know of pandas (see fastpath.h).
#include "fastpath.h"

namespace tx {

namespace {

const Str k_version{"__version__"};
const Str k_DataFrame{"DataFrame"};
const KwNames kw_columns_index{"columns", "index"};

/// The leading number of a version text such as "2.3.3" or "3.0.0rc1"; 0 when the text
/// does not start with digits followed by a dot.
int major_version(py::handle text) {
    const char *chars = PyUnicode_AsUTF8(text.ptr());
    if (!chars) raise_pending();
    int major = 0;
    const char *p = chars;
    for (; *p >= '0' && *p <= '9' && major < 1000; ++p) major = major * 10 + (*p - '0');
    return p != chars && *p == '.' ? major : 0;
}

}  // namespace

int pandas_generation() {
    static int generation = -1;
    if (generation >= 0) return generation;
    py::object pandas = py::module_::import("pandas");
    int major = 0;
    // getattr(pandas, "__version__", None): a pandas without a version text is of no
    // known generation.
    PyObject *version = PyObject_GetAttr(pandas.ptr(), k_version.ptr());
    if (version) {
        py::object text = steal(version);
        if (PyUnicode_Check(text.ptr())) major = major_version(text);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        raise_pending();
    }
    generation = major == 2 || major == 3 ? major : 0;
    return generation;
}

py::handle pandas_frame_class() {
    static PyObject *frame_class = nullptr;
    if (!frame_class) {
        py::object cls = py::module_::import("pandas.core.frame").attr(k_DataFrame);
        frame_class = cls.release().ptr();  // kept for the life of the process
    }
    return frame_class;
}

py::object frame_from_rows(py::handle cls, py::handle rows, py::handle columns, py::handle labels,
                           bool block_per_column) {
    if (!block_per_column) return call_kw(cls, {rows}, kw_columns_index, {columns, labels});
    // The columns of an empty table with these labels are replaced one by one: each
    // assignment puts its column in a block of its own.
    py::object frame = call_kw(cls, {}, kw_columns_index, {columns, labels});
    Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    Py_ssize_t ncols = PyList_GET_SIZE(columns.ptr());
    for (Py_ssize_t c = 0; c < ncols; ++c) {
        py::list values(n);
        for (Py_ssize_t i = 0; i < n; ++i)
            values[i] = py::handle(PyList_GET_ITEM(PyList_GET_ITEM(rows.ptr(), i), c));
        py::object column = borrow(PyList_GET_ITEM(columns.ptr(), c));
        setitem(frame, column, values);
    }
    return frame;
}

}  // namespace tx
