// Multi-start bounded minimisation of the surrogate.
#include "fastpath.h"
#include "names.h"

#include <memory>

namespace tx {

namespace {

const Constant k_up_to_minus_2{[] { return steal(PySlice_New(nullptr, py::int_(-2).ptr(), nullptr)); }};
const Constant k_nan{[] { return py::float_(Py_NAN); }};

/// A float as the optimiser and the surrogate produce it: the interpreter's float or
/// NumPy's float64, nothing derived from them.
bool plain_float(PyObject *v) {
    return PyFloat_CheckExact(v) || is_numpy_float64(v);
}

/// The path table of one recording run.
///
/// Enlarging a frame row by row (`callback_df.loc[i + 1] = row`) copies the whole frame
/// at every iteration. As long as the table is pandas' own DataFrame of a known
/// generation, the rows are what the optimiser gives (floats only, labelled 1, 2, ... in
/// order) and the columns are distinct texts, the recorder only collects them and builds
/// the frame in one go when the table is needed; that frame is equal to the row-by-row
/// one (labels, columns, dtypes and blocks: float64 columns under an int64 index, in one
/// block under pandas 2 and one block each under pandas 3). Any other row switches the
/// recorder to the row-by-row way, after building what it has collected so far, so that
/// the frame always comes out as the row-by-row enlargement would leave it.
///
/// The callback is an ordinary function, which other threads may call as well, and
/// building the frame runs pandas, which lets them in. A row that comes while another
/// call builds the frame is kept aside and entered row by row once the frame is there;
/// asking for the table meanwhile is an error.
struct PathRecorder {
    py::object frame;  // the empty table, then the built table
    CollectedRows rows;
    py::list deferred;  // (label, row) pairs that came while the frame was being built
    bool collectable = false;
    bool row_by_row = false;
    bool building = false;

    static bool distinct_texts(py::handle columns) {
        Py_ssize_t n = PyList_GET_SIZE(columns.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *a = PyList_GET_ITEM(columns.ptr(), i);
            if (!PyUnicode_CheckExact(a)) return false;
            for (Py_ssize_t j = 0; j < i; ++j) {
                int eq = PyUnicode_Compare(a, PyList_GET_ITEM(columns.ptr(), j));
                if (eq == -1 && PyErr_Occurred()) raise_pending();
                if (eq == 0) return false;
            }
        }
        return true;
    }

    /// `columns`: "objective value" followed by the selected columns, as handed to the
    /// empty table; the recorder keeps a copy of its own.
    PathRecorder(py::object empty_frame, py::handle columns) : frame(std::move(empty_frame)), rows(columns) {
        collectable = reinterpret_cast<PyObject *>(Py_TYPE(frame.ptr())) == pandas_frame_class().ptr() &&
                      pandas_generation() != 0 && PyList_CheckExact(columns.ptr()) &&
                      distinct_texts(rows.columns());
    }

    /// Whether `row` goes into the collection. The values are looked at first (the first
    /// look at NumPy's types may run interpreter code); the recorder's state after that,
    /// with nothing in between that lets another thread in.
    bool collects(py::handle label, py::handle row) const {
        if (!collectable || PyList_GET_SIZE(row.ptr()) != rows.width()) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(row.ptr()); ++i)
            if (!plain_float(PyList_GET_ITEM(row.ptr(), i))) return false;
        if (row_by_row || building) return false;
        if (!PyLong_CheckExact(label.ptr())) return false;
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(label.ptr(), &overflow);
        return !overflow && value == static_cast<long long>(rows.size()) + 1;
    }

    /// Ends the collection: builds the frame from the collected rows, labelled 1 to T,
    /// with the blocks the row-by-row enlargement gives under the pandas in use.
    void stop_collecting() {
        if (row_by_row) return;
        if (building)
            raise(PyExc_RuntimeError, "the path table is being built by a call of its callback in another thread");
        struct Building {
            bool &flag;
            explicit Building(bool &f) : flag(f) { flag = true; }
            ~Building() { flag = false; }
        } building_now(building);
        if (rows.size() > 0) {
            py::object empty = frame;
            py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(empty.ptr()));
            frame = rows.build(cls, pandas_generation() == 3);
        }
        row_by_row = true;
    }

    /// Enters the rows kept aside during the build, in the order they came.
    void enter_deferred() {
        while (PyList_GET_SIZE(deferred.ptr()) > 0) {
            // Taken out first: entering a row runs interpreter code.
            py::list pairs = deferred;
            deferred = py::list();
            py::object table = frame;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
                PyObject *pair = PyList_GET_ITEM(pairs.ptr(), i);
                table.attr(id::loc)[py::handle(PyTuple_GET_ITEM(pair, 0))] = py::handle(PyTuple_GET_ITEM(pair, 1));
            }
        }
    }

    /// `callback_df.loc[label] = row`.
    void record(py::handle label, py::object row) {
        if (collects(label, row)) {
            rows.add(label, row, row);
            return;
        }
        if (building) {
            py::object pair = py::make_tuple(label, row);
            deferred.append(pair);
            // Making the pair may have let the build end; then nobody else enters it.
            if (!building && row_by_row) enter_deferred();
            return;
        }
        stop_collecting();
        py::object table = frame;
        table.attr(id::loc)[label] = row;
        enter_deferred();
    }

    /// The table as the caller gets it; a later call of the callback writes its rows
    /// into this very frame, as the row-by-row enlargement would.
    py::object table() {
        stop_collecting();
        enter_deferred();
        return frame;
    }
};

PathRecorder &recorder_of(py::handle capsule) {
    return *static_cast<PathRecorder *>(PyCapsule_GetPointer(capsule.ptr(), nullptr));
}

py::object make_recorder(py::object empty_frame, py::handle columns) {
    auto recorder = std::make_unique<PathRecorder>(std::move(empty_frame), columns);
    py::capsule capsule(recorder.get(), [](void *p) { delete static_cast<PathRecorder *>(p); });
    recorder.release();
    return std::move(capsule);
}

// Closure items of the nested functions.
enum EnforceClosure { kEnforceSelectedColumns, kEnforceVicinityDict };
enum CallbackClosure { kCbEnforce, kCbCoeffs, kCbIntercept, kCbNumFeatures, kCbM, kCbPath };

py::object enforce_integer_constraint(Frame &ctx, py::handle x) {
    py::object selected_columns = ctx.closure(kEnforceSelectedColumns);
    py::object vicinity_dict = ctx.closure(kEnforceVicinityDict);
    STEP; Py_ssize_t n = PyObject_Length(selected_columns.ptr());
    if (n < 0) raise_pending();
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::int_ position(i);
        STEP; py::object feature_type = vicinity_dict[selected_columns[position]][id::feature_type];
        if (equals(feature_type, id::categorical)) {
            STEP; x[position] = steal(PyNumber_Long(ctx.global(id::np).attr(id::round)(x[position]).ptr()));
        }
    }
    return py::none();
}

py::object callback_func(Frame &ctx, py::handle xk) {
    py::handle self = ctx.function;
    STEP; ctx.closure(kCbEnforce)(xk);
    STEP; py::object i = self.attr(id::iteration);
    STEP; py::object obj_val = ctx.global(id::objective_function)(
        xk, ctx.closure(kCbCoeffs), ctx.closure(kCbIntercept), ctx.closure(kCbNumFeatures),
        ctx.closure(kCbM));
    STEP; py::object current_pt = steal(PySequence_List(xk.ptr()));
    STEP; {
        py::object label = i + num::n1.h();
        py::list row(1);
        row[0] = obj_val;
        py::object entry = steal(PySequence_Concat(row.ptr(), current_pt.ptr()));
        py::object path = ctx.closure(kCbPath);
        recorder_of(path).record(label, std::move(entry));
    }
    STEP; self.attr(id::iteration) = py::object(self.attr(id::iteration)) + num::n1.h();
    return py::none();
}

py::object initialize_helper(Frame &ctx, py::handle vicinity_dict, py::handle selected_columns, py::handle optimizer_vicinity, py::handle poly_model, py::handle config) {
    STEP; py::object coeffs = poly_model.attr(id::coef);
    STEP; py::object intercept = poly_model.attr(id::intercept);
    STEP; Py_ssize_t n = PyObject_Length(selected_columns.ptr());
    if (n < 0) raise_pending();
    py::object num_features = py::int_(n);
    STEP; py::object M = config[id::M];

    py::list initial_guesses, lower_bounds, upper_bounds;
    STEP; py::object columns_iter = steal(PyObject_GetIter(selected_columns.ptr()));
    while (PyObject *item = PyIter_Next(columns_iter.ptr())) {
        py::object column_name = steal(item);
        STEP; (void)py::object(vicinity_dict[column_name][id::feature_type]);
        STEP; initial_guesses.append(optimizer_vicinity[column_name][id::initialize]);
        STEP; lower_bounds.append(optimizer_vicinity[column_name][id::lower_bound_value]);
        STEP; upper_bounds.append(optimizer_vicinity[column_name][id::upper_bound_value]);
    }
    if (PyErr_Occurred()) raise_pending();

    STEP; py::object bounds = ctx.global(id::Bounds)(lower_bounds, upper_bounds);

    STEP; py::object best_among_local_optimums = config[id::best_among_local_optimums];
    STEP; py::object no_of_random_initial_seed = config[id::no_of_random_initial_seed];

    STEP; py::object initialize_df = call_kw(ctx.global(id::pd).attr(id::DataFrame), {}, kw::columns2, {selected_columns});

    STEP; if (truth(best_among_local_optimums)) {
        STEP; ctx.global(id::random).attr(id::seed)(num::n30.h());
        STEP; py::object keys = vicinity_dict.attr(id::keys)();
        py::object keys_iter = steal(PyObject_GetIter(keys.ptr()));
        while (PyObject *item = PyIter_Next(keys_iter.ptr())) {
            py::object column_name = steal(item);
            STEP; py::object feature_type = vicinity_dict[column_name][id::feature_type];
            STEP; py::object lower_bound_value = optimizer_vicinity[column_name][id::lower_bound_value];
            STEP; py::object upper_bound_value = optimizer_vicinity[column_name][id::upper_bound_value];
            STEP; bool categorical = equals(feature_type, id::categorical);
            STEP; py::object draws = column_draws(ctx, categorical, lower_bound_value, upper_bound_value,
                                                 no_of_random_initial_seed);
            STEP; initialize_df[column_name] = draws;
        }
        if (PyErr_Occurred()) raise_pending();
        STEP; initialize_df.attr(id::loc)[num::minus_1.h()] = initial_guesses;
        STEP; initialize_df.attr(id::index) = py::object(initialize_df.attr(id::index)) + num::n1.h();
        STEP; initialize_df = initialize_df.attr(id::sort_index)();
    } else {
        STEP; initialize_df.attr(id::loc)[num::n0.h()] = initial_guesses;
    }

    STEP; py::object enforce = make_function(def_enforce_integer_constraint, py::handle(),
                                            py::make_tuple(selected_columns, vicinity_dict));
    py::object args = py::make_tuple(coeffs, intercept, num_features, M);

    // One entry per start: its local optimum, or None / NaN for a start whose run did
    // not report success (it takes no part in the choice).
    STEP; Py_ssize_t starts = PyObject_Length(initialize_df.ptr());
    if (starts < 0) raise_pending();
    py::list optimal_point_list(starts), optimal_value_list(starts);
    Py_ssize_t successes = 0;
    for (Py_ssize_t j = 0; j < starts; ++j) {
        STEP; py::object x0 = initialize_df.attr(id::iloc)[py::int_(j)].attr(id::tolist)();
        STEP; py::object result = call_kw(ctx.global(id::minimize),
                                         {ctx.global(id::objective_function), x0}, kw::args_bounds_callback,
                                         {args, bounds, enforce});
        STEP; if (truth(result.attr(id::success))) {
            STEP; optimal_point_list[j] = steal(PySequence_List(result.attr(id::x).ptr()));
            STEP; optimal_value_list[j] = result.attr(id::fun);
            ++successes;
        } else {
            optimal_point_list[j] = py::none();
            optimal_value_list[j] = k_nan.obj();
        }
    }
    STEP; initialize_df[id::optimal_point] = optimal_point_list;
    STEP; initialize_df[id::optimal_value] = optimal_value_list;

    STEP; if (successes == 0)
        raise(PyExc_RuntimeError,
              "no start of the minimisation succeeded (%zd start%s tried), so there is no "
              "start point for the recorded run",
              starts, starts == 1 ? "" : "s");
    STEP; py::object best_optimal_pt_idx = initialize_df[id::optimal_value].attr(id::idxmin)();
    STEP; py::object best_optimal_pt_row = initialize_df.attr(id::loc)[best_optimal_pt_idx];
    STEP; py::object best_initialize_pt = best_optimal_pt_row.attr(id::iloc)[k_up_to_minus_2.h()].attr(id::tolist)();

    STEP; py::object path_columns;
    {
        py::list head(1);
        head[0] = id::text_objective_value.obj();
        path_columns = steal(PyNumber_Add(head.ptr(), selected_columns.ptr()));
    }
    STEP; py::object callback_df = call_kw(ctx.global(id::pd).attr(id::DataFrame), {}, kw::columns2, {path_columns});

    STEP; py::object path = make_recorder(callback_df, path_columns);
    py::object callback = make_function(def_callback_func, py::handle(),
                                        py::make_tuple(enforce, coeffs, intercept, num_features, M, path));
    callback.attr(id::iteration) = num::n0.obj();

    STEP; call_kw(ctx.global(id::minimize), {ctx.global(id::objective_function), best_initialize_pt},
                 kw::args_bounds_callback, {args, bounds, callback});
    callback_df = recorder_of(path).table();

    // An optimiser that converges at its start (a flat surrogate, or a box that pins every
    // feature) never calls the callback: the start, rounded as an iterate would be, is
    // then the optimum, and the path stays empty.
    STEP; Py_ssize_t recorded = PyObject_Length(callback_df.ptr());
    if (recorded < 0) raise_pending();
    if (recorded == 0) {
        STEP; enforce(best_initialize_pt);
        py::object optimal_point = best_initialize_pt;
        STEP; py::object optimal_value = ctx.global(id::objective_function)(optimal_point, coeffs, intercept,
                                                                          num_features, M);
        return py::make_tuple(optimal_point, optimal_value, callback_df);
    }

    STEP; py::object objective_column = callback_df[id::text_objective_value];
    STEP; py::object optimal_data = callback_df.attr(id::loc)[objective_column.attr(id::idxmin)()];
    STEP; py::object optimal_point = steal(PySequence_List(optimal_data[selected_columns].attr(id::values).ptr()));
    STEP; py::object optimal_value = optimal_data[id::text_objective_value];
    return py::make_tuple(optimal_point, optimal_value, callback_df);
}

}  // namespace

FunctionDef def_enforce_integer_constraint = define<enforce_integer_constraint>(
    analysis_module, "enforce_integer_constraint", "initialize_helper.<locals>.enforce_integer_constraint",
    "initialize_helper.enforce_integer_constraint", {"x"}, __LINE__, {"i"});
FunctionDef def_callback_func = define<callback_func>(
    analysis_module, "callback_func", "initialize_helper.<locals>.callback_func",
    "initialize_helper.callback_func", {"xk"}, __LINE__, {"i", "obj_val", "current_pt"});
FunctionDef def_initialize_helper = define_analysis<initialize_helper>("initialize_helper", {"vicinity_dict", "selected_columns", "optimizer_vicinity", "poly_model", "config"}, __LINE__,
    {"coeffs", "intercept", "num_features", "M", "initial_guesses", "lower_bounds", "upper_bounds",
     "column_name", "bounds", "best_among_local_optimums", "no_of_random_initial_seed",
     "initialize_df", "enforce_integer_constraint", "optimal_point_list", "optimal_value_list",
     "j", "x0", "result", "best_optimal_pt_idx", "best_optimal_pt_row", "best_initialize_pt",
     "callback_df", "callback_func", "optimal_data", "optimal_point", "optimal_value"});

}  // namespace tx
