// Quantile bounds, sampling interval and feature type of every selected feature.
#include "cfr_helper.h"

namespace tx {

namespace {

py::object check_categorical_helper(Frame &ctx, py::handle df, py::handle column_name) {
    STEP not_implemented("check_categorical_helper");
}

py::object quantile_helper(Frame &ctx, py::handle df, py::handle column_name, py::handle lq, py::handle uq) {
    STEP not_implemented("quantile_helper");
}

py::object vicinity_helper(Frame &ctx, py::handle df, py::handle column_name, py::handle a, py::handle lb, py::handle ub, py::handle p) {
    STEP not_implemented("vicinity_helper");
}

}  // namespace

FunctionDef def_check_categorical_helper = define_analysis<check_categorical_helper>("check_categorical_helper", {"df", "column_name"}, __LINE__);
FunctionDef def_quantile_helper = define_analysis<quantile_helper>("quantile_helper", {"df", "column_name", "lq", "uq"}, __LINE__);
FunctionDef def_vicinity_helper = define_analysis<vicinity_helper>("vicinity_helper", {"df", "column_name", "a", "lb", "ub", "p"}, __LINE__);

}  // namespace tx
