// The polynomial surrogate, its error and the sample size.
#include "cfr_helper.h"

namespace tx {

namespace {

const Str k_mean_squared_error{"mean_squared_error"};
const Str k_np{"np"};
const Str k_sqrt{"sqrt"};
const Str k_math{"math"};
const Str k_comb{"comb"};
const Constant k_one{[] { return py::int_(1); }};

py::object calculate_mse(Frame &ctx, py::handle list1, py::handle list2) {
    STEP py::object mse = ctx.global(k_mean_squared_error)(list1, list2);
    STEP py::object rmse = ctx.global(k_np).attr(k_sqrt)(mse);
    return rmse;
}

py::object get_N(Frame &ctx, py::handle M, py::handle num_features, py::handle min_ratio_threshold) {
    STEP py::object linear_terms = k_one.h() + num_features * M;
    // The binomial coefficient of the standard library (NumPy no longer has np.math).
    STEP py::object pair_terms = ctx.global(k_math).attr(k_comb)(num_features, M);
    STEP py::object total_features = linear_terms + pair_terms;
    STEP py::object N = min_ratio_threshold * total_features;
    return N;
}

py::object polynomial_model_helper(Frame &ctx, py::handle df_main, py::handle selected_columns, py::handle outcome, py::handle M) {
    STEP not_implemented("polynomial_model_helper");
}

py::object calculate_N_helper(Frame &ctx, py::handle train_df, py::handle model_info, py::handle selected_columns, py::handle vicinity_dict, py::handle N, py::handle M, py::handle outcome, py::handle new_outcome, py::handle config, py::handle display_plot) {
    STEP not_implemented("calculate_N_helper");
}

}  // namespace

FunctionDef def_calculate_mse = define_analysis<calculate_mse>("calculate_mse", {"list1", "list2"}, __LINE__, {"mse", "rmse"});
FunctionDef def_get_N = define_analysis<get_N>("get_N", {"M", "num_features", "min_ratio_threshold"}, __LINE__);
FunctionDef def_polynomial_model_helper = define_analysis<polynomial_model_helper>("polynomial_model_helper", {"df_main", "selected_columns", "outcome", "M"}, __LINE__);
FunctionDef def_calculate_N_helper = define_analysis<calculate_N_helper>("calculate_N_helper", {"train_df", "model_info", "selected_columns", "vicinity_dict", "N", "M", "outcome", "new_outcome", "config", "display_plot"}, __LINE__);

}  // namespace tx
