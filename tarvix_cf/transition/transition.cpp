// The transition analysis over many test records.
#include "search/fastpath.h"
#include "names.h"
#include "search/steps.h"

#include <cmath>

namespace tx {

namespace {

py::object concat(py::handle a, py::handle b) {
    return steal(PyUnicode_Concat(a.ptr(), b.ptr()));
}

/// "Predicted " + outcome + suffix, the outcome as its text.
py::object predicted_column(py::handle outcome, py::handle suffix) {
    return concat(concat(id::text_Predicted, format_text(outcome)), suffix);
}

/// a_datapoint[selected_columns].values: the record's values of the selected columns.
py::object test_point(py::handle a_datapoint, py::handle selected_columns) {
    return getitem(a_datapoint, selected_columns).attr(id::values);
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
py::object first(py::handle result) { return getitem(result, num::n0); }

/// probabilities[0][unfavorable_outcome].round(3)
py::object rounded_probability(py::handle probabilities, py::handle unfavorable_outcome) {
    return getitem(getitem(probabilities, num::n0), unfavorable_outcome).attr(id::round)(num::n3.obj());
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
        frame_.attr(id::loc)[label] = row;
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
    STEP; py::object train_df = ctx.global(id::pd).attr(id::read_excel)(train_file);
    STEP; py::object test_df = ctx.global(id::pd).attr(id::read_excel)(test_file);
    STEP; py::object unfavorable_outcome = getitem(config, id::unfavorable_outcome);

    STEP; bool sample_records = contains(config, id::no_of_test_points);
    STEP; py::object condn = steal(PyObject_RichCompare(
        getitem(test_df_copy, concat(id::text_Predicted, format_text(outcome))).ptr(),
        unfavorable_outcome.ptr(), Py_EQ));
    STEP; py::object test_record_indices = getitem(test_df_copy, condn).attr(id::index).attr(id::to_series)();
    if (sample_records) {
        STEP; py::object n = getitem(config, id::no_of_test_points);
        STEP; test_record_indices = call_kw(test_record_indices.attr(id::sample), {}, kw::n_random_state, {n, num::n42});
    }

    py::list columns(5);
    STEP; {
        columns[0] = id::test_point_idx.obj();
        columns[1] = predicted_column(outcome, id::text_Actual);
        columns[2] = id::text_Probability_Acutal.obj();
        columns[3] = predicted_column(outcome, id::text_Optimal);
        columns[4] = id::text_Probability_Optimal.obj();
    }
    STEP; TransitionTable transition_df(ctx, call_kw(ctx.global(id::pd).attr(id::DataFrame), {}, kw::columns2, {columns}),
                                       columns);

    // One pass per record, in the order chosen above; the table's own labels count 0, 1, 2, ...
    STEP; py::object records = steal(PyObject_GetIter(test_record_indices.ptr()));
    for (Py_ssize_t i = 0;; ++i) {
        STEP; py::object test_record_idx = next_item(records);
        if (!test_record_idx) break;

        STEP; py::object a_datapoint = getitem(test_df.attr(id::loc), test_record_idx);
        STEP; py::object num_features = py::int_(py::len(selected_columns));

        STEP; unfavorable_outcome = getitem(config, id::unfavorable_outcome);
        STEP; py::object modelling_type = getitem(config, id::modelling_type);
        STEP; py::object lower_quantile = getitem(config, id::lower_quantile);
        STEP; py::object upper_quantile = getitem(config, id::upper_quantile);
        STEP; py::object p = getitem(config, id::p);
        STEP; py::object M = getitem(config, id::M);

        STEP; py::object vicinity_dict = build_vicinity_dict(ctx, train_df, a_datapoint, selected_columns,
                                                            lower_quantile, upper_quantile, p);
        STEP; py::object new_outcome = concat(id::text_Predicted_Probability, format_text(unfavorable_outcome));

        STEP; SurrogateFit fit = surrogate_step(ctx, train_df, model_info, selected_columns, vicinity_dict, M,
                                               outcome, new_outcome, config, num_features);

        STEP; py::object invariant_features = invariant_set_step(ctx, config);
        STEP; py::object constrained_variant_features =
            budget_step(ctx, config, selected_columns, vicinity_dict, invariant_features);

        STEP; py::object optimizer_vicinity = ctx.global(id::optimizer_range_helper)(
            a_datapoint, vicinity_dict, selected_columns, invariant_features, constrained_variant_features,
            train_df, config);
        STEP; py::object optimal_point = unpack(ctx.global(id::initialize_helper)(
            vicinity_dict, selected_columns, optimizer_vicinity, fit.poly_model, config), 3)[0];

        STEP; py::object clf = getitem(model_info, id::clf);
        // Only a scikit-learn classifier is queried; for any other kind the record's
        // answers stay unset and the call fails on the first of them the row needs.
        STEP; if (!equals(modelling_type, id::sklearn)) unbound_local("prob_test_point_model_rounded");

        auto record_values = [&] { return test_point(a_datapoint, selected_columns); };
        auto optimal_values = [&] { return optimal_point; };
        STEP; py::object pred_test_point_model = first(call_on_row(clf, id::predict, record_values));
        STEP; py::object prob_test_point_model_rounded = rounded_probability(
            call_on_row(clf, id::predict_proba, record_values), unfavorable_outcome);
        STEP; py::object pred_optimal_point_model = first(call_on_row(clf, id::predict, optimal_values));
        STEP; py::object prob_optimal_point_model_rounded =
            rounded_probability(call_on_row(clf, id::predict_proba, optimal_values), unfavorable_outcome);

        STEP; {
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
    STEP; {
        py::object curve = ctx.global(id::transition_curve_plot);
        curve(transition_df.table(), id::text_Probability_Acutal.obj(), id::text_Probability_Optimal.obj(),
              predicted_column(outcome, id::text_Optimal));
    }
    return transition_df.table();
}

}  // namespace

FunctionDef def_tq_transition_plot = define_analysis<tq_transition_plot>("tq_transition_plot", {"train_file", "test_file", "outcome", "config", "selected_columns", "test_df_copy", "model_info"}, __LINE__, {"train_df", "test_df", "unfavorable_outcome", "condn", "test_record_indices", "transition_df", "i", "test_record_idx", "a_datapoint", "num_features", "modelling_type", "lower_quantile", "upper_quantile", "p", "M", "vicinity_dict", "new_outcome", "N", "poly_feats", "poly_model", "invariant_features", "constrained_variant_features", "optimizer_vicinity", "optimal_point", "clf", "pred_test_point_model", "prob_test_point_model_rounded", "pred_optimal_point_model", "prob_optimal_point_model_rounded"});

}  // namespace tx
