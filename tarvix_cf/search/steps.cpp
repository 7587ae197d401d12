// The steps shared by the counterfactual search and the transition analysis. They run
// in the calling entry's frame and leave its line alone: a failure is reported at the
// entry's line for the step.
#include "steps.h"
#include "names.h"

namespace tx {

namespace {

}  // namespace

// For each selected column, quantile_helper gives the lower and upper bound over train_df.
// vicinity_helper then narrows these to an interval around the record's own value a. Both helpers
// are looked up by name at the moment of the call.
py::object build_vicinity_dict(Frame &ctx, py::handle train_df, py::handle a_datapoint,
                               py::handle selected_columns, py::handle lower_quantile,
                               py::handle upper_quantile, py::handle p) {
    py::dict vicinity_dict;
    py::object columns = steal(PyObject_GetIter(selected_columns.ptr()));
    while (true) {
        py::object column_name = next_item(columns);
        // An empty object from next_item marks the end of selected_columns.
        if (!column_name) break;
        std::vector<py::object> bounds = unpack(
            ctx.global(id::quantile_helper)(train_df, column_name, lower_quantile, upper_quantile), 2);
        py::object &lb = bounds[0], &ub = bounds[1];
        py::object a = getitem(a_datapoint, column_name);
        std::vector<py::object> vicinity = unpack(
            ctx.global(id::vicinity_helper)(train_df, column_name, a, lb, ub, p), 3);
        py::object &lower_vicinity = vicinity[0], &upper_vicinity = vicinity[1], &feature_type = vicinity[2];
        // A fresh dict per column. If a column name appears twice, the second pass overwrites the
        // first entry, and the key keeps its first position in the dict.
        setitem(vicinity_dict, column_name, py::dict());
        // The entry is read back from vicinity_dict for every key, so all five values land in the
        // dict stored there.
        setitem(getitem(vicinity_dict, column_name), id::feature_type, feature_type);
        setitem(getitem(vicinity_dict, column_name), id::lower_bound, lb);
        setitem(getitem(vicinity_dict, column_name), id::upper_bound, ub);
        setitem(getitem(vicinity_dict, column_name), id::lower_vicinity, lower_vicinity);
        setitem(getitem(vicinity_dict, column_name), id::upper_vicinity, upper_vicinity);
    }
    return std::move(vicinity_dict);
}

SurrogateFit surrogate_step(Frame &ctx, py::handle train_df, py::handle model_info,
                            py::handle selected_columns, py::handle vicinity_dict, py::handle M,
                            py::handle outcome, py::handle new_outcome, py::handle config,
                            py::handle num_features) {
    SurrogateFit fit;
    // Calls calculate_N_helper with the step's fixed arguments and a chosen N and display_plot. It
    // expects four results: train error, check error, polynomial features and polynomial model.
    auto calculate = [&](py::handle N, bool display_plot) {
        return unpack(call_kw(ctx.global(id::calculate_N_helper),
                              {train_df, model_info, selected_columns, vicinity_dict, N, M,
                               outcome, new_outcome, config},
                              kw::display_plot, {py::bool_(display_plot)}),
                      4);
    };
    // With config["N"] present, one call with plotting on is made and its result is returned
    // whatever its errors. tolerable_error_threshold is then never read.
    if (contains(config, id::N)) {
        fit.N = getitem(config, id::N);
        std::vector<py::object> r = calculate(fit.N, true);
        fit.train_rmse = r[0], fit.test_rmse = r[1], fit.poly_feats = r[2], fit.poly_model = r[3];
        return fit;
    }

    // The sample-size search: the first size whose surrogate is accurate on its own
    // sample and not much worse on the check sample.
    py::object tolerable_error_threshold = getitem(config, id::tolerable_error_threshold);
    // Candidate ratios 5, 1005, 2005 and so on below ten million, each turned into a sample size
    // by get_N. For example, with M = 2 and 3 features, the term count is 1 + 3·2 + comb(3, 2) =
    // 10, so the sizes tried are 50, 10050 and so on.
    py::object candidates = steal(PyObject_GetIter(
        ctx.global(id::np).attr(id::arange)(num::n5.obj(), num::n10000000.obj(), num::n1000.obj()).ptr()));
    while (true) {
        py::object thres = next_item(candidates);
        if (!thres) break;
        fit.N = ctx.global(id::get_N)(M, num_features, thres);
        std::vector<py::object> r = calculate(fit.N, false);
        fit.train_rmse = r[0], fit.test_rmse = r[1];
        // Accepted when the train error is under the threshold and the check error is under twice
        // the train error. For example, train 0.01 with check 0.015 passes, while check 0.03
        // fails.
        if (compare(fit.train_rmse, tolerable_error_threshold, Py_LT) &&
            compare(fit.test_rmse, num::n2.h() * fit.train_rmse, Py_LT)) {
            // The accepted size is computed again with plotting on. The surrogate and errors
            // returned are those of this second call, not the checked one.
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

// Returns a set, so duplicate names collapse. The prompt is shown only when config has no
// invariant_features key.
py::object invariant_set_step(Frame &, py::handle config) {
    if (contains(config, id::invariant_features)) {
        return steal(PySet_New(getitem(config, id::invariant_features).ptr()));
    }
    py::object invariant_input = py::handle(analysis_builtins.input)(id::text_Enter_the_invariant_feature_names_of_columns.obj());
    py::list invariant_list;
    {
        // The typed line is split and each piece is stripped of surrounding whitespace before it
        // enters the set.
        py::object pieces = steal(PyObject_GetIter(invariant_input.attr(id::split)(id::text_empty3.obj()).ptr()));
        while (py::object piece = next_item(pieces)) invariant_list.append(piece.attr(id::strip)());
    }
    return steal(PySet_New(invariant_list.ptr()));
}

// Both percentages are read up front, so a missing key raises even when no column would use it.
py::object budget_step(Frame &, py::handle config, py::handle selected_columns,
                       py::handle vicinity_dict, py::handle invariant_features) {
    py::object continuous_percent = getitem(config, id::continuous_percent);
    py::object categorical_percent = getitem(config, id::categorical_percent);
    py::dict constrained_variant_features;
    py::object columns = steal(PyObject_GetIter(selected_columns.ptr()));
    while (true) {
        py::object column_name = next_item(columns);
        if (!column_name) break;
        // An invariant column gets no budget and is left out of the result entirely.
        if (contains(invariant_features, column_name)) continue;
        py::object feature_type = getitem(getitem(vicinity_dict, column_name), id::feature_type);
        py::dict budget;
        if (equals(feature_type, id::categorical)) {
            budget[id::percentage.h()] = categorical_percent;
        } else {
            budget[id::percentage.h()] = continuous_percent;
        }
        setitem(constrained_variant_features, column_name, budget);
    }
    return std::move(constrained_variant_features);
}

}  // namespace tx
