// Feature report: importances and point-biserial correlations shown as HTML.
#include "cfr_helper.h"

namespace tx {

namespace {

py::object display_df(Frame &ctx, py::handle df, py::handle insight_col) {
    STEP not_implemented("display_df");
}

py::object corr_helper(Frame &ctx, py::handle train_file, py::handle outcome, py::handle selected_columns, py::handle model_info) {
    STEP not_implemented("corr_helper");
}

}  // namespace

FunctionDef def_display_df = define_analysis<display_df>("display_df", {"df", "insight_col"}, __LINE__);
FunctionDef def_corr_helper = define_analysis<corr_helper>("corr_helper", {"train_file", "outcome", "selected_columns", "model_info"}, __LINE__);

}  // namespace tx
