// The transition curve: actual against optimal probability.
#include "cfr_helper.h"

namespace tx {

namespace {

py::object transition_curve_plot(Frame &ctx, py::handle df, py::handle x_column, py::handle y_column, py::handle color_column) {
    STEP not_implemented("transition_curve_plot");
}

}  // namespace

FunctionDef def_transition_curve_plot = define_analysis<transition_curve_plot>("transition_curve_plot", {"df", "x_column", "y_column", "color_column"}, __LINE__);

}  // namespace tx
