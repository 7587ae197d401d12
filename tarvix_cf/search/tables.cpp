// What the tables built in one go need to know of pandas (see fastpath.h).
#include "fastpath.h"
#include "names.h"

#include <utility>

namespace tx {

namespace {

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

namespace {

/// numpy.<name> when it is a type; an empty object when NumPy has no such name or it is
/// no type. Any other failure of the read is raised.
py::object numpy_scalar_type(py::handle numpy, const char *name) {
    py::object type = optional_attribute(numpy, py::str(name));
    return type && PyType_Check(type.ptr()) ? type : py::object();
}

// Not a function-local static initialised by a call: the import runs interpreter code,
// which may let another thread in while the initialisation's guard is held. The types are
// stored once both are taken, and the first ones stored are kept; a call that comes in
// meanwhile takes them itself. A take that fails (the import, or a read failing with
// MemoryError) raises its error and stores nothing: the next call takes them again.
PyTypeObject *numpy_float64 = nullptr, *numpy_int64 = nullptr;
bool numpy_types_taken = false;

void take_numpy_types() {
    if (numpy_types_taken) return;
    py::object numpy = py::module_::import("numpy");
    py::object float64 = numpy_scalar_type(numpy, "float64");
    py::object int64 = numpy_scalar_type(numpy, "int64");
    if (numpy_types_taken) return;
    // Kept for the life of the process.
    numpy_float64 = reinterpret_cast<PyTypeObject *>(float64.release().ptr());
    numpy_int64 = reinterpret_cast<PyTypeObject *>(int64.release().ptr());
    numpy_types_taken = true;
}

}  // namespace

bool is_numpy_float64(PyObject *v) {
    take_numpy_types();
    return numpy_float64 && Py_TYPE(v) == numpy_float64;
}

bool is_numpy_int64(PyObject *v) {
    take_numpy_types();
    return numpy_int64 && Py_TYPE(v) == numpy_int64;
}

int pandas_generation() {
    static int generation = -1;
    if (generation >= 0) return generation;
    py::object pandas = py::module_::import("pandas");
    // getattr(pandas, "__version__", None): a pandas without a version text is of no
    // known generation.
    py::object version = optional_attribute(pandas, id::dunder_version);
    int major = version && PyUnicode_Check(version.ptr()) ? major_version(version) : 0;
    // The import may have let another call in that stored the generation first.
    if (generation < 0) generation = major == 2 || major == 3 ? major : 0;
    return generation;
}

py::handle pandas_frame_class() {
    static PyObject *frame_class = nullptr;
    if (!frame_class) {
        py::object cls = py::module_::import("pandas.core.frame").attr(id::DataFrame);
        // The import may have let another call in that stored the class first.
        if (!frame_class) frame_class = cls.release().ptr();  // kept for the life of the process
    }
    return frame_class;
}

CollectedRows::CollectedRows(py::handle columns) : columns_(steal(PySequence_List(columns.ptr()))) {}

py::list CollectedRows::columns() const {
    PyObject *copy = PyList_GetSlice(columns_.ptr(), 0, width());
    if (!copy) raise_pending();
    return py::reinterpret_steal<py::list>(copy);
}

namespace {

/// Takes back the item just appended to `list`. Cannot fail: the list only gets shorter,
/// and the item is still held by whoever appended it.
void drop_last(py::handle list) {
    auto *items = reinterpret_cast<PyListObject *>(list.ptr());
    Py_ssize_t last = Py_SIZE(items) - 1;
    PyObject *item = items->ob_item[last];
#if PY_VERSION_HEX >= 0x03090000
    Py_SET_SIZE(items, last);
#else
    Py_SIZE(items) = last;
#endif
    Py_DECREF(item);
}

}  // namespace

void CollectedRows::add(py::handle label, py::handle row, py::handle values) {
    if (!PyList_CheckExact(values.ptr()) || PyList_GET_SIZE(values.ptr()) != width())
        raise(PyExc_SystemError, "tarvix_cf: a collected row does not fit its table");
    // The three lists keep one length, which build() relies on: an append that fails takes
    // back the ones before it. Appending allocates no object, so no other code runs here.
    if (PyList_Append(labels_.ptr(), label.ptr()) < 0) raise_pending();
    if (PyList_Append(rows_.ptr(), row.ptr()) < 0) {
        drop_last(labels_);
        raise_pending();
    }
    if (PyList_Append(values_.ptr(), values.ptr()) < 0) {
        drop_last(labels_);
        drop_last(rows_);
        raise_pending();
    }
}

py::object CollectedRows::build(py::handle cls, bool block_per_column) {
    // Taken out first: making the frame runs interpreter code, which may let another
    // thread in that adds to this table or builds it. Should the frame fail, the rows are
    // put back unless others were collected meanwhile.
    py::list labels = labels_, rows = rows_, values = values_;
    clear();
    try {
        return frame_of(cls, block_per_column, labels, values);
    } catch (...) {
        if (size() == 0) {
            labels_ = labels;
            rows_ = rows;
            values_ = values;
        }
        throw;
    }
}

py::object CollectedRows::frame_of(py::handle cls, bool block_per_column, const py::list &labels,
                                   const py::list &values) const {
    if (!block_per_column) return call_kw(cls, {values}, kw::columns_index, {columns(), labels});
    // The columns of an empty table with these labels are replaced one by one: each
    // assignment puts its column in a block of its own.
    py::object frame = call_kw(cls, {}, kw::columns_index, {columns(), labels});
    Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
    for (Py_ssize_t c = 0; c < width(); ++c) {
        py::list column_values(n);
        for (Py_ssize_t i = 0; i < n; ++i)
            column_values[i] = py::handle(PyList_GET_ITEM(PyList_GET_ITEM(values.ptr(), i), c));
        setitem(frame, py::handle(PyList_GET_ITEM(columns_.ptr(), c)), column_values);
    }
    return frame;
}

void CollectedRows::replay(py::handle frame) {
    // Taken out first: entering a row runs interpreter code.
    py::list labels = labels_, rows = rows_;
    clear();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(labels.ptr()); ++i)
        frame.attr(id::loc)[py::handle(PyList_GET_ITEM(labels.ptr(), i))] = py::handle(PyList_GET_ITEM(rows.ptr(), i));
}

void CollectedRows::clear() {
    // The new lists are made first and the old ones released last: making or releasing
    // a list may run the garbage collector, and with it other code, which must find the
    // three lists of one length.
    py::list labels, rows, values;
    std::swap(labels_, labels);
    std::swap(rows_, rows);
    std::swap(values_, values);
}

}  // namespace tx
