// The transition analysis over many test records.
#include "search/steps.h"

namespace tx {

namespace {

const Str k_pd{"pd"};
const Str k_read_excel{"read_excel"};
const Str k_DataFrame{"DataFrame"};
const Str k_index{"index"};
const Str k_to_series{"to_series"};
const Str k_sample{"sample"};
const Str k_loc{"loc"};
const Str k_values{"values"};
const Str k_predict{"predict"};
const Str k_predict_proba{"predict_proba"};
const Str k_round{"round"};
const Str k_optimizer_range_helper{"optimizer_range_helper"};
const Str k_initialize_helper{"initialize_helper"};
const Str k_transition_curve_plot{"transition_curve_plot"};

const Str k_unfavorable_outcome{"unfavorable_outcome"};
const Str k_no_of_test_points{"no_of_test_points"};
const Str k_modelling_type{"modelling_type"};
const Str k_lower_quantile{"lower_quantile"};
const Str k_upper_quantile{"upper_quantile"};
const Str k_p{"p"};
const Str k_M{"M"};
const Str k_clf{"clf"};
const Str k_sklearn{"sklearn"};

const Str k_predicted{"Predicted "};
const Str k_predicted_probability{"Predicted Probability "};
const Str k_actual_suffix{" - Actual"};
const Str k_optimal_suffix{" - Optimal"};
const Str k_test_point_idx{"test_point_idx"};
const Str k_probability_actual{"Probability - Acutal"};
const Str k_probability_optimal{"Probability - Optimal"};

const Constant k_zero{[] { return py::int_(0); }};
const Constant k_three{[] { return py::int_(3); }};
const Constant k_42{[] { return py::int_(42); }};

const KwNames kw_sample{"n", "random_state"};
const KwNames kw_columns{"columns"};

py::object item(py::handle container, py::handle key) {
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

void set_item(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) raise_pending();
}

py::object concat(py::handle a, py::handle b) {
    return steal(PyUnicode_Concat(a.ptr(), b.ptr()));
}

/// "Predicted " + outcome + suffix, the outcome as its text.
py::object predicted_column(py::handle outcome, py::handle suffix) {
    return concat(concat(k_predicted, format_text(outcome)), suffix);
}

/// The next item of an iterator, or an empty object at its end.
py::object next_item(py::handle iterator) {
    PyObject *next = PyIter_Next(iterator.ptr());
    if (!next && PyErr_Occurred()) raise_pending();
    return py::reinterpret_steal<py::object>(next);
}

/// a_datapoint[selected_columns].values: the record's values of the selected columns.
py::object test_point(py::handle a_datapoint, py::handle selected_columns) {
    return item(a_datapoint, selected_columns).attr(k_values);
}

/// clf.<method>([row]): the method is read first, then the row is formed.
template <typename FormRow>
py::object call_on_row(py::handle clf, py::handle method, FormRow form_row) {
    py::object bound = clf.attr(method);
    py::list rows(1);
    rows[0] = form_row();
    return bound(rows);
}

/// result[0]
py::object first(py::handle result) { return item(result, k_zero); }

/// probabilities[0][unfavorable_outcome].round(3)
py::object rounded_probability(py::handle probabilities, py::handle unfavorable_outcome) {
    return item(item(probabilities, k_zero), unfavorable_outcome).attr(k_round)(k_three.obj());
}

py::object tq_transition_plot(Frame &ctx, py::handle train_file, py::handle test_file, py::handle outcome, py::handle config, py::handle selected_columns, py::handle test_df_copy, py::handle model_info) {
    // Before the records.
    STEP py::object train_df = ctx.global(k_pd).attr(k_read_excel)(train_file);
    STEP py::object test_df = ctx.global(k_pd).attr(k_read_excel)(test_file);
    STEP py::object unfavorable_outcome = item(config, k_unfavorable_outcome);

    STEP bool sample_records = contains(config, k_no_of_test_points);
    STEP py::object condn = steal(PyObject_RichCompare(
        item(test_df_copy, concat(k_predicted, format_text(outcome))).ptr(),
        unfavorable_outcome.ptr(), Py_EQ));
    STEP py::object test_record_indices = item(test_df_copy, condn).attr(k_index).attr(k_to_series)();
    if (sample_records) {
        STEP py::object n = item(config, k_no_of_test_points);
        STEP test_record_indices = call_kw(test_record_indices.attr(k_sample), {}, kw_sample, {n, k_42});
    }

    py::object transition_df;
    STEP {
        py::list columns(5);
        columns[0] = k_test_point_idx.obj();
        columns[1] = predicted_column(outcome, k_actual_suffix);
        columns[2] = k_probability_actual.obj();
        columns[3] = predicted_column(outcome, k_optimal_suffix);
        columns[4] = k_probability_optimal.obj();
        transition_df = call_kw(ctx.global(k_pd).attr(k_DataFrame), {}, kw_columns, {columns});
    }

    // One pass per record, in the order chosen above; the table's own labels count 0, 1, 2, ...
    STEP py::object records = steal(PyObject_GetIter(test_record_indices.ptr()));
    for (Py_ssize_t i = 0;; ++i) {
        STEP py::object test_record_idx = next_item(records);
        if (!test_record_idx) break;

        STEP py::object a_datapoint = item(test_df.attr(k_loc), test_record_idx);
        STEP py::object num_features = py::int_(py::len(selected_columns));

        STEP unfavorable_outcome = item(config, k_unfavorable_outcome);
        STEP py::object modelling_type = item(config, k_modelling_type);
        STEP py::object lower_quantile = item(config, k_lower_quantile);
        STEP py::object upper_quantile = item(config, k_upper_quantile);
        STEP py::object p = item(config, k_p);
        STEP py::object M = item(config, k_M);

        STEP py::object vicinity_dict = build_vicinity_dict(ctx, train_df, a_datapoint, selected_columns,
                                                            lower_quantile, upper_quantile, p);
        STEP py::object new_outcome = concat(k_predicted_probability, format_text(unfavorable_outcome));

        STEP SurrogateFit fit = surrogate_step(ctx, train_df, model_info, selected_columns, vicinity_dict, M,
                                               outcome, new_outcome, config, num_features);

        STEP py::object invariant_features = invariant_set_step(ctx, config);
        STEP py::object constrained_variant_features =
            budget_step(ctx, config, selected_columns, vicinity_dict, invariant_features);

        STEP py::object optimizer_vicinity = ctx.global(k_optimizer_range_helper)(
            a_datapoint, vicinity_dict, selected_columns, invariant_features, constrained_variant_features,
            train_df, config);
        STEP py::object optimal_point = unpack(ctx.global(k_initialize_helper)(
            vicinity_dict, selected_columns, optimizer_vicinity, fit.poly_model, config), 3)[0];

        STEP py::object clf = item(model_info, k_clf);
        // Only a scikit-learn classifier is queried; for any other kind the record's
        // answers stay unset and the call fails on the first of them the row needs.
        STEP if (!equals(modelling_type, k_sklearn)) unbound_local("prob_test_point_model_rounded");

        auto record_values = [&] { return test_point(a_datapoint, selected_columns); };
        auto optimal_values = [&] { return optimal_point; };
        STEP py::object pred_test_point_model = first(call_on_row(clf, k_predict, record_values));
        STEP py::object prob_test_point_model_rounded = rounded_probability(
            call_on_row(clf, k_predict_proba, record_values), unfavorable_outcome);
        STEP py::object pred_optimal_point_model = first(call_on_row(clf, k_predict, optimal_values));
        STEP py::object prob_optimal_point_model_rounded =
            rounded_probability(call_on_row(clf, k_predict_proba, optimal_values), unfavorable_outcome);

        STEP {
            py::list row(5);
            row[0] = test_record_idx;
            row[1] = pred_test_point_model;
            row[2] = prob_test_point_model_rounded;
            row[3] = pred_optimal_point_model;
            row[4] = prob_optimal_point_model_rounded;
            set_item(transition_df.attr(k_loc), py::int_(i), row);
        }
    }

    // After the last record, also when there was none.
    STEP {
        py::object curve = ctx.global(k_transition_curve_plot);
        curve(transition_df, k_probability_actual.obj(), k_probability_optimal.obj(),
              predicted_column(outcome, k_optimal_suffix));
    }
    return transition_df;
}

}  // namespace

FunctionDef def_tq_transition_plot = define_analysis<tq_transition_plot>("tq_transition_plot", {"train_file", "test_file", "outcome", "config", "selected_columns", "test_df_copy", "model_info"}, __LINE__, {"train_df", "test_df", "unfavorable_outcome", "condn", "test_record_indices", "transition_df", "i", "test_record_idx", "a_datapoint", "num_features", "modelling_type", "lower_quantile", "upper_quantile", "p", "M", "vicinity_dict", "new_outcome", "N", "poly_feats", "poly_model", "invariant_features", "constrained_variant_features", "optimizer_vicinity", "optimal_point", "clf", "pred_test_point_model", "prob_test_point_model_rounded", "pred_optimal_point_model", "prob_optimal_point_model_rounded"});

}  // namespace tx
