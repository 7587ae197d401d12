// Feature list and classifier training.
#include "cfr_helper.h"

namespace tx {

namespace {

const Str k_pd{"pd"};
const Str k_read_excel{"read_excel"};
const Str k_columns{"columns"};
const Str k_append{"append"};
const Str k_discard_columns{"discard_columns"};
const Str k_unfavorable_outcome{"unfavorable_outcome"};
const Str k_sklearn_classifier{"sklearn_classifier"};
const Str k_sklearn_helper{"sklearn_helper"};
const Str k_clf{"clf"};
const Str k_logistic_regression_choice{"Logistic Regression"};
const Str k_gradient_boosting_choice{"Gradient Boosting"};
const Str k_LogisticRegression{"LogisticRegression"};
const Str k_GradientBoostingClassifier{"GradientBoostingClassifier"};
const Str k_StratifiedKFold{"StratifiedKFold"};
const Str k_accuracy_score{"accuracy_score"};
const Str k_cohen_kappa_score{"cohen_kappa_score"};
const Str k_split{"split"};
const Str k_iloc{"iloc"};
const Str k_fit{"fit"};
const Str k_predict{"predict"};
const Constant k_five{[] { return py::int_(5); }};
const Constant k_forty_two{[] { return py::int_(42); }};
const KwNames kw_splitter{"n_splits", "shuffle", "random_state"};

/// `container[key]`.
py::object item(py::handle container, py::handle key) {
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

/// The next item of `iterator`, or an empty object when it is exhausted.
py::object next_item(py::handle iterator) {
    PyObject *value = PyIter_Next(iterator.ptr());
    if (!value && PyErr_Occurred()) raise_pending();
    return value ? steal(value) : py::object();
}

/// `a != b`, then its truth.
bool differs(py::handle a, py::handle b) {
    return truth(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

py::object sk_feature_selection(Frame &ctx, py::handle train_file, py::handle outcome, py::handle config) {
    STEP py::object train_df = ctx.global(k_pd).attr(k_read_excel)(train_file);
    STEP py::object discard_columns = item(config, k_discard_columns);
    STEP py::list selected_columns;
    STEP py::object labels = steal(PyObject_GetIter(train_df.attr(k_columns).ptr()));
    for (;;) {
        STEP py::object column = next_item(labels);
        if (!column) break;
        // The membership test comes first: a discarded label is never compared with outcome.
        STEP if (contains(discard_columns, column)) continue;
        STEP if (differs(column, outcome)) selected_columns.attr(k_append)(column);
    }
    return std::move(selected_columns);
}

py::object sk_model_building(Frame &ctx, py::handle train_file, py::handle test_file, py::handle outcome, py::handle selected_columns, py::handle config) {
    // Both workbooks are read so that an unreadable one fails the call before training.
    STEP py::object train_df = ctx.global(k_pd).attr(k_read_excel)(train_file);
    STEP py::object test_df = ctx.global(k_pd).attr(k_read_excel)(test_file);
    STEP py::dict model_info;
    STEP py::object unfavorable_outcome = item(config, k_unfavorable_outcome);
    STEP py::object clf = ctx.global(k_sklearn_helper)(train_file, selected_columns, outcome, config);
    STEP model_info[k_clf.h()] = clf;
    return std::move(model_info);
}

py::object sklearn_helper(Frame &ctx, py::handle train_file, py::handle selected_columns, py::handle outcome, py::handle config) {
    STEP py::object train_df = ctx.global(k_pd).attr(k_read_excel)(train_file);
    STEP py::object X = item(train_df, selected_columns);
    STEP py::object y = item(train_df, outcome);
    STEP py::object choice = item(config, k_sklearn_classifier);
    // An unsupported choice leaves clf unset; the first fold's fit then fails on it.
    py::object clf;
    STEP if (equals(choice, k_logistic_regression_choice)) {
        STEP clf = ctx.global(k_LogisticRegression)();
    } else {
        STEP if (equals(choice, k_gradient_boosting_choice)) {
            STEP clf = ctx.global(k_GradientBoostingClassifier)();
        }
    }
    STEP py::object skf = call_kw(ctx.global(k_StratifiedKFold), {}, kw_splitter,
                                  {k_five, py::handle(Py_True), k_forty_two});
    // Cross-validation: the fold scores are computed and not kept.
    STEP py::object folds = steal(PyObject_GetIter(skf.attr(k_split)(X, y).ptr()));
    for (;;) {
        STEP py::object fold = next_item(folds);
        if (!fold) break;
        STEP std::vector<py::object> positions = unpack(fold, 2);
        py::object &train_index = positions[0], &test_index = positions[1];
        STEP py::object X_train = item(X.attr(k_iloc), train_index);
        STEP py::object X_test = item(X.attr(k_iloc), test_index);
        STEP py::object y_train = item(y.attr(k_iloc), train_index);
        STEP py::object y_test = item(y.attr(k_iloc), test_index);
        STEP if (!clf) unbound_local("clf");
        clf.attr(k_fit)(X_train, y_train);
        STEP py::object y_pred = clf.attr(k_predict)(X_test);
        STEP py::object accuracy = ctx.global(k_accuracy_score)(y_test, y_pred);
        STEP py::object kappa = ctx.global(k_cohen_kappa_score)(y_test, y_pred);
    }
    STEP if (!clf) unbound_local("clf");
    clf.attr(k_fit)(X, y);
    return clf;
}

}  // namespace

FunctionDef def_sk_feature_selection = define_analysis<sk_feature_selection>("sk_feature_selection", {"train_file", "outcome", "config"}, __LINE__, {"train_df", "selected_columns", "column"});
FunctionDef def_sk_model_building = define_analysis<sk_model_building>("sk_model_building", {"train_file", "test_file", "outcome", "selected_columns", "config"}, __LINE__, {"train_df", "test_df", "model_info", "unfavorable_outcome"});
FunctionDef def_sklearn_helper = define_analysis<sklearn_helper>("sklearn_helper", {"train_file", "selected_columns", "outcome", "config"}, __LINE__, {"train_df", "X", "y", "clf", "skf", "train_index", "test_index", "X_train", "X_test", "y_train", "y_test", "y_pred", "accuracy", "kappa"});

}  // namespace tx
