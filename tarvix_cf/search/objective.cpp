// The surrogate polynomial evaluated term by term.
#include "cfr_helper.h"

namespace tx {

namespace {

py::object objective_function(Frame &ctx, py::handle x, py::handle coeffs, py::handle intercept, py::handle n, py::handle M) {
    STEP not_implemented("objective_function");
}

}  // namespace

FunctionDef def_objective_function = define_analysis<objective_function>("objective_function", {"x", "coeffs", "intercept", "n", "M"}, __LINE__);

}  // namespace tx
