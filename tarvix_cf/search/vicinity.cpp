// Quantile bounds, sampling interval and feature type of every selected feature.
#include "cfr_helper.h"

namespace tx {

namespace {

const Str k_dtype{"dtype"};
const Str k_nunique{"nunique"};
const Str k_object{"object"};
const Str k_int{"int"};
const Str k_quantile{"quantile"};
const Str k_math{"math"};
const Str k_floor{"floor"};
const Str k_ceil{"ceil"};
const Str k_check_categorical_helper{"check_categorical_helper"};
const Str k_continuous{"continuous"};
const Str k_categorical{"categorical"};
const Constant k_15{[] { return py::int_(15); }};
const Constant k_100{[] { return py::int_(100); }};
const Constant k_2{[] { return py::int_(2); }};

py::object getitem(py::handle container, py::handle key) {
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

// pandas' string dtype class, taken from the pandas module itself (not from the
// module's namespace) the first time a column is tested.
bool is_string_dtype(py::handle data_type) {
    static PyObject *string_dtype = nullptr;
    if (!string_dtype) string_dtype = py::object(py::module_::import("pandas").attr("StringDtype")).release().ptr();
    int r = PyObject_IsInstance(data_type.ptr(), string_dtype);
    if (r < 0) raise_pending();
    return r != 0;
}

bool compare(py::handle a, py::handle b, int op) {
    return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

py::object check_categorical_helper(Frame &ctx, py::handle df, py::handle column_name) {
    STEP py::object data_type = getitem(df, column_name).attr(k_dtype);
    STEP py::object num_unique_values = getitem(df, column_name).attr(k_nunique)();
    STEP if (equals(data_type, k_object)) return py::bool_(true);
    // Text columns: pandas 3 reads them as its string dtype ("str"), which no longer
    // compares equal to "object"; they stay categorical.
    STEP if (is_string_dtype(data_type)) return py::bool_(true);
    STEP if (equals(data_type, k_int) && compare(num_unique_values, k_15, Py_LE)) return py::bool_(true);
    return py::bool_(false);
}

py::object quantile_helper(Frame &ctx, py::handle df, py::handle column_name, py::handle lq, py::handle uq) {
    STEP py::object lower_bound = getitem(df, column_name).attr(k_quantile)(lq);
    STEP py::object upper_bound = getitem(df, column_name).attr(k_quantile)(uq);
    return py::make_tuple(lower_bound, upper_bound);
}

py::object vicinity_helper(Frame &ctx, py::handle df, py::handle column_name, py::handle a, py::handle lb, py::handle ub, py::handle p) {
    STEP py::object interval = p / k_100.h();
    STEP interval = interval * (ub - lb) / k_2.h();
    STEP py::object lower_vicinity = a - interval;
    STEP if (compare(lb, lower_vicinity, Py_GT)) lower_vicinity = borrow(lb.ptr());
    STEP py::object upper_vicinity = a + interval;
    STEP if (compare(ub, upper_vicinity, Py_LT)) upper_vicinity = borrow(ub.ptr());
    STEP py::object feature_type = k_continuous.obj();
    STEP bool categorical = truth(ctx.global(k_check_categorical_helper)(df, column_name));
    if (categorical) {
        STEP lower_vicinity = ctx.global(k_math).attr(k_floor)(lower_vicinity);
        STEP upper_vicinity = ctx.global(k_math).attr(k_ceil)(upper_vicinity);
        STEP feature_type = k_categorical.obj();
    }
    return py::make_tuple(lower_vicinity, upper_vicinity, feature_type);
}

}  // namespace

FunctionDef def_check_categorical_helper = define_analysis<check_categorical_helper>("check_categorical_helper", {"df", "column_name"}, __LINE__, {"data_type", "num_unique_values"});
FunctionDef def_quantile_helper = define_analysis<quantile_helper>("quantile_helper", {"df", "column_name", "lq", "uq"}, __LINE__, {"lower_bound", "upper_bound"});
FunctionDef def_vicinity_helper = define_analysis<vicinity_helper>("vicinity_helper", {"df", "column_name", "a", "lb", "ub", "p"}, __LINE__, {"interval", "lower_vicinity", "upper_vicinity", "feature_type"});

}  // namespace tx
