// The transition analysis over many test records.
#include "search/fastpath.h"
#include "search/steps.h"

#include <cmath>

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

py::object concat(py::handle a, py::handle b) {
    return steal(PyUnicode_Concat(a.ptr(), b.ptr()));
}

/// "Predicted " + outcome + suffix, the outcome as its text.
py::object predicted_column(py::handle outcome, py::handle suffix) {
    return concat(concat(k_predicted, format_text(outcome)), suffix);
}

/// a_datapoint[selected_columns].values: the record's values of the selected columns.
py::object test_point(py::handle a_datapoint, py::handle selected_columns) {
    return getitem(a_datapoint, selected_columns).attr(k_values);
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
py::object first(py::handle result) { return getitem(result, k_zero); }

/// probabilities[0][unfavorable_outcome].round(3)
py::object rounded_probability(py::handle probabilities, py::handle unfavorable_outcome) {
    return getitem(getitem(probabilities, k_zero), unfavorable_outcome).attr(k_round)(k_three.obj());
}

/// A number of the transition table that pandas holds as float64 when a row of them is
/// entered: an int or NumPy int64 that a double holds exactly, or a float or NumPy
/// float64. `is_float` tells which.
bool table_number(PyObject *v, bool &is_float) {
    if (PyFloat_CheckExact(v) || is_numpy_float64(v)) {
        is_float = true;
        return true;
    }
    is_float = false;
    if (!PyLong_CheckExact(v) && !is_numpy_int64(v)) return false;
    py::object index = steal(PyNumber_Index(v));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    constexpr long long exact = 1LL << 53;
    return !overflow && value <= exact && value >= -exact;
}

/// The transition table. Entering a row with `transition_df.loc[i] = row` copies the
/// whole table every time. While the table is pandas' own DataFrame, of a known
/// generation, and every row holds numbers that pandas makes one float64 row of (ints
/// within 2**53 and floats, at least one float), the row-by-row table is five float64
/// columns under the labels 0, 1, ..., in one block under pandas 2 and one block each
/// under pandas 3: the rows are collected, and the table is made once, when it is
/// needed, with the same columns, labels, dtypes and blocks. Any other row makes the
/// table the row-by-row one from then on, its earlier rows entered the same way.
class TransitionTable {
public:
    TransitionTable(Frame &ctx, py::object empty, py::handle columns)
        : frame_(std::move(empty)), rows_(columns) {
        py::handle real = real_dataframe(ctx);
        collecting_ = real && reinterpret_cast<PyObject *>(Py_TYPE(frame_.ptr())) == real.ptr() &&
                      pandas_generation() != 0;
    }

    void set(py::handle label, py::list row) {
        if (collecting_) {
            py::list numbers(rows_.width());
            if (as_numbers(row, numbers)) {
                rows_.add(label, row, numbers);
                return;
            }
            collecting_ = false;
            rows_.replay(frame_);
        }
        frame_.attr(k_loc)[label] = row;
    }

    py::object table() {
        if (collecting_ && rows_.size() > 0) {
            py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(frame_.ptr()));
            frame_ = rows_.build(cls, pandas_generation() == 3);
            collecting_ = false;
        }
        return frame_;
    }

private:
    static bool as_numbers(py::handle row, py::list &numbers) {
        if (PyList_GET_SIZE(row.ptr()) != PyList_GET_SIZE(numbers.ptr())) return false;
        bool any_float = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(row.ptr()); ++i) {
            PyObject *v = PyList_GET_ITEM(row.ptr(), i);
            bool is_float;
            if (!table_number(v, is_float)) return false;
            any_float = any_float || is_float;
            numbers[i] = steal(PyNumber_Float(v));
        }
        return any_float;
    }

    py::object frame_;
    bool collecting_ = false;
    CollectedRows rows_;
};

py::object tq_transition_plot(Frame &ctx, py::handle train_file, py::handle test_file, py::handle outcome, py::handle config, py::handle selected_columns, py::handle test_df_copy, py::handle model_info) {
    // Before the records.
    STEP py::object train_df = ctx.global(k_pd).attr(k_read_excel)(train_file);
    STEP py::object test_df = ctx.global(k_pd).attr(k_read_excel)(test_file);
    STEP py::object unfavorable_outcome = getitem(config, k_unfavorable_outcome);

    STEP bool sample_records = contains(config, k_no_of_test_points);
    STEP py::object condn = steal(PyObject_RichCompare(
        getitem(test_df_copy, concat(k_predicted, format_text(outcome))).ptr(),
        unfavorable_outcome.ptr(), Py_EQ));
    STEP py::object test_record_indices = getitem(test_df_copy, condn).attr(k_index).attr(k_to_series)();
    if (sample_records) {
        STEP py::object n = getitem(config, k_no_of_test_points);
        STEP test_record_indices = call_kw(test_record_indices.attr(k_sample), {}, kw_sample, {n, k_42});
    }

    py::list columns(5);
    STEP {
        columns[0] = k_test_point_idx.obj();
        columns[1] = predicted_column(outcome, k_actual_suffix);
        columns[2] = k_probability_actual.obj();
        columns[3] = predicted_column(outcome, k_optimal_suffix);
        columns[4] = k_probability_optimal.obj();
    }
    STEP TransitionTable transition_df(ctx, call_kw(ctx.global(k_pd).attr(k_DataFrame), {}, kw_columns, {columns}),
                                       columns);

    // One pass per record, in the order chosen above; the table's own labels count 0, 1, 2, ...
    STEP py::object records = steal(PyObject_GetIter(test_record_indices.ptr()));
    for (Py_ssize_t i = 0;; ++i) {
        STEP py::object test_record_idx = next_item(records);
        if (!test_record_idx) break;

        STEP py::object a_datapoint = getitem(test_df.attr(k_loc), test_record_idx);
        STEP py::object num_features = py::int_(py::len(selected_columns));

        STEP unfavorable_outcome = getitem(config, k_unfavorable_outcome);
        STEP py::object modelling_type = getitem(config, k_modelling_type);
        STEP py::object lower_quantile = getitem(config, k_lower_quantile);
        STEP py::object upper_quantile = getitem(config, k_upper_quantile);
        STEP py::object p = getitem(config, k_p);
        STEP py::object M = getitem(config, k_M);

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

        STEP py::object clf = getitem(model_info, k_clf);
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
            transition_df.set(py::int_(i), row);
        }
    }

    // After the last record, also when there was none.
    STEP {
        py::object curve = ctx.global(k_transition_curve_plot);
        curve(transition_df.table(), k_probability_actual.obj(), k_probability_optimal.obj(),
              predicted_column(outcome, k_optimal_suffix));
    }
    return transition_df.table();
}

}  // namespace

FunctionDef def_tq_transition_plot = define_analysis<tq_transition_plot>("tq_transition_plot", {"train_file", "test_file", "outcome", "config", "selected_columns", "test_df_copy", "model_info"}, __LINE__, {"train_df", "test_df", "unfavorable_outcome", "condn", "test_record_indices", "transition_df", "i", "test_record_idx", "a_datapoint", "num_features", "modelling_type", "lower_quantile", "upper_quantile", "p", "M", "vicinity_dict", "new_outcome", "N", "poly_feats", "poly_model", "invariant_features", "constrained_variant_features", "optimizer_vicinity", "optimal_point", "clf", "pred_test_point_model", "prob_test_point_model_rounded", "pred_optimal_point_model", "prob_optimal_point_model_rounded"});

}  // namespace tx
