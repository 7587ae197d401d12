// Steps that the counterfactual search (tq_cf_inference) and the transition analysis
// (tq_transition_plot, once per test record) both run. They are not module functions:
// they run inside the calling entry's frame, so a failure carries that entry's
// traceback entry, and every module function they call is looked up by name at the
// moment of the call.
#pragma once

#include "cfr_helper.h"

namespace tx {

/// vicinity_dict for one test record: quantile_helper and vicinity_helper per selected
/// column, in order, each record's five keys in their fixed order.
py::object build_vicinity_dict(Frame &ctx, py::handle train_df, py::handle a_datapoint,
                               py::handle selected_columns, py::handle lower_quantile,
                               py::handle upper_quantile, py::handle p);

/// What the surrogate step leaves: the sample size and the surrogate pair of its last
/// calculate_N_helper call (with the two errors, which no caller uses).
struct SurrogateFit {
    py::object N, train_rmse, test_rmse, poly_feats, poly_model;
};

/// The surrogate step: calculate_N_helper with config["N"] when the key is present,
/// otherwise the sample-size search (reads tolerable_error_threshold first).
SurrogateFit surrogate_step(Frame &ctx, py::handle train_df, py::handle model_info,
                            py::handle selected_columns, py::handle vicinity_dict, py::handle M,
                            py::handle outcome, py::handle new_outcome, py::handle config,
                            py::handle num_features);

/// The invariant set: set(config["invariant_features"]) when the key is present,
/// otherwise the console prompt.
py::object invariant_set_step(Frame &ctx, py::handle config);

/// constrained_variant_features: a change budget for every selected column that is
/// not invariant.
py::object budget_step(Frame &ctx, py::handle config, py::handle selected_columns,
                       py::handle vicinity_dict, py::handle invariant_features);

}  // namespace tx
