// Feature list and classifier training.
#include "cfr_helper.h"
#include "names.h"

namespace tx {

namespace {

// Returns the workbook's column labels in their order, without those in config's discard_columns
// and without outcome. For columns [age, id, y], discard_columns [id] and outcome y, the result is
// [age]. A label that occurs twice is kept twice.
py::object sk_feature_selection(Frame &ctx, py::handle train_file, py::handle outcome, py::handle config) {
    STEP; py::object train_df = ctx.global(id::pd).attr(id::read_excel)(train_file);
    STEP; py::object discard_columns = getitem(config, id::discard_columns);
    STEP; py::list selected_columns;
    STEP; py::object labels = steal(PyObject_GetIter(train_df.attr(id::columns).ptr()));
    for (;;) {
        STEP; py::object column = next_item(labels);
        if (!column) break;
        // The membership test comes first: a discarded label is never compared with outcome.
        STEP; if (contains(discard_columns, column)) continue;
        STEP; if (compare(column, outcome, Py_NE)) selected_columns.attr(id::append)(column);
    }
    return std::move(selected_columns);
}

// Returns a dict that holds only the fitted classifier, under the key corr_helper reads back;
// config must hold unfavorable_outcome, or the lookup fails before training.
py::object sk_model_building(Frame &ctx, py::handle train_file, py::handle test_file, py::handle outcome, py::handle selected_columns, py::handle config) {
    // Both workbooks are read so that an unreadable one fails the call before training.
    STEP; py::object train_df = ctx.global(id::pd).attr(id::read_excel)(train_file);
    STEP; py::object test_df = ctx.global(id::pd).attr(id::read_excel)(test_file);
    STEP; py::dict model_info;
    STEP; py::object unfavorable_outcome = getitem(config, id::unfavorable_outcome);
    STEP; py::object clf = ctx.global(id::sklearn_helper)(train_file, selected_columns, outcome, config);
    STEP; model_info[id::clf.h()] = clf;
    return std::move(model_info);
}

// Reads the training workbook itself, picks the classifier from config's sklearn_classifier, runs
// stratified cross-validation and then fits on all rows; the returned model is that last fit,
// since each fold's fit is overwritten.
py::object sklearn_helper(Frame &ctx, py::handle train_file, py::handle selected_columns, py::handle outcome, py::handle config) {
    STEP; py::object train_df = ctx.global(id::pd).attr(id::read_excel)(train_file);
    STEP; py::object X = getitem(train_df, selected_columns);
    STEP; py::object y = getitem(train_df, outcome);
    STEP; py::object choice = getitem(config, id::sklearn_classifier);
    // An unsupported choice leaves clf unset; the first fold's fit then fails on it.
    py::object clf;
    STEP; if (equals(choice, id::text_Logistic_Regression)) {
        STEP; clf = ctx.global(id::LogisticRegression)();
    } else {
        STEP; if (equals(choice, id::text_Gradient_Boosting)) {
            STEP; clf = ctx.global(id::GradientBoostingClassifier)();
        }
    }
    // Shuffled with a fixed random state, so the folds are the same on every call with the same
    // data.
    STEP; py::object skf = call_kw(ctx.global(id::StratifiedKFold), {}, kw::n_splits_shuffle_random_state,
                                  {num::n5, py::handle(Py_True), num::n42});
    // Cross-validation: the fold scores are computed and not kept.
    STEP; py::object folds = steal(PyObject_GetIter(skf.attr(id::split)(X, y).ptr()));
    for (;;) {
        STEP; py::object fold = next_item(folds);
        if (!fold) break;
        // Each fold yields train and test positions. They are read through iloc, so they select
        // rows by position whatever the frame's index.
        STEP; std::vector<py::object> positions = unpack(fold, 2);
        py::object &train_index = positions[0], &test_index = positions[1];
        STEP; py::object X_train = getitem(X.attr(id::iloc), train_index);
        STEP; py::object X_test = getitem(X.attr(id::iloc), test_index);
        STEP; py::object y_train = getitem(y.attr(id::iloc), train_index);
        STEP; py::object y_test = getitem(y.attr(id::iloc), test_index);
        // Raises UnboundLocalError, as the interpreter would, when the choice matched neither
        // text; the same check precedes the final fit.
        STEP; if (!clf) unbound_local("clf");
        clf.attr(id::fit)(X_train, y_train);
        STEP; py::object y_pred = clf.attr(id::predict)(X_test);
        STEP; py::object accuracy = ctx.global(id::accuracy_score)(y_test, y_pred);
        STEP; py::object kappa = ctx.global(id::cohen_kappa_score)(y_test, y_pred);
    }
    STEP; if (!clf) unbound_local("clf");
    clf.attr(id::fit)(X, y);
    return clf;
}

}  // namespace

// The locals list follows the parameters in the code object's co_varnames, and __LINE__ becomes
// that code object's first line.
FunctionDef def_sk_feature_selection = define_analysis<sk_feature_selection>("sk_feature_selection", {"train_file", "outcome", "config"}, __LINE__, {"train_df", "selected_columns", "column"});
FunctionDef def_sk_model_building = define_analysis<sk_model_building>("sk_model_building", {"train_file", "test_file", "outcome", "selected_columns", "config"}, __LINE__, {"train_df", "test_df", "model_info", "unfavorable_outcome"});
FunctionDef def_sklearn_helper = define_analysis<sklearn_helper>("sklearn_helper", {"train_file", "selected_columns", "outcome", "config"}, __LINE__, {"train_df", "X", "y", "clf", "skf", "train_index", "test_index", "X_train", "X_test", "y_train", "y_test", "y_pred", "accuracy", "kappa"});

}  // namespace tx
