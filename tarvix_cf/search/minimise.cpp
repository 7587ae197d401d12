// Multi-start bounded minimisation of the surrogate.
#include "cfr_helper.h"

namespace tx {

namespace {

py::object initialize_helper(Frame &ctx, py::handle vicinity_dict, py::handle selected_columns, py::handle optimizer_vicinity, py::handle poly_model, py::handle config) {
    STEP not_implemented("initialize_helper");
}

py::object enforce_integer_constraint(Frame &ctx, py::handle x) {
    STEP not_implemented("enforce_integer_constraint");
}

py::object callback_func(Frame &ctx, py::handle xk) {
    STEP not_implemented("callback_func");
}

}  // namespace

FunctionDef def_enforce_integer_constraint = define<enforce_integer_constraint>(
    analysis_module, "enforce_integer_constraint", "initialize_helper.<locals>.enforce_integer_constraint",
    "initialize_helper.enforce_integer_constraint", {"x"}, __LINE__);
FunctionDef def_callback_func = define<callback_func>(
    analysis_module, "callback_func", "initialize_helper.<locals>.callback_func",
    "initialize_helper.callback_func", {"xk"}, __LINE__);
FunctionDef def_initialize_helper = define_analysis<initialize_helper>("initialize_helper", {"vicinity_dict", "selected_columns", "optimizer_vicinity", "poly_model", "config"}, __LINE__);

}  // namespace tx
