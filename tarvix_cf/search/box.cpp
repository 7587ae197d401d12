// Invariant features, change budgets and the optimiser's box.
#include "cfr_helper.h"

namespace tx {

namespace {

py::object optimizer_range_helper(Frame &ctx, py::handle a_datapoint, py::handle vicinity_dict, py::handle selected_columns, py::handle invariant_features, py::handle constrained_variant_features, py::handle train_df, py::handle config) {
    STEP not_implemented("optimizer_range_helper");
}

}  // namespace

FunctionDef def_optimizer_range_helper = define_analysis<optimizer_range_helper>("optimizer_range_helper", {"a_datapoint", "vicinity_dict", "selected_columns", "invariant_features", "constrained_variant_features", "train_df", "config"}, __LINE__);

}  // namespace tx
