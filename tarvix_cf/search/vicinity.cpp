// Quantile bounds, sampling interval and feature type of every selected feature.
#include "cfr_helper.h"
#include "names.h"

namespace tx {

namespace {

// pandas' string dtype class, taken from the pandas module itself (not from the
// module's namespace) the first time a column is tested.
bool is_string_dtype(py::handle data_type) {
    static PyObject *string_dtype = nullptr;
    if (!string_dtype) {
        py::object found = py::module_::import("pandas").attr("StringDtype");
        // The import may have let another thread store it meanwhile.
        if (!string_dtype) string_dtype = found.release().ptr();
    }
    int r = PyObject_IsInstance(data_type.ptr(), string_dtype);
    if (r < 0) raise_pending();
    return r != 0;
}

py::object check_categorical_helper(Frame &ctx, py::handle df, py::handle column_name) {
    STEP; py::object data_type = getitem(df, column_name).attr(id::dtype);
    STEP; py::object num_unique_values = getitem(df, column_name).attr(id::nunique)();
    STEP; if (equals(data_type, id::object)) return py::bool_(true);
    // Text columns: pandas 3 reads them as its string dtype ("str"), which no longer
    // compares equal to "object"; they stay categorical.
    STEP; if (is_string_dtype(data_type)) return py::bool_(true);
    STEP; if (equals(data_type, id::int_) && compare(num_unique_values, num::n15, Py_LE)) return py::bool_(true);
    return py::bool_(false);
}

py::object quantile_helper(Frame &ctx, py::handle df, py::handle column_name, py::handle lq, py::handle uq) {
    STEP; py::object lower_bound = getitem(df, column_name).attr(id::quantile)(lq);
    STEP; py::object upper_bound = getitem(df, column_name).attr(id::quantile)(uq);
    return py::make_tuple(lower_bound, upper_bound);
}

py::object vicinity_helper(Frame &ctx, py::handle df, py::handle column_name, py::handle a, py::handle lb, py::handle ub, py::handle p) {
    STEP; py::object interval = p / num::n100.h();
    STEP; interval = interval * (ub - lb) / num::n2.h();
    STEP; py::object lower_vicinity = a - interval;
    STEP; if (compare(lb, lower_vicinity, Py_GT)) lower_vicinity = borrow(lb.ptr());
    STEP; py::object upper_vicinity = a + interval;
    STEP; if (compare(ub, upper_vicinity, Py_LT)) upper_vicinity = borrow(ub.ptr());
    STEP; py::object feature_type = id::continuous.obj();
    STEP; bool categorical = truth(ctx.global(id::check_categorical_helper)(df, column_name));
    if (categorical) {
        STEP; lower_vicinity = ctx.global(id::math).attr(id::floor)(lower_vicinity);
        STEP; upper_vicinity = ctx.global(id::math).attr(id::ceil)(upper_vicinity);
        STEP; feature_type = id::categorical.obj();
    }
    return py::make_tuple(lower_vicinity, upper_vicinity, feature_type);
}

}  // namespace

FunctionDef def_check_categorical_helper = define_analysis<check_categorical_helper>("check_categorical_helper", {"df", "column_name"}, __LINE__, {"data_type", "num_unique_values"});
FunctionDef def_quantile_helper = define_analysis<quantile_helper>("quantile_helper", {"df", "column_name", "lq", "uq"}, __LINE__, {"lower_bound", "upper_bound"});
FunctionDef def_vicinity_helper = define_analysis<vicinity_helper>("vicinity_helper", {"df", "column_name", "a", "lb", "ub", "p"}, __LINE__, {"interval", "lower_vicinity", "upper_vicinity", "feature_type"});

}  // namespace tx
