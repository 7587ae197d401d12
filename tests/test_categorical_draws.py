"""Categorical draws between ends that randint alone refuses: a float end holding a whole
number (a categorical feature held at its test value, taken from a row that also holds
floats) and reversed ends (a test value beyond the training quantiles)."""
import random
import types

import numpy as np
import pandas as pd
import pytest
from scipy.optimize import OptimizeResult
from sklearn.linear_model import LogisticRegression

import tarvix_cf
from tarvix_cf import cfr_helper
from seeded_draws import categorical_ends
from test_search_entry import base_config, hand_run, same_records

K = 40


def sampled(low, high):
    """The sampling's column for one categorical feature with these ends."""
    record = {"feature_type": "categorical", "lower_bound": 0, "upper_bound": 10,
              "lower_vicinity": low, "upper_vicinity": high}
    return cfr_helper.random_generation_helper({"x": record}, K, ["x"])["x"].tolist()


def started(low, high):
    """The random starts of one categorical feature whose box has these ends (the start
    runs all fail, so the search stops right after the draws)."""
    calls = []

    def failing_minimize(fun, x0, **kwargs):
        calls.append(list(x0))
        return OptimizeResult(success=False, x=np.asarray(x0, dtype=float), fun=0.0)

    vicinity_dict = {"x": {"feature_type": "categorical"}}
    optimizer_vicinity = {"x": {"initialize": low, "lower_bound_value": low, "upper_bound_value": high}}
    surrogate = types.SimpleNamespace(coef_=np.zeros(2), intercept_=0.0)
    config = {"M": 1, "best_among_local_optimums": True, "no_of_random_initial_seed": K}
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(cfr_helper, "minimize", failing_minimize)
        with pytest.raises(RuntimeError, match="no start of the minimisation succeeded"):
            cfr_helper.initialize_helper(vicinity_dict, ["x"], optimizer_vicinity, surrogate, config)
    return [x for x, in calls[1:]]


DRAWS = {"sampling": sampled, "random starts": started}


def seeded_randint(low, high):
    random.seed(30)
    return [random.randint(low, high) for _ in range(K)]


@pytest.mark.parametrize("where", list(DRAWS))
@pytest.mark.parametrize("low, high, expected", [
    (np.float64(4.0), np.float64(4.0), [4] * K),
    (4.0, 4.0, [4] * K),
    (np.float32(2.0), np.float64(5.0), seeded_randint(2, 5)),
    (1, 0, seeded_randint(0, 1)),
    (np.float64(1.0), 0, seeded_randint(0, 1)),
    (np.int64(7), np.int64(3), seeded_randint(3, 7)),
    (2, 5, seeded_randint(2, 5)),
], ids=["float64-equal", "float-equal", "float32-float64", "reversed", "reversed-float", "reversed-int64", "in-order"])
def test_ends_are_drawn_between_as_whole_numbers(where, low, high, expected):
    random.seed(1)
    drawn = DRAWS[where](low, high)
    after = random.getstate()
    assert drawn == expected
    if where == "sampling":
        assert all(type(v) is int for v in drawn)
    seeded_randint(*categorical_ends(low, high))
    assert after == random.getstate()


@pytest.mark.parametrize("where", list(DRAWS))
@pytest.mark.parametrize("low, high", [(2.5, 4), (1, np.float64(3.5)), (float("nan"), 3), ("a", 3)])
def test_ends_that_are_not_whole_numbers_keep_the_interpreters_error(where, low, high):
    with pytest.raises(Exception) as expected:
        random.randint(low, high)
    with pytest.raises(expected.type) as got:
        DRAWS[where](low, high)
    assert str(got.value) == str(expected.value)


# ---------------------------------------------------------------------------------
# Whole searches on small workbooks

FEATURES = ["sex", "age", "score"]


def people(n, seed, flag_share):
    """An integer 0/1 column "sex", a wide integer column and a real-valued one; "sex" is
    set in about flag_share of the rows and pushes towards the unfavourable outcome."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "sex": (rng.uniform(size=n) < flag_share).astype(int),
        "age": rng.integers(20, 70, n),
        "score": rng.normal(5.0, 2.0, n).round(3),
    })
    logit = 3.0 * df["sex"] + 0.05 * (df["age"] - 45) - 0.4 * (df["score"] - 5)
    df["outcome"] = (rng.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(int)
    return df


@pytest.fixture
def common_flag(workbook):
    train, test = people(160, 3, 0.5), people(10, 4, 0.5)
    clf = LogisticRegression().fit(train[FEATURES], train["outcome"])
    return workbook(train), workbook(test), {"clf": clf}, test


@pytest.fixture
def rare_flag(workbook):
    train = people(200, 5, 0.0)
    train.loc[train.index[::25], "sex"] = 1  # 8 of 200: both quantiles are 0
    test = people(12, 6, 0.0)
    test.loc[[2, 7], "sex"] = 1
    clf = LogisticRegression().fit(train[FEATURES], train["outcome"])
    return workbook(train), workbook(test), {"clf": clf}, test


@pytest.mark.parametrize("idx", [0, 3, 6])
def test_invariant_integer_feature_with_random_starts(common_flag, idx):
    train_file, test_file, model_info, test = common_flag
    cfg = base_config(invariant_features=["sex"], best_among_local_optimums=True, no_of_random_initial_seed=4)
    a_datapoint = pd.read_excel(test_file).loc[idx]
    assert isinstance(a_datapoint["sex"], np.float64)  # the row also holds floats
    expected = hand_run(train_file, test_file, "outcome", cfg, FEATURES, model_info["clf"], idx)

    result = tarvix_cf.tq_cf_inference(train_file, test_file, "outcome", cfg, FEATURES, model_info, idx)

    assert list(result["summary"].values()) == expected["summary"]
    same_records(result["details"], expected["details"])
    assert random.getstate() == expected["state"]
    sex = result["details"][0]
    assert sex["Optimal Point"] == sex["Test Point"] == test.loc[idx, "sex"]


@pytest.mark.parametrize("changes", [{}, {"best_among_local_optimums": True, "no_of_random_initial_seed": 3}],
                         ids=["single-start", "multi-start"])
def test_record_beyond_the_quantiles_of_a_rare_flag(rare_flag, changes):
    train_file, test_file, model_info, test = rare_flag
    train = pd.read_excel(train_file)
    lb, ub = cfr_helper.quantile_helper(train, "sex", 0.05, 0.95)
    low, high, kind = cfr_helper.vicinity_helper(train, "sex", test.loc[2, "sex"], lb, ub, 30)
    assert (lb, ub, low, high, kind) == (0, 0, 1, 0, "categorical")
    cfg = base_config(**changes)
    expected = hand_run(train_file, test_file, "outcome", cfg, FEATURES, model_info["clf"], 2)

    result = tarvix_cf.tq_cf_inference(train_file, test_file, "outcome", cfg, FEATURES, model_info, 2)

    assert result["success"] is True
    assert list(result["summary"].values()) == expected["summary"]
    same_records(result["details"], expected["details"])


def test_transition_analysis_over_records_with_a_rare_flag(rare_flag, shown_figures, capsys):
    train_file, test_file, model_info, test = rare_flag
    test_df_copy = test.copy()
    test_df_copy["Predicted outcome"] = model_info["clf"].predict(test[FEATURES])
    unfavourable = test_df_copy.index[test_df_copy["Predicted outcome"] == 1].tolist()
    assert {2, 7} <= set(unfavourable)
    cfg = base_config(modelling_type="sklearn", best_among_local_optimums=True, no_of_random_initial_seed=2)

    table = cfr_helper.tq_transition_plot(train_file, test_file, "outcome", cfg, FEATURES, test_df_copy, model_info)

    assert table["test_point_idx"].tolist() == unfavourable
    for idx in (2, 7):
        single = tarvix_cf.tq_cf_inference(train_file, test_file, "outcome", cfg, FEATURES, model_info, idx)
        row = table[table["test_point_idx"] == idx].iloc[0]
        assert row["Probability - Acutal"] == single["summary"]["Actual Test Point Unfavorable Outcome Probability"]
        assert row["Probability - Optimal"] == single["summary"]["Optimal Point Unfavorable Outcome Probability"]
    assert len(shown_figures) == 1
    assert "Mean Difference: " in capsys.readouterr().out
