// The counterfactual search for one test record.
#include "cfr_helper.h"

namespace tx {

namespace {

py::object tq_cf_inference(Frame &ctx, py::handle train_file, py::handle test_file, py::handle outcome, py::handle config, py::handle selected_columns, py::handle model_info, py::handle test_record_idx) {
    STEP not_implemented("tq_cf_inference");
}

}  // namespace

FunctionDef def_tq_cf_inference = define_analysis<tq_cf_inference>("tq_cf_inference", {"train_file", "test_file", "outcome", "config", "selected_columns", "model_info", "test_record_idx"}, __LINE__);

}  // namespace tx
