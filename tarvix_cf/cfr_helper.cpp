// The analysis module tarvix_cf.cfr_helper: the seven built-ins it keeps, its library
// imports, the process-wide warnings filter and the definition of its 21 functions.
#include "cfr_helper.h"
#include "names.h"

#include <utility>

namespace tx {

namespace {

// Each defaults tuple has one item, so it covers only the last parameter: bind_arguments takes
// required as parameters minus defaults, so display_df, with two parameters, requires one, and
// display_df(df) binds insight_col to None.
const Constant k_defaults_none{[] { return py::object(py::make_tuple(py::none())); }};
const Constant k_defaults_five{[] { return py::object(py::make_tuple(5)); }};
const Constant k_defaults_false{[] { return py::object(py::make_tuple(false)); }};

// make_function treats an empty handle and None alike: the function then has no defaults and every
// parameter is required.
void define_function(Frame &ctx, FunctionDef &def, py::handle defaults = py::handle()) {
    bind_global(ctx, def.name.c_str(), make_function(def, defaults));
}

// The seven built-ins are set up before anything else because the functions reach them through
// analysis_builtins rather than by name (corr_helper prints through it). The functions look one
// another up in the module globals at call time, so their binding order does not limit who may
// call whom.
void analysis_body(Frame &ctx) {
    // 1. The built-ins, fetched once; the table is filled only when all seven are there.
    STEP; py::object input = builtin(*ctx.module, "input");
    STEP; py::object enumerate = builtin(*ctx.module, "enumerate");
    STEP; py::object round = builtin(*ctx.module, "round");
    STEP; py::object range = builtin(*ctx.module, "range");
    STEP; py::object min = builtin(*ctx.module, "min");
    STEP; py::object max = builtin(*ctx.module, "max");
    STEP; py::object print = builtin(*ctx.module, "print");
    // The new strong references are installed before the old ones are released, so the table never
    // holds a freed pointer; on the first run the previous entries are null and Py_XDECREF skips
    // them, while a rerun of the body drops the references it took last time.
    AnalysisBuiltins previous = std::exchange(
        analysis_builtins,
        AnalysisBuiltins{input.release().ptr(), enumerate.release().ptr(), round.release().ptr(),
                         range.release().ptr(), min.release().ptr(), max.release().ptr(),
                         print.release().ptr()});
    for (PyObject *old : {previous.input, previous.enumerate, previous.round, previous.range,
                          previous.min, previous.max, previous.print})
        Py_XDECREF(old);

    // 2. Code objects.
    FunctionDef *const all[] = {
        &def_sk_feature_selection, &def_sk_model_building, &def_tq_cf_inference,
        &def_tq_transition_plot, &def_display_df, &def_sklearn_helper,
        &def_check_categorical_helper, &def_quantile_helper, &def_vicinity_helper,
        &def_calculate_mse, &def_get_N, &def_random_generation_helper,
        &def_sklearn_pred_helper, &def_polynomial_model_helper, &def_calculate_N_helper,
        &def_objective_function, &def_optimizer_range_helper, &def_initialize_helper,
        &def_plot_optimization_helper, &def_corr_helper, &def_transition_curve_plot,
        &def_enforce_integer_constraint, &def_callback_func};
    // All 23 definitions get fresh code objects, including enforce_integer_constraint and
    // callback_func, which are never bound as module globals below; prepare_function interns the
    // parameter names only once and replaces any earlier code object.
    STEP; for (FunctionDef *def : all) prepare_function(*def);

    // 3. Imports.
    STEP; bind_global(ctx, "np", import_module(ctx, "numpy"));
    STEP; bind_global(ctx, "pd", import_module(ctx, "pandas"));
    STEP; bind_global(ctx, "sys", import_module(ctx, "sys"));
    STEP; bind_global(ctx, "math", import_module(ctx, "math"));
    STEP; bind_global(ctx, "random", import_module(ctx, "random"));
    STEP; bind_global(ctx, "itertools", import_module(ctx, "itertools"));
    STEP; import_names(ctx, "scipy.optimize", {"minimize"});
    STEP; import_names(ctx, "scipy.optimize", {"Bounds"});
    STEP; import_names(ctx, "sklearn.preprocessing", {"PolynomialFeatures", "StandardScaler", "MinMaxScaler"});
    STEP; import_names(ctx, "sklearn.linear_model", {"LinearRegression", "LogisticRegression"});
    STEP; import_names(ctx, "sklearn.metrics", {"mean_squared_error", "accuracy_score"});
    STEP; import_names(ctx, "sklearn.model_selection", {"train_test_split"});
    STEP; import_names(ctx, "sklearn.feature_selection", {"SelectKBest", "f_classif"});
    STEP; import_names(ctx, "sklearn.tree", {"DecisionTreeClassifier"});
    STEP; import_names(ctx, "sklearn.ensemble", {"GradientBoostingClassifier"});
    STEP; import_names(ctx, "sklearn.model_selection", {"cross_val_score", "StratifiedKFold"});
    STEP; import_names(ctx, "sklearn.metrics", {"accuracy_score", "cohen_kappa_score"});
    STEP; import_names(ctx, "scipy.stats", {"pointbiserialr"});
    STEP; bind_global(ctx, "plt", import_module(ctx, "matplotlib.pyplot"));
    STEP; import_names(ctx, "IPython.display", {"HTML"});
    STEP; import_names(ctx, "IPython", {"display"});
    // Current IPython releases hold the submodule IPython.display under this name, which
    // cannot be called: bind the display function itself.
    STEP; {
        py::object display = ctx.global(py::str("display"));
        // Only a module is replaced by its display attribute; any other value bound by the import
        // is kept. display_df looks the name up at each call, so it sees the rebound function.
        if (PyModule_Check(display.ptr())) bind_global(ctx, "display", display.attr("display"));
    }
    STEP; bind_global(ctx, "warnings", import_module(ctx, "warnings"));

    // 4. Every warning of the process is switched off from here on.
    STEP; ctx.global(id::warnings).attr(id::filterwarnings)(id::ignore.obj());

    // 5. The functions, in their order.
    STEP; define_function(ctx, def_sk_feature_selection);
    // sk_model_building calls sklearn_helper through the globals, so it works once both are bound,
    // whichever is bound first.
    STEP; define_function(ctx, def_sk_model_building);
    STEP; define_function(ctx, def_tq_cf_inference);
    STEP; define_function(ctx, def_tq_transition_plot);
    // display_df(df) with one argument, as corr_helper calls it, therefore renders df without the
    // line-break handling.
    STEP; define_function(ctx, def_display_df, k_defaults_none);
    STEP; define_function(ctx, def_sklearn_helper);
    STEP; define_function(ctx, def_check_categorical_helper);
    STEP; define_function(ctx, def_quantile_helper);
    STEP; define_function(ctx, def_vicinity_helper);
    STEP; define_function(ctx, def_calculate_mse);
    STEP; define_function(ctx, def_get_N, k_defaults_five);
    STEP; define_function(ctx, def_random_generation_helper);
    STEP; define_function(ctx, def_sklearn_pred_helper);
    STEP; define_function(ctx, def_polynomial_model_helper);
    STEP; define_function(ctx, def_calculate_N_helper, k_defaults_false);
    STEP; define_function(ctx, def_objective_function);
    STEP; define_function(ctx, def_optimizer_range_helper);
    STEP; define_function(ctx, def_initialize_helper);
    STEP; define_function(ctx, def_plot_optimization_helper);
    STEP; define_function(ctx, def_corr_helper);
    STEP; define_function(ctx, def_transition_curve_plot);

    // 6.
    STEP; bind_global(ctx, "__test__", py::dict());
}

}  // namespace

ModuleState analysis_module{"cfr_helper", "tarvix_cf.cfr_helper", "tarvix_cf.cfr_helper",
                            "init tarvix_cf.cfr_helper", "tarvix_cf/cfr_helper", analysis_body};

}  // namespace tx

// The interpreter finds this entry by the last part of the module name, so the finder of
// compiledtarvix can load tarvix_cf.cfr_helper from this same library file through
// ExtensionFileLoader.
extern "C" PYBIND11_EXPORT PyObject *PyInit_cfr_helper() {
    return tx::module_init_entry(tx::analysis_module);
}
