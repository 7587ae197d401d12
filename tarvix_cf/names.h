// The library's names: every interned string, keyword-name tuple and small integer that
// the three modules use, made once per process (Constant::make_all) and shared by all
// calls. One table, so that each function reads as its steps, without a preamble.
#pragma once

#include "runtime.h"

// X(identifier, "text"): an interned string.
#define TX_NAMES(X) \
    X(abc, "abc") \
    X(accuracy_score, "accuracy_score") \
    X(append, "append") \
    X(arange, "arange") \
    X(axis, "axis") \
    X(best_among_local_optimums, "best_among_local_optimums") \
    X(blue, "blue") \
    X(both, "both") \
    X(Bounds, "Bounds") \
    X(calculate_mse, "calculate_mse") \
    X(calculate_N_helper, "calculate_N_helper") \
    X(categorical, "categorical") \
    X(categorical_percent, "categorical_percent") \
    X(ceil, "ceil") \
    X(cfr_helper, "cfr_helper") \
    X(check_categorical_helper, "check_categorical_helper") \
    X(classes, "classes_") \
    X(clf, "clf") \
    X(coef, "coef_") \
    X(cohen_kappa_score, "cohen_kappa_score") \
    X(columns, "columns") \
    X(comb, "comb") \
    X(combinations_with_replacement, "combinations_with_replacement") \
    X(compiledtarvix, "compiledtarvix") \
    X(constrained_variant, "constrained_variant") \
    X(continuous, "continuous") \
    X(continuous_percent, "continuous_percent") \
    X(copy, "copy") \
    X(CythonPackageMetaPathFinder, "CythonPackageMetaPathFinder") \
    X(DataFrame, "DataFrame") \
    X(details, "details") \
    X(discard_columns, "discard_columns") \
    X(display, "display") \
    X(display_df, "display_df") \
    X(dtype, "dtype") \
    X(dunder_dict, "__dict__") \
    X(dunder_file, "__file__") \
    X(dunder_init, "__init__") \
    X(dunder_prepare, "__prepare__") \
    X(dunder_qualname, "__qualname__") \
    X(dunder_version, "__version__") \
    X(ExtensionFileLoader, "ExtensionFileLoader") \
    X(Feature, "Feature") \
    X(feature_importances, "feature_importances_") \
    X(feature_type, "feature_type") \
    X(figure, "figure") \
    X(filterwarnings, "filterwarnings") \
    X(fit, "fit") \
    X(fit_transform, "fit_transform") \
    X(floor, "floor") \
    X(fun, "fun") \
    X(get_N, "get_N") \
    X(getrandbits, "getrandbits") \
    X(global_range_for_continuous, "global_range_for_continuous") \
    X(GradientBoostingClassifier, "GradientBoostingClassifier") \
    X(green, "green") \
    X(grid, "grid") \
    X(head, "head") \
    X(HTML, "HTML") \
    X(idxmin, "idxmin") \
    X(ignore, "ignore") \
    X(iloc, "iloc") \
    X(Importance, "Importance") \
    X(importlib, "importlib") \
    X(index, "index") \
    X(initialize, "initialize") \
    X(initialize_helper, "initialize_helper") \
    X(int_, "int") \
    X(intercept, "intercept_") \
    X(is_integer, "is_integer") \
    X(invariant, "invariant") \
    X(invariant_features, "invariant_features") \
    X(iteration, "iteration") \
    X(Iteration, "Iteration") \
    X(itertools, "itertools") \
    X(keys, "keys") \
    X(legend, "legend") \
    X(libtarvixcfpython_cython_submodule, "libtarvixcfpython_cython_submodule") \
    X(LinearRegression, "LinearRegression") \
    X(loc, "loc") \
    X(LogisticRegression, "LogisticRegression") \
    X(lower_bound, "lower_bound") \
    X(lower_bound_value, "lower_bound_value") \
    X(lower_quantile, "lower_quantile") \
    X(lower_vicinity, "lower_vicinity") \
    X(M, "M") \
    X(machinery, "machinery") \
    X(math, "math") \
    X(mean, "mean") \
    X(mean_squared_error, "mean_squared_error") \
    X(meta_path, "meta_path") \
    X(MetaPathFinder, "MetaPathFinder") \
    X(minimize, "minimize") \
    X(modelling_type, "modelling_type") \
    X(mro_entries, "__mro_entries__") \
    X(N, "N") \
    X(name_filter, "name_filter") \
    X(nan, "nan") \
    X(no_of_random_initial_seed, "no_of_random_initial_seed") \
    X(no_of_test_points, "no_of_test_points") \
    X(np, "np") \
    X(nunique, "nunique") \
    X(object, "object") \
    X(objective_function, "objective_function") \
    X(off, "off") \
    X(optimal_point, "optimal_point") \
    X(optimal_value, "optimal_value") \
    X(optimizer_range_helper, "optimizer_range_helper") \
    X(p, "p") \
    X(pd, "pd") \
    X(percentage, "percentage") \
    X(plot, "plot") \
    X(plot_optimization_flag, "plot_optimization_flag") \
    X(plot_optimization_helper, "plot_optimization_helper") \
    X(plt, "plt") \
    X(pointbiserialr, "pointbiserialr") \
    X(polynomial_model_helper, "polynomial_model_helper") \
    X(PolynomialFeatures, "PolynomialFeatures") \
    X(predict, "predict") \
    X(predict_proba, "predict_proba") \
    X(quantile, "quantile") \
    X(quantile_helper, "quantile_helper") \
    X(randbelow, "_randbelow") \
    X(randbelow_with_getrandbits, "_randbelow_with_getrandbits") \
    X(randint, "randint") \
    X(random, "random") \
    X(Random, "Random") \
    X(random_generation_helper, "random_generation_helper") \
    X(randrange, "randrange") \
    X(read_excel, "read_excel") \
    X(records, "records") \
    X(red, "red") \
    X(replace, "replace") \
    X(round, "round") \
    X(sample, "sample") \
    X(scatter, "scatter") \
    X(seed, "seed") \
    X(set_title, "set_title") \
    X(set_xlabel, "set_xlabel") \
    X(set_xticks, "set_xticks") \
    X(set_ylabel, "set_ylabel") \
    X(show, "show") \
    X(sklearn, "sklearn") \
    X(sklearn_classifier, "sklearn_classifier") \
    X(sklearn_helper, "sklearn_helper") \
    X(sklearn_pred_helper, "sklearn_pred_helper") \
    X(sort_index, "sort_index") \
    X(sort_values, "sort_values") \
    X(split, "split") \
    X(sqrt, "sqrt") \
    X(startswith, "startswith") \
    X(str, "str") \
    X(StratifiedKFold, "StratifiedKFold") \
    X(strip, "strip") \
    X(subplots, "subplots") \
    X(success, "success") \
    X(summary, "summary") \
    X(sys, "sys") \
    X(test_point_idx, "test_point_idx") \
    X(text_Absolute_Change, "Absolute Change") \
    X(text_Actual, " - Actual") \
    X(text_Actual_probability, "Actual probability") \
    X(text_Actual_Test_Point_Unfavorable_Outcome_Probability, "Actual Test Point Unfavorable Outcome Probability") \
    X(text_br, "<br>") \
    X(text_Correlation_coefficient, "Correlation coefficient") \
    X(text_empty, "") \
    X(text_empty2, "\n") \
    X(text_empty3, ",") \
    X(text_empty4, "--") \
    X(text_empty5, "\n\n") \
    X(text_Enter_the_invariant_feature_names_of_columns, "Enter the invariant feature names of columns: ") \
    X(text_Favorable_outcome, "Favorable outcome") \
    X(text_Feature_Value, "Feature Value") \
    X(text_Gradient_Boosting, "Gradient Boosting") \
    X(text_Logistic_Regression, "Logistic Regression") \
    X(text_Mean_Difference, "Mean Difference: ") \
    X(text_n3f, ".3f") \
    X(text_objective_value, "objective value") \
    X(text_Objective_Value, "Objective Value") \
    X(text_Optimal, " - Optimal") \
    X(text_Optimal_Point, "Optimal Point") \
    X(text_Optimal_Point_Unfavorable_Outcome_Probability, "Optimal Point Unfavorable Outcome Probability") \
    X(text_Optimal_probability, "Optimal probability") \
    X(text_P_value, "P-value") \
    X(text_Percentage_Change, "Percentage Change") \
    X(text_Predicted, "Predicted ") \
    X(text_Predicted_Probability, "Predicted Probability ") \
    X(text_Probability, "Probability ") \
    X(text_Probability_Acutal, "Probability - Acutal") \
    X(text_Probability_Optimal, "Probability - Optimal") \
    X(text_tarvix_cf, "tarvix_cf.") \
    X(text_Test_Point, "Test Point") \
    X(text_Transition_curve_Probability_of_unfavorable_outcome, "Transition curve - Probability of unfavorable outcome") \
    X(text_Unfavorable_outcome, "Unfavorable outcome") \
    X(text_Variance_of_Difference, "Variance of Difference: ") \
    X(text_y_x_line, "y=x line") \
    X(tight_layout, "tight_layout") \
    X(title, "title") \
    X(to_dict, "to_dict") \
    X(to_html, "to_html") \
    X(to_series, "to_series") \
    X(tolerable_error_threshold, "tolerable_error_threshold") \
    X(tolist, "tolist") \
    X(transform, "transform") \
    X(transition_curve_plot, "transition_curve_plot") \
    X(unfavorable_outcome, "unfavorable_outcome") \
    X(uniform, "uniform") \
    X(upper_bound, "upper_bound") \
    X(upper_bound_value, "upper_bound_value") \
    X(upper_quantile, "upper_quantile") \
    X(upper_vicinity, "upper_vicinity") \
    X(values, "values") \
    X(var, "var") \
    X(variant_type, "variant_type") \
    X(vicinity_helper, "vicinity_helper") \
    X(warnings, "warnings") \
    X(x, "x") \
    X(xlabel, "xlabel") \
    X(xticks, "xticks") \
    X(ylabel, "ylabel") \
    X(yticks, "yticks")

// X(identifier, "name", ...): a tuple of keyword names for call_kw.
#define TX_KEYWORDS(X) \
    X(alpha_s_c_label, "alpha", "s", "c", "label") \
    X(args_bounds_callback, "args", "bounds", "callback") \
    X(by_ascending, "by", "ascending") \
    X(color_linestyle_linewidth_label, "color", "linestyle", "linewidth", "label") \
    X(columns2, "columns") \
    X(columns_index, "columns", "index") \
    X(degree, "degree") \
    X(display_plot, "display_plot") \
    X(escape, "escape") \
    X(figsize, "figsize") \
    X(label, "label") \
    X(n_random_state, "n", "random_state") \
    X(n_splits_shuffle_random_state, "n_splits", "shuffle", "random_state") \
    X(orient, "orient") \
    X(which_linestyle_linewidth, "which", "linestyle", "linewidth")

// X(identifier, value): a small integer.
#define TX_INTEGERS(X) \
    X(minus_1, -1) \
    X(n0, 0) \
    X(n1, 1) \
    X(n2, 2) \
    X(n3, 3) \
    X(n4, 4) \
    X(n5, 5) \
    X(n10, 10) \
    X(n15, 15) \
    X(n20, 20) \
    X(n30, 30) \
    X(n42, 42) \
    X(n100, 100) \
    X(n1000, 1000) \
    X(n10000000, 10000000)

namespace tx {
namespace id {
// Each entry of TX_NAMES becomes a declaration here and, through the same list, a definition
// `const Str name{text}` in names.cpp, so a new name is added by one line in the list and appears
// in both places. The identifier is what the code writes (id::classes, id::randbelow) and may
// differ from the text the interpreter sees ("classes_", "_randbelow"), so read the text column,
// not the identifier, to know which attribute or key is meant. Identifiers must be unique within
// the list; texts need not be.
#define TX_DECLARE(name, text) extern const Str name;
// The objects declared here are namespace-scope constants with a non-constexpr constructor, so
// they are initialised dynamically in names.cpp, and the language gives no order between that and
// other files' static initialisers. A static initialiser elsewhere should therefore not read them.
// Per the header comment, each string exists as an object only once Constant::make_all has run, so
// id::x.h() and id::x.ptr() belong inside calls made after the first module has initialised.
TX_NAMES(TX_DECLARE)
#undef TX_DECLARE
}  // namespace id
namespace kw {
// Each entry of TX_KEYWORDS becomes a KwNames built from its string arguments, a tuple of keyword
// names for call_kw. The values passed to call_kw must follow the tuple's order and count. With
// kw::by_ascending, the tuple is ("by", "ascending"), so call_kw(f, {}, kw::by_ascending, {col,
// flag}) passes by=col and ascending=flag. The identifier is only a handle and need not match the
// names it holds (kw::columns2 holds just "columns").
#define TX_DECLARE(name, ...) extern const KwNames name;
// The expansion declares one KwNames per entry in tx::kw, a namespace separate from tx::id, so a
// name such as `columns` can exist in both without a clash. Its definition in names.cpp comes from
// the same list through the variadic TX_DEFINE, so an entry's names change in one place.
TX_KEYWORDS(TX_DECLARE)
#undef TX_DECLARE
}  // namespace kw
namespace num {
// Each entry of TX_INTEGERS becomes a Constant whose maker returns py::int_(value): num::n100 is
// the Python int 100 and num::minus_1 is -1. All values lie between -1 and 10000000 and fit the
// C++ int literal the maker converts. Code uses them with .h() inside pybind11 arithmetic
// (num::n100.h() as a divisor), with .obj() where a new owning reference is needed, or directly as
// a handle in comparisons.
#define TX_DECLARE(name, value) extern const Constant name;
// The declarations let every file of the three modules share one int object per value, instead of
// making a new Python int at each step that needs one. Like the strings, they are made when
// Constant::make_all runs and kept for the life of the process, so reading them before that point
// is not meaningful.
TX_INTEGERS(TX_DECLARE)
#undef TX_DECLARE
}  // namespace num
}  // namespace tx
