// The polynomial surrogate, its error and the sample size.
#include "cfr_helper.h"
#include "names.h"

namespace tx {

namespace {

// Returns the root of mean_squared_error, not the squared error itself. For example, an MSE of
// 0.04 gives 0.2.
py::object calculate_mse(Frame &ctx, py::handle list1, py::handle list2) {
    STEP; py::object mse = ctx.global(id::mean_squared_error)(list1, list2);
    STEP; py::object rmse = ctx.global(id::np).attr(id::sqrt)(mse);
    return rmse;
}

// N = ratio · (1 + num_features·M + comb(num_features, M)). For example, ratio 5, 4 features and M
// = 2 give 5 · (1 + 8 + 6) = 75. math.comb gives 0 when M exceeds num_features.
py::object get_N(Frame &ctx, py::handle M, py::handle num_features, py::handle min_ratio_threshold) {
    STEP; py::object linear_terms = num::n1.h() + num_features * M;
    // The binomial coefficient of the standard library (NumPy no longer has np.math).
    STEP; py::object pair_terms = ctx.global(id::math).attr(id::comb)(num_features, M);
    STEP; py::object total_features = linear_terms + pair_terms;
    STEP; py::object N = min_ratio_threshold * total_features;
    return N;
}

// Fits PolynomialFeatures of degree M followed by a linear regression on a copy of the frame, then
// predicts the same rows it was fitted on.
py::object polynomial_model_helper(Frame &ctx, py::handle df_main, py::handle selected_columns, py::handle outcome, py::handle M) {
    STEP; py::object df = df_main.attr(id::copy)();
    STEP; py::object X = getitem(df, selected_columns);
    STEP; py::object y = getitem(df, outcome);
    STEP; py::object poly = call_kw(ctx.global(id::PolynomialFeatures), {}, kw::degree, {M});
    STEP; py::object X_poly = poly.attr(id::fit_transform)(X);
    STEP; py::object model = ctx.global(id::LinearRegression)();
    STEP; model.attr(id::fit)(X_poly, y);
    STEP; py::object predictions = model.attr(id::predict)(X_poly);
    // Converted to a list so that it can be compared with the classifier's column, which is also
    // taken as a list.
    STEP; py::object prediction_list = steal(PySequence_List(predictions.ptr()));
    return py::make_tuple(poly, model, prediction_list);
}

// train_df, config and display_plot are part of the signature and not used.
py::object calculate_N_helper(Frame &ctx, py::handle, py::handle model_info, py::handle selected_columns, py::handle vicinity_dict, py::handle N, py::handle M, py::handle outcome, py::handle new_outcome, py::handle, py::handle) {
    // The sample is labelled by the classifier, and the column named new_outcome becomes the
    // surrogate's target. new_outcome must therefore name one of the columns that
    // sklearn_pred_helper adds.
    STEP; py::object random_df = ctx.global(id::random_generation_helper)(vicinity_dict, N, selected_columns);
    STEP; py::object random_df_predictions = ctx.global(id::sklearn_pred_helper)(model_info, random_df, outcome);
    STEP; py::object model_pred = getitem(random_df_predictions, new_outcome).attr(id::tolist)();
    STEP; std::vector<py::object> fit = unpack(
        ctx.global(id::polynomial_model_helper)(random_df_predictions, selected_columns, new_outcome, M), 3);
    py::object &poly_feats = fit[0], &poly_model = fit[1], &poly_pred = fit[2];
    // The train error is measured on the very sample the surrogate was fitted on.
    STEP; py::object train_rmse = ctx.global(id::calculate_mse)(poly_pred, model_pred);
    // A fixed check sample of 100 rows, drawn with the same vicinities.
    STEP; py::object random_check_df = ctx.global(id::random_generation_helper)(vicinity_dict, num::n100.obj(), selected_columns);
    STEP; py::object random_check_df_predictions = ctx.global(id::sklearn_pred_helper)(model_info, random_check_df, outcome);
    STEP; py::object model_pred_check = getitem(random_check_df_predictions, new_outcome).attr(id::tolist)();
    // random_check_df holds only the selected columns, matching the X the features were fitted on.
    // The prediction columns live in the separate random_check_df_predictions frame.
    STEP; py::object poly_random_check_df_scaled = poly_feats.attr(id::transform)(random_check_df);
    STEP; py::object poly_pred_check = poly_model.attr(id::predict)(poly_random_check_df_scaled).attr(id::tolist)();
    STEP; py::object test_rmse = ctx.global(id::calculate_mse)(poly_pred_check, model_pred_check);
    // The tuple order is the one surrogate_step unpacks.
    return py::make_tuple(train_rmse, test_rmse, poly_feats, poly_model);
}

}  // namespace

FunctionDef def_calculate_mse = define_analysis<calculate_mse>("calculate_mse", {"list1", "list2"}, __LINE__, {"mse", "rmse"});
FunctionDef def_get_N = define_analysis<get_N>("get_N", {"M", "num_features", "min_ratio_threshold"}, __LINE__);
FunctionDef def_polynomial_model_helper = define_analysis<polynomial_model_helper>("polynomial_model_helper", {"df_main", "selected_columns", "outcome", "M"}, __LINE__, {"df", "X", "y", "poly", "X_poly", "model", "predictions"});
FunctionDef def_calculate_N_helper = define_analysis<calculate_N_helper>("calculate_N_helper", {"train_df", "model_info", "selected_columns", "vicinity_dict", "N", "M", "outcome", "new_outcome", "config", "display_plot"}, __LINE__, {"random_df", "random_df_predictions", "model_pred", "poly_feats", "poly_model", "poly_pred", "train_rmse", "random_check_df", "random_check_df_predictions", "model_pred_check", "poly_random_check_df_scaled", "poly_pred_check", "test_rmse"});

}  // namespace tx
