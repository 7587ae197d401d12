// Seeded random points inside the sampling intervals, labelled by the classifier.
#include "cfr_helper.h"

namespace tx {

namespace {

py::object random_generation_helper(Frame &ctx, py::handle vicinity_dict, py::handle N, py::handle selected_columns) {
    STEP not_implemented("random_generation_helper");
}

py::object sklearn_pred_helper(Frame &ctx, py::handle model_info, py::handle df, py::handle outcome) {
    STEP not_implemented("sklearn_pred_helper");
}

}  // namespace

FunctionDef def_random_generation_helper = define_analysis<random_generation_helper>("random_generation_helper", {"vicinity_dict", "N", "selected_columns"}, __LINE__);
FunctionDef def_sklearn_pred_helper = define_analysis<sklearn_pred_helper>("sklearn_pred_helper", {"model_info", "df", "outcome"}, __LINE__);

}  // namespace tx
