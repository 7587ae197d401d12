// The steps shared by the counterfactual search and the transition analysis. They run
// in the calling entry's frame and leave its line alone: a failure is reported at the
// entry's line for the step.
#include "steps.h"

namespace tx {

namespace {

const Str k_quantile_helper{"quantile_helper"};
const Str k_vicinity_helper{"vicinity_helper"};
const Str k_feature_type{"feature_type"};
const Str k_lower_bound{"lower_bound"};
const Str k_upper_bound{"upper_bound"};
const Str k_lower_vicinity{"lower_vicinity"};
const Str k_upper_vicinity{"upper_vicinity"};
const Str k_N{"N"};
const Str k_tolerable_error_threshold{"tolerable_error_threshold"};
const Str k_calculate_N_helper{"calculate_N_helper"};
const Str k_get_N{"get_N"};
const Str k_np{"np"};
const Str k_arange{"arange"};
const Str k_invariant_features{"invariant_features"};
const Str k_prompt{"Enter the invariant feature names of columns: "};
const Str k_split{"split"};
const Str k_strip{"strip"};
const Str k_comma{","};
const Str k_continuous_percent{"continuous_percent"};
const Str k_categorical_percent{"categorical_percent"};
const Str k_categorical{"categorical"};
const Str k_percentage{"percentage"};
const Constant k_2{[] { return py::int_(2); }};
const Constant k_5{[] { return py::int_(5); }};
const Constant k_1000{[] { return py::int_(1000); }};
const Constant k_10000000{[] { return py::int_(10000000); }};
const KwNames kw_display_plot{"display_plot"};

py::object getitem(py::handle container, py::handle key) {
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

void setitem(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) raise_pending();
}

bool less(py::handle a, py::handle b) {
    return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT)));
}

/// The next item of `iterator`, or an empty object at its end.
py::object next_item(py::handle iterator) {
    PyObject *item = PyIter_Next(iterator.ptr());
    if (!item && PyErr_Occurred()) raise_pending();
    return py::reinterpret_steal<py::object>(item);
}

}  // namespace

py::object build_vicinity_dict(Frame &ctx, py::handle train_df, py::handle a_datapoint,
                               py::handle selected_columns, py::handle lower_quantile,
                               py::handle upper_quantile, py::handle p) {
    py::dict vicinity_dict;
    py::object columns = steal(PyObject_GetIter(selected_columns.ptr()));
    while (true) {
        py::object column_name = next_item(columns);
        if (!column_name) break;
        std::vector<py::object> bounds = unpack(
            ctx.global(k_quantile_helper)(train_df, column_name, lower_quantile, upper_quantile), 2);
        py::object &lb = bounds[0], &ub = bounds[1];
        py::object a = getitem(a_datapoint, column_name);
        std::vector<py::object> vicinity = unpack(
            ctx.global(k_vicinity_helper)(train_df, column_name, a, lb, ub, p), 3);
        py::object &lower_vicinity = vicinity[0], &upper_vicinity = vicinity[1], &feature_type = vicinity[2];
        setitem(vicinity_dict, column_name, py::dict());
        setitem(getitem(vicinity_dict, column_name), k_feature_type, feature_type);
        setitem(getitem(vicinity_dict, column_name), k_lower_bound, lb);
        setitem(getitem(vicinity_dict, column_name), k_upper_bound, ub);
        setitem(getitem(vicinity_dict, column_name), k_lower_vicinity, lower_vicinity);
        setitem(getitem(vicinity_dict, column_name), k_upper_vicinity, upper_vicinity);
    }
    return std::move(vicinity_dict);
}

SurrogateFit surrogate_step(Frame &ctx, py::handle train_df, py::handle model_info,
                            py::handle selected_columns, py::handle vicinity_dict, py::handle M,
                            py::handle outcome, py::handle new_outcome, py::handle config,
                            py::handle num_features) {
    SurrogateFit fit;
    auto calculate = [&](py::handle N, bool display_plot) {
        return unpack(call_kw(ctx.global(k_calculate_N_helper),
                              {train_df, model_info, selected_columns, vicinity_dict, N, M,
                               outcome, new_outcome, config},
                              kw_display_plot, {py::bool_(display_plot)}),
                      4);
    };
    if (contains(config, k_N)) {
        fit.N = getitem(config, k_N);
        std::vector<py::object> r = calculate(fit.N, true);
        fit.train_rmse = r[0], fit.test_rmse = r[1], fit.poly_feats = r[2], fit.poly_model = r[3];
        return fit;
    }

    // The sample-size search: the first size whose surrogate is accurate on its own
    // sample and not much worse on the check sample.
    py::object tolerable_error_threshold = getitem(config, k_tolerable_error_threshold);
    py::object candidates = steal(PyObject_GetIter(
        ctx.global(k_np).attr(k_arange)(k_5.obj(), k_10000000.obj(), k_1000.obj()).ptr()));
    while (true) {
        py::object thres = next_item(candidates);
        if (!thres) break;
        fit.N = ctx.global(k_get_N)(M, num_features, thres);
        std::vector<py::object> r = calculate(fit.N, false);
        fit.train_rmse = r[0], fit.test_rmse = r[1];
        if (less(fit.train_rmse, tolerable_error_threshold) &&
            less(fit.test_rmse, k_2.h() * fit.train_rmse)) {
            r = calculate(fit.N, true);
            fit.train_rmse = r[0], fit.test_rmse = r[1], fit.poly_feats = r[2], fit.poly_model = r[3];
            return fit;
        }
    }
    // No candidate passed: there is no surrogate for this record, and going on with
    // none (or with another record's) would make the minimisation meaningless.
    raise(PyExc_RuntimeError,
          "the sample-size search found no sample size meeting tolerable_error_threshold %S "
          "(last size tried: N = %S)",
          tolerable_error_threshold.ptr(), fit.N ? fit.N.ptr() : Py_None);
}

py::object invariant_set_step(Frame &, py::handle config) {
    if (contains(config, k_invariant_features)) {
        return steal(PySet_New(getitem(config, k_invariant_features).ptr()));
    }
    py::object invariant_input = py::handle(analysis_builtins.input)(k_prompt.obj());
    py::list invariant_list;
    {
        py::object pieces = steal(PyObject_GetIter(invariant_input.attr(k_split)(k_comma.obj()).ptr()));
        while (py::object piece = next_item(pieces)) invariant_list.append(piece.attr(k_strip)());
    }
    return steal(PySet_New(invariant_list.ptr()));
}

py::object budget_step(Frame &, py::handle config, py::handle selected_columns,
                       py::handle vicinity_dict, py::handle invariant_features) {
    py::object continuous_percent = getitem(config, k_continuous_percent);
    py::object categorical_percent = getitem(config, k_categorical_percent);
    py::dict constrained_variant_features;
    py::object columns = steal(PyObject_GetIter(selected_columns.ptr()));
    while (true) {
        py::object column_name = next_item(columns);
        if (!column_name) break;
        if (contains(invariant_features, column_name)) continue;
        py::object feature_type = getitem(getitem(vicinity_dict, column_name), k_feature_type);
        py::dict budget;
        if (equals(feature_type, k_categorical)) {
            budget[k_percentage.h()] = categorical_percent;
        } else {
            budget[k_percentage.h()] = continuous_percent;
        }
        setitem(constrained_variant_features, column_name, budget);
    }
    return std::move(constrained_variant_features);
}

}  // namespace tx
