// The transition analysis over many test records.
#include "cfr_helper.h"

namespace tx {

namespace {

py::object tq_transition_plot(Frame &ctx, py::handle train_file, py::handle test_file, py::handle outcome, py::handle config, py::handle selected_columns, py::handle test_df_copy, py::handle model_info) {
    STEP not_implemented("tq_transition_plot");
}

}  // namespace

FunctionDef def_tq_transition_plot = define_analysis<tq_transition_plot>("tq_transition_plot", {"train_file", "test_file", "outcome", "config", "selected_columns", "test_df_copy", "model_info"}, __LINE__);

}  // namespace tx
