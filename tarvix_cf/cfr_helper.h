// The functions of the analysis module tarvix_cf.cfr_helper, defined in the units of
// features/, search/ and transition/ and bound by the module body in this order.
#pragma once

#include "runtime.h"

namespace tx {

// features/
extern FunctionDef def_sk_feature_selection;
extern FunctionDef def_sk_model_building;
extern FunctionDef def_display_df;
extern FunctionDef def_sklearn_helper;
extern FunctionDef def_corr_helper;
// search/
extern FunctionDef def_tq_cf_inference;
extern FunctionDef def_check_categorical_helper;
extern FunctionDef def_quantile_helper;
extern FunctionDef def_vicinity_helper;
extern FunctionDef def_calculate_mse;
extern FunctionDef def_get_N;
extern FunctionDef def_random_generation_helper;
extern FunctionDef def_sklearn_pred_helper;
extern FunctionDef def_polynomial_model_helper;
extern FunctionDef def_calculate_N_helper;
extern FunctionDef def_objective_function;
extern FunctionDef def_optimizer_range_helper;
extern FunctionDef def_initialize_helper;
extern FunctionDef def_enforce_integer_constraint;  // nested in initialize_helper
extern FunctionDef def_callback_func;               // nested in initialize_helper
extern FunctionDef def_plot_optimization_helper;
// transition/
extern FunctionDef def_tq_transition_plot;
extern FunctionDef def_transition_curve_plot;

/// NotImplementedError for a function whose body is not written yet.
[[noreturn]] inline void not_implemented(const char *name) {
    raise(PyExc_NotImplementedError, "%s() is not implemented yet", name);
}

}  // namespace tx
