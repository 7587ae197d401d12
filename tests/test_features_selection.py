"""Feature list (sk_feature_selection) and classifier training (sk_model_building,
sklearn_helper) on real workbooks with real scikit-learn classifiers."""
import traceback
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import StratifiedKFold

import tarvix_cf
from tarvix_cf import cfr_helper

from conftest import CANCER_FEATURES

UNBOUND_CLF = "local variable 'clf' referenced before assignment"


def last_entry(excinfo):
    """The innermost traceback entry of the package (library frames may follow it)."""
    names = [e.name for e in traceback.extract_tb(excinfo.value.__traceback__)]
    return [n for n in names if n.startswith("tarvix_cf.")][-1]


def small_train(n=30):
    """Two classes of n/2 rows each, two informative features and an id column."""
    rng = np.random.RandomState(3)
    target = np.array([0, 1] * (n // 2))
    return pd.DataFrame({
        "id": np.arange(n),
        "age": (30 + 10 * target + rng.randint(-8, 9, n)).astype(int),
        "income": 1000.0 * target + rng.normal(0, 400, n),
        "target": target,
    })


def config(choice="Logistic Regression", **extra):
    return {"unfavorable_outcome": 1, "sklearn_classifier": choice, **extra}


# ---------------------------------------------------------------------------------
# Feature list

@pytest.mark.parametrize(
    "discard, outcome, expected",
    [
        (["id"], "target", ["age", "income"]),
        (("id", "not a column"), "target", ["age", "income"]),  # unknown discard label
        ({"income"}, "no such column", ["id", "age", "target"]),  # outcome need not exist
        ([], "target", ["id", "age", "income"]),
        (["id", "age", "income"], "target", []),
        # A text is tested by substring: "id", "income" and "target" occur in it, "age" not.
        ("identity, income and target", "nothing", ["age"]),
    ],
)
def test_feature_list_rules(workbook, discard, outcome, expected):
    path = workbook(small_train())
    result = tarvix_cf.sk_feature_selection(path, outcome, {"discard_columns": discard})
    assert result == expected
    assert type(result) is list


class RecordingOutcome:
    """An outcome label that records every label it is compared with by `!=`."""

    def __init__(self, equal_to):
        self.equal_to, self.compared = equal_to, []

    def __eq__(self, other):
        return other == self.equal_to

    def __ne__(self, other):
        self.compared.append(other)
        return other != self.equal_to

    __hash__ = None


def test_membership_comes_before_the_outcome_comparison(workbook):
    path = workbook(small_train())
    outcome = RecordingOutcome("target")
    result = cfr_helper.sk_feature_selection(path, outcome, {"discard_columns": ["id", "target"]})
    # "id" and "target" were discarded by the membership test and never compared.
    assert outcome.compared == ["age", "income"]
    assert result == ["age", "income"]


def test_comparison_error_reaches_the_caller_after_the_first_kept_label(workbook):
    class Failing:
        def __ne__(self, other):
            raise ZeroDivisionError(f"compared with {other}")

    path = workbook(small_train())
    with pytest.raises(ZeroDivisionError, match="compared with age") as excinfo:
        cfr_helper.sk_feature_selection(path, Failing(), {"discard_columns": ["id"]})
    assert last_entry(excinfo) == "tarvix_cf.cfr_helper.sk_feature_selection"


def test_feature_list_failures_in_order(workbook, tmp_path):
    missing = str(tmp_path / "missing.xlsx")
    # The read comes first, then the configuration key, then the membership test.
    with pytest.raises(FileNotFoundError):
        cfr_helper.sk_feature_selection(missing, "target", {})
    path = workbook(small_train())
    with pytest.raises(KeyError, match="discard_columns"):
        cfr_helper.sk_feature_selection(path, "target", {})
    with pytest.raises(TypeError, match="argument of type 'int' is not"):
        cfr_helper.sk_feature_selection(path, "target", {"discard_columns": 5})


def test_text_discard_with_a_label_that_is_no_text(workbook):
    # A header cell holding a number comes back from the reader as an integer label.
    path = workbook(pd.DataFrame({"age": [1, 2], 7: [3, 4]}))
    assert pd.read_excel(path).columns.tolist() == ["age", 7]
    with pytest.raises(TypeError, match="requires string as left operand, not int"):
        cfr_helper.sk_feature_selection(path, "target", {"discard_columns": "target"})
    assert cfr_helper.sk_feature_selection(path, "age", {"discard_columns": []}) == [7]


# ---------------------------------------------------------------------------------
# Training: the result matches scikit-learn used directly

def rng_state():
    """Key and position of numpy's process-wide generator."""
    _, key, position, _, _ = np.random.get_state()
    return key.tolist(), position


def train_directly(clf, X, y):
    """The five fold fits and the final fit, as a user would write them."""
    splitter = StratifiedKFold(n_splits=5, shuffle=True, random_state=42)
    for train_index, test_index in splitter.split(X, y):
        clf.fit(X.iloc[train_index], y.iloc[train_index])
        clf.predict(X.iloc[test_index])
    return clf.fit(X, y)


@pytest.mark.parametrize(
    "choice, make", [("Logistic Regression", LogisticRegression), ("Gradient Boosting", GradientBoostingClassifier)]
)
def test_model_predicts_like_scikit_learn(cancer_workbooks, cancer_frames, choice, make):
    train_path, test_path = cancer_workbooks
    train, test = pd.read_excel(train_path), cancer_frames[1]
    np.random.seed(12345)
    model_info = tarvix_cf.sk_model_building(train_path, test_path, "target", CANCER_FEATURES, config(choice))
    state_after_package = rng_state()

    np.random.seed(12345)
    direct = train_directly(make(), train[CANCER_FEATURES], train["target"])
    state_after_direct = rng_state()

    assert list(model_info) == ["clf"]
    clf = model_info["clf"]
    assert type(clf) is make
    assert clf.get_params() == make().get_params()
    assert list(clf.feature_names_in_) == CANCER_FEATURES
    assert np.array_equal(clf.predict(test[CANCER_FEATURES]), direct.predict(test[CANCER_FEATURES]))
    assert np.array_equal(clf.predict_proba(test[CANCER_FEATURES]), direct.predict_proba(test[CANCER_FEATURES]))
    # The package's fits drew exactly what the six direct fits drew from numpy's generator.
    assert state_after_package == state_after_direct
    if make is GradientBoostingClassifier:
        # Gradient boosting draws from that generator: a single fit leaves it elsewhere,
        # so the equality above counts the five fold fits too.
        np.random.seed(12345)
        make().fit(train[CANCER_FEATURES], train["target"])
        assert rng_state() != state_after_package


def test_each_call_returns_a_new_dictionary_and_classifier(workbook):
    path = workbook(small_train())
    first = cfr_helper.sk_model_building(path, path, "target", ["age", "income"], config())
    second = cfr_helper.sk_model_building(path, path, "target", ["age", "income"], config())
    assert list(first) == list(second) == ["clf"]
    assert first is not second and first["clf"] is not second["clf"]


# ---------------------------------------------------------------------------------
# What the folds do, observed through the module namespace

class RecordingClassifier(LogisticRegression):
    calls = []

    def fit(self, X, y):
        RecordingClassifier.calls.append(("fit", list(X.index), list(y.index), list(X.columns)))
        return super().fit(X, y)

    def predict(self, X):
        RecordingClassifier.calls.append(("predict", list(X.index)))
        return super().predict(X)


def test_folds_fit_predict_and_score_in_order(workbook, monkeypatch):
    frame = small_train()
    path = workbook(frame)
    RecordingClassifier.calls = []
    scores = []
    monkeypatch.setattr(cfr_helper, "LogisticRegression", RecordingClassifier)
    monkeypatch.setattr(cfr_helper, "accuracy_score", lambda a, b: scores.append(("accuracy", list(a.index), len(b))))
    monkeypatch.setattr(cfr_helper, "cohen_kappa_score", lambda a, b: scores.append(("kappa", list(a.index), len(b))))

    clf = cfr_helper.sklearn_helper(path, ["income", "age"], "target", config())

    folds = list(StratifiedKFold(n_splits=5, shuffle=True, random_state=42).split(frame[["income", "age"]], frame["target"]))
    calls = RecordingClassifier.calls
    assert len(calls) == 11  # five fits and predictions, then the fit on all rows
    for i, (train_index, test_index) in enumerate(folds):
        assert calls[2 * i] == ("fit", list(train_index), list(train_index), ["income", "age"])
        assert calls[2 * i + 1] == ("predict", list(test_index))
        # The held-out labels (a series) come first, the prediction (an array) second.
        assert scores[2 * i] == ("accuracy", list(test_index), len(test_index))
        assert scores[2 * i + 1] == ("kappa", list(test_index), len(test_index))
    assert calls[-1] == ("fit", list(range(30)), list(range(30)), ["income", "age"])
    assert isinstance(clf, RecordingClassifier)


def test_rows_are_selected_by_position(workbook, monkeypatch):
    """The folds select rows by position, so a frame whose row labels are not 0..n-1
    trains all the same and gives the same model."""
    frame = small_train()
    path = workbook(frame)
    real_pd = cfr_helper.pd

    def read_excel(path):
        df = real_pd.read_excel(path)
        df.index = [f"row {i}" for i in range(len(df) - 1, -1, -1)]
        return df

    monkeypatch.setattr(cfr_helper, "pd", types.SimpleNamespace(read_excel=read_excel))
    clf = cfr_helper.sklearn_helper(path, ["age", "income"], "target", config())
    # The workbook's values, as read back, are the training data.
    frame = real_pd.read_excel(path)
    direct = train_directly(LogisticRegression(), frame[["age", "income"]], frame["target"])
    assert np.array_equal(clf.coef_, direct.coef_)
    assert np.array_equal(clf.intercept_, direct.intercept_)


def test_rebinding_sklearn_helper_changes_what_model_building_calls(workbook, monkeypatch):
    path_train = workbook(small_train())
    path_test = workbook(small_train(10))
    received = []
    sentinel = object()

    def replacement(*args, **kwargs):
        received.append((args, kwargs))
        return sentinel

    monkeypatch.setattr(cfr_helper, "sklearn_helper", replacement)
    cfg = config("anything at all")
    columns = ["age"]
    model_info = tarvix_cf.sk_model_building(path_train, path_test, "target", columns, cfg)
    assert model_info == {"clf": sentinel}
    # The training workbook's path (not a frame), and selected_columns before outcome.
    assert received == [((path_train, columns, "target", cfg), {})]
    assert received[0][0][1] is columns and received[0][0][3] is cfg


def test_model_building_failures_come_before_training(workbook, tmp_path, monkeypatch):
    trained = []
    monkeypatch.setattr(cfr_helper, "sklearn_helper", lambda *a: trained.append(a))
    good = workbook(small_train())
    missing_train, missing_test = str(tmp_path / "no_train.xlsx"), str(tmp_path / "no_test.xlsx")
    cases = [
        # (train, test, config, error, text): the training read first, the test read
        # second, the unused unfavorable_outcome third.
        (missing_train, missing_test, {}, FileNotFoundError, "no_train"),
        (good, missing_test, {}, FileNotFoundError, "no_test"),
        (good, good, {"sklearn_classifier": "Logistic Regression"}, KeyError, "unfavorable_outcome"),
    ]
    for train, test, cfg, error, text in cases:
        with pytest.raises(error, match=text) as excinfo:
            cfr_helper.sk_model_building(train, test, "target", ["age"], cfg)
        assert last_entry(excinfo) == "tarvix_cf.cfr_helper.sk_model_building"
    assert trained == []


def test_training_failures_in_order(workbook):
    path = workbook(small_train())
    # A missing selected column, then a missing outcome column, then the missing key.
    with pytest.raises(KeyError, match="nope"):
        cfr_helper.sklearn_helper(path, ["age", "nope"], "missing outcome", {})
    with pytest.raises(KeyError, match="missing outcome"):
        cfr_helper.sklearn_helper(path, ["age"], "missing outcome", {})
    with pytest.raises(KeyError, match="sklearn_classifier"):
        cfr_helper.sklearn_helper(path, ["age"], "target", {})
    # The splitter refuses when no class has five rows, and before any fit.
    tiny = workbook(small_train(8))
    with pytest.raises(ValueError, match="n_splits=5 cannot be greater than the number of members"):
        cfr_helper.sklearn_helper(tiny, ["age"], "target", config("not a classifier"))


class RecordingSplitter(StratifiedKFold):
    yielded = 0

    def split(self, X, y=None, groups=None):
        for fold in super().split(X, y, groups):
            RecordingSplitter.yielded += 1
            yield fold


@pytest.mark.parametrize(
    "choice", ["logistic regression", "Logistic Regression ", "Gradient boosting", "GradientBoosting", None, 1]
)
def test_unsupported_classifier_fails_at_the_first_fold_fit(workbook, monkeypatch, choice):
    path = workbook(small_train())
    RecordingSplitter.yielded = 0
    monkeypatch.setattr(cfr_helper, "StratifiedKFold", RecordingSplitter)
    with pytest.raises(UnboundLocalError) as excinfo:
        tarvix_cf.sk_model_building(path, path, "target", ["age", "income"], config(choice))
    assert str(excinfo.value) == UNBOUND_CLF
    assert last_entry(excinfo) == "tarvix_cf.cfr_helper.sklearn_helper"
    assert RecordingSplitter.yielded == 1  # the splitter existed and gave its first fold


def test_unsupported_classifier_after_the_first_fold_rows_are_selected(workbook, monkeypatch):
    """The first fold's rows are selected (X before y) before clf is needed."""
    path = workbook(small_train())
    selected = []
    real_pd = cfr_helper.pd

    class Recorder:
        def __init__(self, obj, name):
            self.obj, self.name = obj, name

        @property
        def iloc(self):
            selected.append(self.name)
            return self.obj.iloc

    def read_excel(path):
        df = real_pd.read_excel(path)

        class Frame:
            def __getitem__(self, key):
                return Recorder(df[key], "X" if isinstance(key, list) else "y")

        return Frame()

    monkeypatch.setattr(cfr_helper, "pd", types.SimpleNamespace(read_excel=read_excel))
    monkeypatch.setattr(cfr_helper, "StratifiedKFold", _UnwrappingSplitter)
    with pytest.raises(UnboundLocalError, match="'clf'"):
        cfr_helper.sklearn_helper(path, ["age"], "target", config("SVM"))
    assert selected == ["X", "X", "y", "y"]


class _UnwrappingSplitter:
    """StratifiedKFold for Recorder objects; takes its settings as keywords only."""

    def __init__(self, **keywords):
        assert keywords == {"n_splits": 5, "shuffle": True, "random_state": 42}
        self.inner = StratifiedKFold(**keywords)

    def split(self, X, y):
        return self.inner.split(X.obj, y.obj)


def test_splitter_error_comes_before_the_unbound_classifier(workbook):
    frame = small_train()
    frame["target"] = np.linspace(0.0, 1.0, len(frame))  # a continuous target
    path = workbook(frame)
    with pytest.raises(ValueError, match="continuous"):
        cfr_helper.sklearn_helper(path, ["age"], "target", config("none of the two"))


def test_a_fold_with_one_class_fails_the_fit(workbook):
    # Five rows of one class and a single row of the other: every fold's training rows
    # that miss the lone row hold one class.
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "target": [0, 0, 0, 0, 0, 1]})
    path = workbook(frame)
    with pytest.raises(ValueError, match="class"):
        cfr_helper.sklearn_helper(path, ["x"], "target", config())
