// Shortcuts that give exactly what the interpreter-level steps would give, taken only
// when the names those steps look up are still the libraries' own objects; otherwise
// the steps run as written.
#pragma once

#include "cfr_helper.h"

namespace tx {

/// One column of seeded draws: the list of N results of `random.randint(low, high)`
/// (categorical) or `random.uniform(low, high)`, made one after the other as the
/// comprehension `[random.<draw>(low, high) for _ in range(N)]` makes them, `random`
/// and its method looked up in the module's namespace.
///
/// A categorical column's ends are made drawable first, the same on every interpreter: a
/// float end (the interpreter's or NumPy's) holding a whole number becomes its int, and
/// integer ends in reverse order are swapped, as `uniform` draws between reversed ends.
/// Other ends (2.5, NaN, text) reach `randint` as they are, and fail there.
///
/// While `random` is the standard module, its `randint` / `uniform` are still bound
/// methods of its generator and the generator's class still has the standard
/// `randrange`, `_randbelow`, `random` and `getrandbits`, a draw is made directly on the
/// generator: the same calls of the generator's `random()` / `getrandbits(k)` that the
/// library code makes, then the library's arithmetic on the ends (for plain floats,
/// NumPy float64 scalars and machine-sized ints). Same values of the same types, and
/// the generator is left in the same state. Any other draw goes through the named
/// method, as written.
py::object column_draws(Frame &ctx, bool categorical, py::handle low, py::handle high, py::handle N);

/// pandas.DataFrame, when the module's `pd` is the pandas module and its `DataFrame`
/// the library's class; an empty handle otherwise (a caller that rebinds `pd` gets the
/// steps as written). Runs no interpreter code after the first call.
py::handle real_dataframe(Frame &ctx);

// A table built in one go from collected rows must come out as entering the rows one by
// one with `frame.loc[label] = row` into the empty table would leave it, dtypes and
// blocks included (the blocks decide, among other things, whether `.values` is a view).
// The first row decides the blocks; later rows are concatenated block by block and keep
// them. A first row of numbers that make float64 columns becomes
//   - pandas 2: one float64 block for all the columns (the row transposed);
//   - pandas 3: one float64 block per column.
// A first row of a text and floats becomes one block per column in both (the object
// row is inferred column by column).

/// Whether `v` is exactly NumPy's float64 (or int64) scalar. The types are taken from
/// NumPy once (none when NumPy has no such type); a take that fails raises its error and
/// the next call takes them again.
bool is_numpy_float64(PyObject *v);
bool is_numpy_int64(PyObject *v);

/// The major version of the pandas in use when it is 2 or 3, else 0: another
/// generation's enlargement is not known, and the tables are then enlarged row by row.
int pandas_generation();

/// pandas.core.frame.DataFrame, the library's own class.
py::handle pandas_frame_class();

/// The rows of a table built in one go: collected while they are what the fast way can
/// build, entered row by row (`frame.loc[label] = row`) once one is not. The column names
/// are copied when the rows start, and every list handed to pandas is a new one, so that
/// what other code does to a list it was given changes nothing here; every row's width is
/// checked against that copy.
class CollectedRows {
public:
    explicit CollectedRows(py::handle columns);

    Py_ssize_t width() const { return PyList_GET_SIZE(columns_.ptr()); }
    Py_ssize_t size() const { return PyList_GET_SIZE(labels_.ptr()); }
    /// A new list of the column names, for the caller to hand out.
    py::list columns() const;

    /// Keeps `row` under `label`; `values` (width() items) is what the built table holds.
    void add(py::handle label, py::handle row, py::handle values);

    /// A frame of class `cls` (pandas' own) labelled with the collected labels, column c
    /// holding item c of every row's values: one block per column, or the columns of a
    /// dtype in one block as pandas' constructor consolidates them. The rows are forgotten
    /// before pandas runs (a row added meanwhile starts a new collection) and kept when
    /// the frame fails and nothing was added meanwhile.
    py::object build(py::handle cls, bool block_per_column);

    /// Enters the collected rows into `frame` one by one, in order; they are forgotten
    /// before the first is entered.
    void replay(py::handle frame);

private:
    py::object frame_of(py::handle cls, bool block_per_column, const py::list &labels,
                        const py::list &values) const;
    void clear();

    py::list columns_;
    py::list labels_, rows_, values_;
};

}  // namespace tx
