// Plot of the optimiser's path.
#include "cfr_helper.h"

namespace tx {

namespace {

py::object plot_optimization_helper(Frame &ctx, py::handle vicinity_dict, py::handle selected_columns, py::handle callback_df) {
    STEP not_implemented("plot_optimization_helper");
}

}  // namespace

FunctionDef def_plot_optimization_helper = define_analysis<plot_optimization_helper>("plot_optimization_helper", {"vicinity_dict", "selected_columns", "callback_df"}, __LINE__);

}  // namespace tx
