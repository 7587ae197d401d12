// Seeded random points inside the sampling intervals, labelled by the classifier.
#include "fastpath.h"

namespace tx {

namespace {

const Str k_random{"random"};
const Str k_seed{"seed"};
const Str k_pd{"pd"};
const Str k_DataFrame{"DataFrame"};
const Str k_keys{"keys"};
const Str k_feature_type{"feature_type"};
const Str k_lower_vicinity{"lower_vicinity"};
const Str k_upper_vicinity{"upper_vicinity"};
const Str k_categorical{"categorical"};
const Str k_clf{"clf"};
const Str k_values{"values"};
const Str k_predict{"predict"};
const Str k_predict_proba{"predict_proba"};
const Str k_copy{"copy"};
const Str k_classes_{"classes_"};
const Str k_predicted{"Predicted "};
const Str k_predicted_probability{"Predicted Probability "};
const Constant k_30{[] { return py::int_(30); }};
const Constant k_0{[] { return py::int_(0); }};
const Constant k_1{[] { return py::int_(1); }};
const Constant k_all_rows{[] { return py::object(py::slice(py::none(), py::none(), py::none())); }};
const KwNames kw_columns{"columns"};

py::object concat(py::handle prefix, py::handle value) {
    return steal(PyUnicode_Concat(prefix.ptr(), format_text(value).ptr()));
}

py::object random_generation_helper(Frame &ctx, py::handle vicinity_dict, py::handle N, py::handle selected_columns) {
    STEP ctx.global(k_random).attr(k_seed)(k_30.obj());
    STEP py::object df = call_kw(ctx.global(k_pd).attr(k_DataFrame), {}, kw_columns, {selected_columns});
    STEP py::object keys = steal(PyObject_GetIter(vicinity_dict.attr(k_keys)().ptr()));
    while (true) {
        STEP PyObject *next = PyIter_Next(keys.ptr());
        if (!next) {
            if (PyErr_Occurred()) raise_pending();
            break;
        }
        py::object column_name = steal(next);
        STEP py::object value = getitem(vicinity_dict, column_name);
        STEP py::object feature_type = getitem(value, k_feature_type);
        STEP py::object lower_vicinity = getitem(value, k_lower_vicinity);
        STEP py::object upper_vicinity = getitem(value, k_upper_vicinity);
        py::object random_values;
        STEP if (equals(feature_type, k_categorical)) {
            STEP random_values = column_draws(ctx, true, lower_vicinity, upper_vicinity, N);
        } else {
            STEP random_values = column_draws(ctx, false, lower_vicinity, upper_vicinity, N);
        }
        STEP setitem(df, column_name, random_values);
    }
    return df;
}

py::object sklearn_pred_helper(Frame &ctx, py::handle model_info, py::handle df, py::handle outcome) {
    STEP py::object clf = getitem(model_info, k_clf);
    STEP py::object X = df.attr(k_values);
    STEP py::object predictions = clf.attr(k_predict)(X);
    STEP py::object probabilities = clf.attr(k_predict_proba)(X);
    STEP py::object df_predictions = df.attr(k_copy)();
    STEP setitem(df_predictions, concat(k_predicted, outcome), predictions);
    STEP py::object classes = steal(PyObject_GetIter(clf.attr(k_classes_).ptr()));
    py::object i = k_0.obj();
    while (true) {
        STEP PyObject *next = PyIter_Next(classes.ptr());
        if (!next) {
            if (PyErr_Occurred()) raise_pending();
            break;
        }
        py::object class_name = steal(next);
        STEP {
            py::object column = getitem(probabilities, py::make_tuple(k_all_rows.h(), i));
            setitem(df_predictions, concat(k_predicted_probability, class_name), column);
        }
        i = i + k_1.h();
    }
    return df_predictions;
}

}  // namespace

FunctionDef def_random_generation_helper = define_analysis<random_generation_helper>("random_generation_helper", {"vicinity_dict", "N", "selected_columns"}, __LINE__, {"df", "column_name", "value", "feature_type", "lower_vicinity", "upper_vicinity", "random_values"});
FunctionDef def_sklearn_pred_helper = define_analysis<sklearn_pred_helper>("sklearn_pred_helper", {"model_info", "df", "outcome"}, __LINE__, {"clf", "X", "predictions", "probabilities", "df_predictions", "i", "class_name"});

}  // namespace tx
