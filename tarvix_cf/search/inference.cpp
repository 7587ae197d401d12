// The counterfactual search for one test record.
#include "fastpath.h"
#include "names.h"
#include "steps.h"

namespace tx {

namespace {

const Constant k_all_rows{[] { return steal(PySlice_New(nullptr, nullptr, nullptr)); }};

/// A change-table value that keeps a float64 column: the interpreter's float or NumPy's
/// float64 (NaN included).
bool float_value(PyObject *v) {
    return PyFloat_CheckExact(v) || is_numpy_float64(v);
}

/// The change table. Enlarging a frame row by row (`test_point_df.loc[i] = row`) copies
/// it at every row. While pandas, of a known generation, is the module's `pd` and every
/// row is a feature name (a plain text) followed by four floats, each column ends with
/// one dtype whatever the order of the rows (text, float64), in a block of its own: the
/// rows are only collected and the frame is built once, equal to the row-by-row one,
/// blocks included. Any other row makes the table the row-by-row one from then on,
/// after its earlier rows were entered the same way.
class ChangeTable {
public:
    explicit ChangeTable(Frame &ctx) : frame_class_(borrow(real_dataframe(ctx).ptr())), rows_(column_names()) {
        if (!frame_class_ || pandas_generation() == 0) start_row_by_row(ctx);
    }

    void set(Frame &ctx, py::handle label, py::list row) {
        if (!frame_ && collectable(row)) {
            rows_.add(label, row, row);
            return;
        }
        if (!frame_) start_row_by_row(ctx);
        frame_.attr(id::loc)[label] = row;
    }

    py::object frame(Frame &ctx) {
        if (!frame_) {
            if (rows_.size() == 0) {
                start_row_by_row(ctx);
            } else {
                frame_ = rows_.build(frame_class_, true);
            }
        }
        return frame_;
    }

private:
    /// The table's columns: a new list for every table, as the written step makes it.
    static py::list column_names() {
        py::list columns(5);
        columns[0] = id::Feature.obj();
        columns[1] = id::text_Test_Point.obj();
        columns[2] = id::text_Optimal_Point.obj();
        columns[3] = id::text_Percentage_Change.obj();
        columns[4] = id::text_Absolute_Change.obj();
        return columns;
    }

    static bool collectable(py::handle row) {
        if (PyList_GET_SIZE(row.ptr()) != 5) return false;
        PyObject *name = PyList_GET_ITEM(row.ptr(), 0);
        if (!PyUnicode_CheckExact(name)) return false;
        for (Py_ssize_t i = 1; i < 5; ++i)
            if (!float_value(PyList_GET_ITEM(row.ptr(), i))) return false;
        return true;
    }

    /// The empty table as the written step makes it, then the rows collected so far.
    void start_row_by_row(Frame &ctx) {
        py::object cls = frame_class_ ? frame_class_ : ctx.global(id::pd).attr(id::DataFrame);
        frame_ = call_kw(cls, {}, kw::columns2, {rows_.columns()});
        rows_.replay(frame_);
    }

    py::object frame_class_;
    py::object frame_;
    CollectedRows rows_;
};

/// The interpreter's built-in round with a number of digits.
py::object builtin_round(py::handle value, py::handle digits) {
    return py::reinterpret_borrow<py::object>(analysis_builtins.round)(value, digits);
}

/// A one-row input: a list whose only item is `row`.
py::object one_row(py::handle row) {
    py::list input(1);
    input[0] = row;
    return std::move(input);
}

py::object tq_cf_inference(Frame &ctx, py::handle train_file, py::handle test_file, py::handle outcome, py::handle config, py::handle selected_columns, py::handle model_info, py::handle test_record_idx) {
    // 1. Workbooks.
    STEP; py::object train_df = ctx.global(id::pd).attr(id::read_excel)(train_file);
    STEP; py::object test_df = ctx.global(id::pd).attr(id::read_excel)(test_file);

    // 2. Classifier and class.
    STEP; py::object clf = model_info[id::clf];
    STEP; py::object unfavorable_outcome = config[id::unfavorable_outcome];

    // 3. Every row of the test workbook is scored; only the failures of this matter.
    STEP; py::object test_df_copy = test_df.attr(id::copy)();
    STEP; py::object test_features = py::object(test_df_copy[selected_columns]).attr(id::values);
    STEP; py::object test_probabilities =
        clf.attr(id::predict_proba)(test_features)[py::make_tuple(k_all_rows.obj(), unfavorable_outcome)];
    STEP; py::object test_predictions = clf.attr(id::predict)(test_features);
    STEP; test_df_copy[steal(PyNumber_Add(id::text_Predicted.ptr(), format_text(outcome).ptr()))] = test_predictions;
    STEP; test_df_copy[steal(PyNumber_Add(id::text_Probability.ptr(), format_text(unfavorable_outcome).ptr()))] =
        test_probabilities;

    // 4. The test record.
    STEP; py::object a_datapoint = test_df.attr(id::loc)[test_record_idx];
    STEP; Py_ssize_t feature_count = PyObject_Length(selected_columns.ptr());
    if (feature_count < 0) raise_pending();
    py::object num_features = py::int_(feature_count);

    // 5. Settings.
    STEP; unfavorable_outcome = config[id::unfavorable_outcome];
    STEP; py::object lower_quantile = config[id::lower_quantile];
    STEP; py::object upper_quantile = config[id::upper_quantile];
    STEP; py::object p = config[id::p];
    STEP; py::object M = config[id::M];

    // 6. Vicinities.
    STEP; py::object vicinity_dict =
        build_vicinity_dict(ctx, train_df, a_datapoint, selected_columns, lower_quantile, upper_quantile, p);

    // 7. Target name.
    STEP; py::object new_outcome =
        steal(PyNumber_Add(id::text_Predicted_Probability.ptr(), format_text(unfavorable_outcome).ptr()));

    // 8. Surrogate and sample size.
    STEP; SurrogateFit fit = surrogate_step(ctx, train_df, model_info, selected_columns, vicinity_dict, M,
                                           outcome, new_outcome, config, num_features);
    py::object poly_feats = fit.poly_feats, poly_model = fit.poly_model;

    // 9. Invariant set and budgets (the prompt, if any, comes after the fit).
    STEP; py::object invariant_features = invariant_set_step(ctx, config);
    STEP; py::object constrained_variant_features =
        budget_step(ctx, config, selected_columns, vicinity_dict, invariant_features);

    // 10. Optimiser box.
    STEP; py::object optimizer_vicinity = ctx.global(id::optimizer_range_helper)(
        a_datapoint, vicinity_dict, selected_columns, invariant_features, constrained_variant_features,
        train_df, config);

    // 11. Minimisation.
    STEP; std::vector<py::object> minimised = unpack(
        ctx.global(id::initialize_helper)(vicinity_dict, selected_columns, optimizer_vicinity, poly_model, config), 3);
    py::object optimal_point = minimised[0];
    py::object callback_df = minimised[2];

    // 12. The surrogate at the test point.
    STEP; py::object test_point = one_row(py::object(a_datapoint[selected_columns]).attr(id::values));
    STEP; py::object prob_test_point_poly =
        poly_model.attr(id::predict)(poly_feats.attr(id::transform)(test_point))[num::n0.h()];

    // 13. The classifier at the test point.
    STEP; clf = model_info[id::clf];
    STEP; py::object prob_test_point_model_rounded =
        py::object(clf.attr(id::predict_proba)(test_point)[num::n0.h()])[unfavorable_outcome].attr(id::round)(num::n3.h());

    // 14. The classifier at the optimal point.
    STEP; py::object prob_optimal_point_model_rounded =
        py::object(clf.attr(id::predict_proba)(one_row(optimal_point))[num::n0.h()])[unfavorable_outcome].attr(id::round)(num::n3.h());

    // 15. Positional check of the test record.
    STEP; (void)py::object(test_df_copy.attr(id::iloc)[one_row(test_record_idx)]);

    // 16. The optimal point to 2 decimals.
    py::list optimal_point_new;
    STEP; py::object point_iter = steal(PyObject_GetIter(optimal_point.ptr()));
    while (PyObject *item = PyIter_Next(point_iter.ptr())) {
        py::object value = steal(item);
        STEP; optimal_point_new.append(builtin_round(value, num::n2));
    }
    if (PyErr_Occurred()) raise_pending();

    // 17. The change table, from the rounded values.
    STEP; ChangeTable test_point_df(ctx);
    STEP; py::object columns_iter = steal(PyObject_GetIter(selected_columns.ptr()));
    Py_ssize_t i = 0;
    while (PyObject *item = PyIter_Next(columns_iter.ptr())) {
        py::object column_name = steal(item);
        py::object position = py::int_(i);
        STEP; py::object a = builtin_round(a_datapoint[column_name], num::n2);
        STEP; py::object o = builtin_round(optimal_point_new[position], num::n2);
        STEP; py::object absolute_change = builtin_round(o - a, num::n2);
        py::object percentage_change;
        STEP; if (truth(steal(PyObject_RichCompare(a.ptr(), num::n0.ptr(), Py_NE)))) {
            STEP; percentage_change = builtin_round((o - a) / a * num::n100.h(), num::n2);
        } else {
            STEP; percentage_change = ctx.global(id::np).attr(id::nan);
        }
        STEP; {
            py::list row(5);
            row[0] = column_name;
            row[1] = a;
            row[2] = o;
            row[3] = percentage_change;
            row[4] = absolute_change;
            test_point_df.set(ctx, position, row);
        }
        ++i;
    }
    if (PyErr_Occurred()) raise_pending();

    // 18. The path starts at the test point.
    STEP; {
        py::list head(1);
        head[0] = prob_test_point_poly;
        py::object test_values = steal(PySequence_List(py::object(a_datapoint[selected_columns]).attr(id::values).ptr()));
        callback_df.attr(id::loc)[num::n0.h()] = steal(PySequence_Concat(head.ptr(), test_values.ptr()));
    }
    STEP; callback_df = callback_df.attr(id::sort_index)();

    // 19. Plot.
    STEP; if (truth(config[id::plot_optimization_flag])) {
        STEP; ctx.global(id::plot_optimization_helper)(vicinity_dict, selected_columns, callback_df);
    }

    // 20. Records.
    STEP; py::object details = call_kw(test_point_df.frame(ctx).attr(id::to_dict), {}, kw::orient, {id::records});

    // 21. Result.
    py::dict summary;
    summary[id::text_Actual_Test_Point_Unfavorable_Outcome_Probability.h()] = prob_test_point_model_rounded;
    summary[id::text_Optimal_Point_Unfavorable_Outcome_Probability.h()] = prob_optimal_point_model_rounded;
    py::dict result_json;
    result_json[id::success.h()] = py::bool_(true);
    result_json[id::summary.h()] = summary;
    result_json[id::details.h()] = details;
    return std::move(result_json);
}

}  // namespace

FunctionDef def_tq_cf_inference = define_analysis<tq_cf_inference>("tq_cf_inference", {"train_file", "test_file", "outcome", "config", "selected_columns", "model_info", "test_record_idx"}, __LINE__,
    {"train_df", "test_df", "clf", "unfavorable_outcome", "test_df_copy", "a_datapoint", "num_features",
     "lower_quantile", "upper_quantile", "p", "M", "vicinity_dict", "new_outcome", "N", "poly_feats",
     "poly_model", "invariant_features", "constrained_variant_features", "optimizer_vicinity",
     "optimal_point", "callback_df", "prob_test_point_poly", "prob_test_point_model_rounded",
     "prob_optimal_point_model_rounded", "optimal_point_new", "test_point_df", "i", "column_name",
     "a", "o", "details", "result_json"});

}  // namespace tx
