// Seeded random points inside the sampling intervals, labelled by the classifier.
#include "fastpath.h"
#include "names.h"

namespace tx {

namespace {

// A slice covering every row, the `:` of `probabilities[:, i]`; it is used below to take the
// probability column of one class.
const Constant k_all_rows{[] { return py::object(py::slice(py::none(), py::none(), py::none())); }};

// Joins the prefix text with format_text of value. The result names a new column of the
// predictions frame.
py::object concat(py::handle prefix, py::handle value) {
    return steal(PyUnicode_Concat(prefix.ptr(), format_text(value).ptr()));
}

// Reseeds the random module with a fixed number on every call, before any column is drawn. It
// returns a frame whose columns are filled in the key order of vicinity_dict, not the order of
// selected_columns.
py::object random_generation_helper(Frame &ctx, py::handle vicinity_dict, py::handle N, py::handle selected_columns) {
    STEP; ctx.global(id::random).attr(id::seed)(num::n30.obj());
    // Starts as an empty frame with the selected columns. A selected column with no key in
    // vicinity_dict stays unfilled.
    STEP; py::object df = call_kw(ctx.global(id::pd).attr(id::DataFrame), {}, kw::columns2, {selected_columns});
    STEP; py::object keys = steal(PyObject_GetIter(vicinity_dict.attr(id::keys)().ptr()));
    while (true) {
        STEP; PyObject *next = PyIter_Next(keys.ptr());
        // PyIter_Next returns null both at the end and on failure; only a pending error tells the
        // two apart.
        if (!next) {
            if (PyErr_Occurred()) raise_pending();
            break;
        }
        py::object column_name = steal(next);
        STEP; py::object value = getitem(vicinity_dict, column_name);
        STEP; py::object feature_type = getitem(value, id::feature_type);
        STEP; py::object lower_vicinity = getitem(value, id::lower_vicinity);
        STEP; py::object upper_vicinity = getitem(value, id::upper_vicinity);
        py::object random_values;
        // Any feature_type other than the categorical name takes the continuous draw, including an
        // unexpected value.
        STEP; if (equals(feature_type, id::categorical)) {
            STEP; random_values = column_draws(ctx, true, lower_vicinity, upper_vicinity, N);
        } else {
            STEP; random_values = column_draws(ctx, false, lower_vicinity, upper_vicinity, N);
        }
        STEP; setitem(df, column_name, random_values);
    }
    return df;
}

// Labels df with the classifier's predicted class and one probability column per class. It passes
// df.values, so column names are dropped and the column order of df must be the order the
// classifier was fitted on.
py::object sklearn_pred_helper(Frame &ctx, py::handle model_info, py::handle df, py::handle outcome) {
    STEP; py::object clf = getitem(model_info, id::clf);
    STEP; py::object X = df.attr(id::values);
    STEP; py::object predictions = clf.attr(id::predict)(X);
    STEP; py::object probabilities = clf.attr(id::predict_proba)(X);
    // The copy keeps the caller's frame free of the added columns.
    STEP; py::object df_predictions = df.attr(id::copy)();
    STEP; setitem(df_predictions, concat(id::text_Predicted, outcome), predictions);
    // The probability columns come in the order of this class list, so the i-th class is paired
    // with column i. For example, with classes [0, 1], column 0 holds P(class 0).
    STEP; py::object classes = steal(PyObject_GetIter(clf.attr(id::classes).ptr()));
    py::object i = num::n0.obj();
    while (true) {
        STEP; PyObject *next = PyIter_Next(classes.ptr());
        if (!next) {
            if (PyErr_Occurred()) raise_pending();
            break;
        }
        py::object class_name = steal(next);
        STEP; {
            py::object column = getitem(probabilities, py::make_tuple(k_all_rows.h(), i));
            setitem(df_predictions, concat(id::text_Predicted_Probability, class_name), column);
        }
        // i stays a Python int, advanced by Python addition, so it can be used directly as the
        // tuple index above.
        i = i + num::n1.h();
    }
    return df_predictions;
}

}  // namespace

FunctionDef def_random_generation_helper = define_analysis<random_generation_helper>("random_generation_helper", {"vicinity_dict", "N", "selected_columns"}, __LINE__, {"df", "column_name", "value", "feature_type", "lower_vicinity", "upper_vicinity", "random_values"});
FunctionDef def_sklearn_pred_helper = define_analysis<sklearn_pred_helper>("sklearn_pred_helper", {"model_info", "df", "outcome"}, __LINE__, {"clf", "X", "predictions", "probabilities", "df_predictions", "i", "class_name"});

}  // namespace tx
