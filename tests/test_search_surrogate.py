"""The polynomial surrogate, its error and the sample size."""
import random
import traceback

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.metrics import mean_squared_error
from sklearn.preprocessing import PolynomialFeatures

from tarvix_cf import cfr_helper
from seeded_draws import draw_for

from conftest import CANCER_FEATURES

TARGET = "Predicted Probability 1"


@pytest.mark.parametrize(
    "args, expected",
    [
        ((2, 4), 75),
        ((2, 4, 1005), 1005 * 15),
        ((3, 2), 35),
        ((2, 1), 15),
        ((1, 3), 35),
        ((0, 3), 10),
        ((3, 0), 5),
        ((2, 5, np.int64(2005)), 2005 * 21),
    ],
)
def test_get_N(args, expected):
    result = cfr_helper.get_N(*args)
    assert result == expected
    if len(args) == 3 and isinstance(args[2], np.int64):
        assert isinstance(result, np.integer)


@pytest.mark.parametrize("M, error", [(-1, ValueError), (1.5, TypeError)])
def test_get_N_rejects_what_comb_rejects(M, error):
    with pytest.raises(error) as info:
        cfr_helper.get_N(M, 3)
    assert traceback.extract_tb(info.tb)[-1].name == "tarvix_cf.cfr_helper.get_N"


def test_calculate_mse_is_the_root_of_the_mean_squared_error():
    a, b = [0.1, 0.4, 0.9], [0.2, 0.2, 0.5]
    assert cfr_helper.calculate_mse(a, b) == np.sqrt(mean_squared_error(a, b))


def test_polynomial_model_helper_fits_on_the_selected_columns():
    rng = np.random.default_rng(3)
    df = pd.DataFrame({"b": rng.uniform(0, 1, 40), "a": rng.uniform(0, 1, 40), "z": rng.uniform(0, 1, 40)})
    df["t"] = 0.5 + df["a"] * df["b"] - 0.25 * df["b"] ** 2
    before = df.copy()
    poly, model, predictions = cfr_helper.polynomial_model_helper(df, ["a", "b"], "t", 2)
    pd.testing.assert_frame_equal(df, before)
    assert isinstance(poly, PolynomialFeatures) and poly.degree == 2
    assert list(poly.feature_names_in_) == ["a", "b"]
    assert isinstance(model, LinearRegression)
    assert isinstance(predictions, list) and len(predictions) == 40
    reference = LinearRegression().fit(PolynomialFeatures(degree=2).fit_transform(df[["a", "b"]]), df["t"])
    assert np.array_equal(model.coef_, reference.coef_) and model.intercept_ == reference.intercept_
    assert np.allclose(predictions, df["t"])


def test_polynomial_model_helper_rejects_a_bad_degree():
    df = pd.DataFrame({"a": [0.0, 1.0, 2.0], "t": [0.0, 1.0, 0.0]})
    with pytest.raises((ValueError, TypeError)) as info:
        cfr_helper.polynomial_model_helper(df, ["a"], "t", -1)
    assert "tarvix_cf.cfr_helper.polynomial_model_helper" in [f.name for f in traceback.extract_tb(info.tb)]


@pytest.fixture(scope="module")
def cancer_vicinity(cancer_frames):
    """The vicinity records of test record 0 of the cancer data, built with the
    module's own helpers."""
    train, test = cancer_frames
    record = test.loc[0]
    vicinity = {}
    for name in CANCER_FEATURES:
        lb, ub = cfr_helper.quantile_helper(train, name, 0.05, 0.95)
        low, high, kind = cfr_helper.vicinity_helper(train, name, record[name], lb, ub, 20)
        vicinity[name] = {"feature_type": kind, "lower_bound": lb, "upper_bound": ub,
                          "lower_vicinity": low, "upper_vicinity": high}
    return vicinity


def hand_sample(vicinity, N):
    random.seed(30)
    data = {}
    for name, record in vicinity.items():
        draw = draw_for(record["feature_type"])
        data[name] = [draw(record["lower_vicinity"], record["upper_vicinity"]) for _ in range(N)]
    return pd.DataFrame(data)


def test_surrogate_equals_a_hand_fit_on_the_same_seeded_sample(cancer_model, cancer_frames, cancer_vicinity):
    train, _ = cancer_frames
    clf = cancer_model["clf"]
    train_rmse, test_rmse, poly_feats, poly_model = cfr_helper.calculate_N_helper(
        train, cancer_model, CANCER_FEATURES, cancer_vicinity, 300, 2, "target", TARGET, {"N": 300})

    sample = hand_sample(cancer_vicinity, 300)
    target = clf.predict_proba(sample.values)[:, 1]
    features = PolynomialFeatures(degree=2)
    regression = LinearRegression().fit(features.fit_transform(sample), target)
    assert np.array_equal(poly_model.coef_, regression.coef_)
    assert poly_model.intercept_ == regression.intercept_
    assert train_rmse == np.sqrt(mean_squared_error(regression.predict(features.transform(sample)), target))

    check = hand_sample(cancer_vicinity, 100)
    check_target = clf.predict_proba(check.values)[:, 1]
    assert test_rmse == np.sqrt(mean_squared_error(regression.predict(features.transform(check)), check_target))
    assert test_rmse != train_rmse
    assert isinstance(train_rmse, np.floating) and isinstance(test_rmse, np.floating)
    # the generator is left after the check sample's draws
    expected = (hand_sample(cancer_vicinity, 100), random.getstate())[1]
    cfr_helper.calculate_N_helper(None, cancer_model, CANCER_FEATURES, cancer_vicinity, 120, 2, "target", TARGET, None)
    assert random.getstate() == expected


def test_with_100_points_both_errors_are_equal(cancer_model, cancer_vicinity):
    train_rmse, test_rmse, _, _ = cfr_helper.calculate_N_helper(
        None, cancer_model, CANCER_FEATURES, cancer_vicinity, 100, 2, "target", TARGET, None)
    assert train_rmse == test_rmse


def test_unused_arguments_do_not_change_the_result(cancer_model, cancer_frames, cancer_vicinity):
    train, _ = cancer_frames
    a = cfr_helper.calculate_N_helper(train, cancer_model, CANCER_FEATURES, cancer_vicinity, 150, 2,
                                      "target", TARGET, {"M": 2}, display_plot=True)
    b = cfr_helper.calculate_N_helper(None, cancer_model, CANCER_FEATURES, cancer_vicinity, 150, 2,
                                      "target", TARGET, None)
    assert a[:2] == b[:2]
    assert np.array_equal(a[3].coef_, b[3].coef_) and a[3].intercept_ == b[3].intercept_


def test_unknown_target_column_fails_after_sampling_and_labelling(cancer_model, cancer_vicinity, monkeypatch):
    calls = []
    real = cfr_helper.sklearn_pred_helper
    monkeypatch.setattr(cfr_helper, "sklearn_pred_helper", lambda *a: calls.append(a) or real(*a))
    with pytest.raises(KeyError) as info:
        cfr_helper.calculate_N_helper(None, cancer_model, CANCER_FEATURES, cancer_vicinity, 50, 2,
                                      "target", "Predicted Probability 1.0", None)
    assert len(calls) == 1
    assert traceback.extract_tb(info.tb)[1].name == "tarvix_cf.cfr_helper.calculate_N_helper"


@pytest.mark.parametrize("result", [(1, 2), (1, 2, 3, 4)])
def test_replaced_model_helper_with_wrong_length(cancer_model, cancer_vicinity, monkeypatch, result):
    monkeypatch.setattr(cfr_helper, "polynomial_model_helper", lambda *a: result)
    with pytest.raises(ValueError, match="unpack"):
        cfr_helper.calculate_N_helper(None, cancer_model, CANCER_FEATURES, cancer_vicinity, 50, 2,
                                      "target", TARGET, None)


def test_steps_call_the_module_functions_in_order(cancer_model, cancer_vicinity, monkeypatch):
    calls = []
    for name in ["random_generation_helper", "sklearn_pred_helper", "polynomial_model_helper", "calculate_mse"]:
        real = getattr(cfr_helper, name)
        monkeypatch.setattr(cfr_helper, name, lambda *a, _n=name, _r=real: calls.append(_n) or _r(*a))
    cfr_helper.calculate_N_helper(None, cancer_model, CANCER_FEATURES, cancer_vicinity, 50, 2, "target", TARGET, None)
    assert calls == ["random_generation_helper", "sklearn_pred_helper", "polynomial_model_helper",
                     "calculate_mse", "random_generation_helper", "sklearn_pred_helper", "calculate_mse"]
