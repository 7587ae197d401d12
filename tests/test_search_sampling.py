"""Seeded random points inside the sampling intervals and their labels."""
import random
import traceback

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from tarvix_cf import cfr_helper
from seeded_draws import randint as categorical_randint

VICINITY = {
    "age": {"feature_type": "categorical", "lower_bound": 20, "upper_bound": 70,
            "lower_vicinity": 30, "upper_vicinity": 40},
    "income": {"feature_type": "continuous", "lower_bound": 1.0, "upper_bound": 9.0,
               "lower_vicinity": 2.5, "upper_vicinity": 4.0},
    "score": {"feature_type": "continuous", "lower_bound": -1.0, "upper_bound": 1.0,
              "lower_vicinity": -0.25, "upper_vicinity": 0.75},
}
COLUMNS = list(VICINITY)


def reference(vicinity_dict, N, columns):
    """The draws the sampling makes: reseed, then column by column."""
    random.seed(30)
    data = {}
    for name, record in vicinity_dict.items():
        low, high = record["lower_vicinity"], record["upper_vicinity"]
        if record["feature_type"] == "categorical":
            data[name] = [categorical_randint(low, high) for _ in range(N)]
        else:
            data[name] = [random.uniform(low, high) for _ in range(N)]
    return data, random.getstate()


@pytest.mark.parametrize("N", [1, 7, 150, np.int64(40)])
def test_sample_and_generator_state_match_the_column_by_column_draws(N):
    random.seed(1)
    df = cfr_helper.random_generation_helper(VICINITY, N, COLUMNS)
    state = random.getstate()
    data, expected_state = reference(VICINITY, int(N), COLUMNS)
    assert state == expected_state
    assert list(df.columns) == COLUMNS
    assert list(df.index) == list(range(int(N)))
    for name in COLUMNS:
        assert df[name].tolist() == data[name]
    assert df["age"].dtype == np.int64 and df["income"].dtype == np.float64
    assert df["age"].between(30, 40).all() and df["income"].between(2.5, 4.0).all()


def test_two_calls_are_equal_and_leave_the_same_state():
    first = cfr_helper.random_generation_helper(VICINITY, 25, COLUMNS)
    state = random.getstate()
    random.random()
    second = cfr_helper.random_generation_helper(VICINITY, 25, COLUMNS)
    pd.testing.assert_frame_equal(first, second)
    assert random.getstate() == state


def test_first_feature_is_a_prefix_the_others_are_not():
    small = cfr_helper.random_generation_helper(VICINITY, 100, COLUMNS)
    large = cfr_helper.random_generation_helper(VICINITY, 150, COLUMNS)
    assert large["age"].tolist()[:100] == small["age"].tolist()
    assert large["income"].tolist()[:100] != small["income"].tolist()


def test_frame_columns_follow_selected_columns_and_extra_records():
    vicinity = {"b": VICINITY["income"], "x": VICINITY["score"]}
    df = cfr_helper.random_generation_helper(vicinity, 3, ["a", "b"])
    # a selected column without a record keeps missing values; a record that is not
    # selected becomes a further column
    assert list(df.columns) == ["a", "b", "x"]
    assert df["a"].isna().all()
    assert df["b"].notna().all() and df["x"].notna().all()


def test_constant_categorical_interval_and_reversed_continuous_interval():
    vicinity = {
        "k": {"feature_type": "categorical", "lower_vicinity": 4, "upper_vicinity": 4},
        "r": {"feature_type": "continuous", "lower_vicinity": 5.0, "upper_vicinity": 1.0},
    }
    df = cfr_helper.random_generation_helper(vicinity, 20, ["k", "r"])
    assert df["k"].tolist() == [4] * 20
    assert df["r"].between(1.0, 5.0).all()


def test_zero_rows():
    df = cfr_helper.random_generation_helper(VICINITY, 0, COLUMNS)
    assert list(df.columns) == COLUMNS and len(df) == 0
    clf = LogisticRegression().fit(np.array([[30, 3.0, 0.0], [40, 4.0, 0.5]]), [0, 1])
    with pytest.raises(ValueError):
        cfr_helper.sklearn_pred_helper({"clf": clf}, df, "y")


def _state_after_seed(draws=()):
    random.seed(30)
    for low, high, kind in draws:
        (random.randint if kind == "categorical" else random.uniform)(low, high)
    return random.getstate()


@pytest.mark.parametrize(
    "vicinity, N, error, consumed",
    [
        (None, 3, AttributeError, ()),
        # the first column is filled (its draws consumed) before the missing key fails
        ({"age": VICINITY["age"], "income": {"feature_type": "continuous", "lower_vicinity": 1.0}},
         3, KeyError, [(30, 40, "categorical")] * 3),
        (VICINITY, 100.0, TypeError, ()),
        ({"age": VICINITY["age"], "k": {"feature_type": "categorical", "lower_vicinity": 2.5, "upper_vicinity": 4}},
         2, (TypeError, ValueError), [(30, 40, "categorical")] * 2),
        ({"k": {"feature_type": "categorical", "lower_vicinity": 1.5, "upper_vicinity": 3}}, 2, (TypeError, ValueError), ()),
    ],
)
def test_failures_come_after_the_reseed_and_the_earlier_columns(vicinity, N, error, consumed):
    random.seed(99)
    with pytest.raises(error) as info:
        cfr_helper.random_generation_helper(vicinity, N, COLUMNS)
    assert random.getstate() == _state_after_seed(consumed)
    entries = [frame.name for frame in traceback.extract_tb(info.tb)]
    assert "tarvix_cf.cfr_helper.random_generation_helper" in entries
    if vicinity is None:
        assert str(info.value) == "'NoneType' object has no attribute 'keys'"


def test_random_is_looked_up_in_the_module(monkeypatch):
    calls = []

    class Recorder:
        def seed(self, value):
            calls.append(("seed", value))

        def randint(self, low, high):
            calls.append(("randint", low, high))
            return low

        def uniform(self, low, high):
            calls.append(("uniform", low, high))
            return high

    monkeypatch.setattr(cfr_helper, "random", Recorder())
    vicinity = {"age": VICINITY["age"], "income": VICINITY["income"]}
    df = cfr_helper.random_generation_helper(vicinity, 2, ["age", "income"])
    assert calls == [("seed", 30), ("randint", 30, 40), ("randint", 30, 40),
                     ("uniform", 2.5, 4.0), ("uniform", 2.5, 4.0)]
    assert df.values.tolist() == [[30, 4.0], [30, 4.0]]


# ---------------------------------------------------------------------------------
# Labelling


@pytest.fixture(scope="module")
def named_model():
    rng = np.random.default_rng(0)
    X = pd.DataFrame({"age": rng.integers(20, 70, 200), "income": rng.uniform(1, 9, 200),
                      "score": rng.uniform(-1, 1, 200)})
    y = (X["income"] + X["score"] * 3 > 5).astype(int)
    return LogisticRegression().fit(X, y), X


def test_labelled_frame(named_model):
    clf, _ = named_model
    df = cfr_helper.random_generation_helper(VICINITY, 30, COLUMNS)
    before = df.copy()
    labelled = cfr_helper.sklearn_pred_helper({"clf": clf}, df, "approved")
    pd.testing.assert_frame_equal(df, before)
    assert list(labelled.columns) == COLUMNS + [
        "Predicted approved", "Predicted Probability 0", "Predicted Probability 1"]
    # plain values in the frame's column order, as the classifier's own answers
    X = df.values
    assert labelled["Predicted approved"].tolist() == clf.predict(X).tolist()
    assert np.array_equal(labelled["Predicted Probability 1"].to_numpy(), clf.predict_proba(X)[:, 1])
    total = labelled["Predicted Probability 0"] + labelled["Predicted Probability 1"]
    assert np.allclose(total, 1.0)


def test_column_names_take_the_text_of_the_values():
    X = np.array([[0.0], [1.0], [2.0], [3.0]])
    clf = LogisticRegression().fit(X, np.array([0.0, 0.0, 1.0, 1.0]))
    labelled = cfr_helper.sklearn_pred_helper({"clf": clf}, pd.DataFrame({"x": [0.5, 2.5]}), 7)
    assert list(labelled.columns) == ["x", "Predicted 7", "Predicted Probability 0.0",
                                      "Predicted Probability 1.0"]


def test_three_classes():
    X = np.array([[0.0], [1.0], [2.0], [3.0], [4.0], [5.0]])
    clf = LogisticRegression().fit(X, ["a", "a", "b", "b", "c", "c"])
    labelled = cfr_helper.sklearn_pred_helper({"clf": clf}, pd.DataFrame({"x": [0.1, 4.9]}), "y")
    probabilities = clf.predict_proba(np.array([[0.1], [4.9]]))
    for i, name in enumerate(["a", "b", "c"]):
        assert labelled[f"Predicted Probability {name}"].tolist() == probabilities[:, i].tolist()


def test_missing_clf():
    with pytest.raises(KeyError):
        cfr_helper.sklearn_pred_helper({}, pd.DataFrame({"x": [1.0]}), "y")
