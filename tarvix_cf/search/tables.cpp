// What the tables built in one go need to know of pandas (see fastpath.h).
#include "fastpath.h"

namespace tx {

namespace {

const Str k_version{"__version__"};
const Str k_DataFrame{"DataFrame"};
const KwNames kw_columns_index{"columns", "index"};
const Str k_loc{"loc"};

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

CollectedRows::CollectedRows(py::handle columns) : columns_(steal(PySequence_List(columns.ptr()))) {}

py::list CollectedRows::columns() const {
    PyObject *copy = PyList_GetSlice(columns_.ptr(), 0, width());
    if (!copy) raise_pending();
    return py::reinterpret_steal<py::list>(copy);
}

void CollectedRows::add(py::handle label, py::handle row, py::handle values) {
    if (!PyList_CheckExact(values.ptr()) || PyList_GET_SIZE(values.ptr()) != width())
        raise(PyExc_SystemError, "tarvix_cf: a collected row does not fit its table");
    labels_.append(label);
    rows_.append(row);
    values_.append(values);
}

py::object CollectedRows::build(py::handle cls, bool block_per_column) {
    py::object frame;
    if (!block_per_column) {
        frame = call_kw(cls, {values_}, kw_columns_index, {columns(), labels_});
    } else {
        // The columns of an empty table with these labels are replaced one by one: each
        // assignment puts its column in a block of its own.
        frame = call_kw(cls, {}, kw_columns_index, {columns(), labels_});
        Py_ssize_t n = size();
        for (Py_ssize_t c = 0; c < width(); ++c) {
            py::list column_values(n);
            for (Py_ssize_t i = 0; i < n; ++i)
                column_values[i] = py::handle(PyList_GET_ITEM(PyList_GET_ITEM(values_.ptr(), i), c));
            setitem(frame, py::handle(PyList_GET_ITEM(columns_.ptr(), c)), column_values);
        }
    }
    clear();
    return frame;
}

void CollectedRows::replay(py::handle frame) {
    // Taken out first: entering a row runs interpreter code.
    py::list labels = labels_, rows = rows_;
    clear();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()); ++i)
        frame.attr(k_loc)[py::handle(PyList_GET_ITEM(labels.ptr(), i))] = py::handle(PyList_GET_ITEM(rows.ptr(), i));
}

void CollectedRows::clear() {
    labels_ = py::list();
    rows_ = py::list();
    values_ = py::list();
}

}  // namespace tx
