// Feature list and classifier training.
#include "cfr_helper.h"

namespace tx {

namespace {

py::object sk_feature_selection(Frame &ctx, py::handle train_file, py::handle outcome, py::handle config) {
    STEP not_implemented("sk_feature_selection");
}

py::object sk_model_building(Frame &ctx, py::handle train_file, py::handle test_file, py::handle outcome, py::handle selected_columns, py::handle config) {
    STEP not_implemented("sk_model_building");
}

py::object sklearn_helper(Frame &ctx, py::handle train_file, py::handle selected_columns, py::handle outcome, py::handle config) {
    STEP not_implemented("sklearn_helper");
}

}  // namespace

FunctionDef def_sk_feature_selection = define_analysis<sk_feature_selection>("sk_feature_selection", {"train_file", "outcome", "config"}, __LINE__);
FunctionDef def_sk_model_building = define_analysis<sk_model_building>("sk_model_building", {"train_file", "test_file", "outcome", "selected_columns", "config"}, __LINE__);
FunctionDef def_sklearn_helper = define_analysis<sklearn_helper>("sklearn_helper", {"train_file", "selected_columns", "outcome", "config"}, __LINE__);

}  // namespace tx
