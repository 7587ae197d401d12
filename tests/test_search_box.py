"""The optimiser's box per feature."""
import math
import traceback

import pandas as pd
import pytest

from tarvix_cf import cfr_helper


def record(kind, lower_bound, upper_bound, lower_vicinity, upper_vicinity):
    return {"feature_type": kind, "lower_bound": lower_bound, "upper_bound": upper_bound,
            "lower_vicinity": lower_vicinity, "upper_vicinity": upper_vicinity}


def box(a, rec, percent, global_range=False, invariant=()):
    result = cfr_helper.optimizer_range_helper(
        pd.Series({"f": a}, dtype=object), {"f": rec}, ["f"], set(invariant),
        {} if "f" in invariant else {"f": {"percentage": percent}}, None,
        {"global_range_for_continuous": global_range})
    entry = result["f"]
    assert list(entry) == ["initialize", "lower_bound_value", "upper_bound_value", "variant_type"]
    return entry


@pytest.mark.parametrize(
    "a, rec, percent, global_range, expected",
    [
        # the six worked examples
        (40, record("continuous", 0, 100, 20, 70), 25, False, (30.0, 50.0)),
        (-40, record("continuous", -100, 0, -70, -20), 25, False, (-50.0, -30.0)),
        (40, record("continuous", 0, 100, 20, 70), 25, True, (27.5, 52.5)),
        (0, record("continuous", -100, 100, -10, 10), 25, False, (-10, 10)),
        (0, record("continuous", -100, 100, -10, 10), 25, True, (-10, 10)),
        (3, record("categorical", 0, 10, 1, 5), 20, False, (2, 4)),
        (40, record("continuous", 0, 100, 30, 70), 25, False, (30, 50.0)),
        # a test value beyond its interval: the box collapses onto the upper bound
        (100, record("continuous", 0, 100, 95, 50), 25, False, (50, 50)),
        # a zero budget under the relative rule
        (40, record("continuous", 0, 100, 20, 70), 0, False, (40.0, 40.0)),
        # a negative budget turns the band around and the box collapses
        (40, record("continuous", 0, 100, 20, 70), -25, False, (30.0, 30.0)),
        # -0.0 counts as 0: the quantile-range rule
        (-0.0, record("continuous", -100, 100, -10, 10), 5, False, (-5.0, 5.0)),
        # categorical ends: the floor and ceiling of the chosen values
        (3.4, record("categorical", 0, 10, 1, 9), 10, False, (2, 4)),
    ],
)
def test_box(a, rec, percent, global_range, expected):
    entry = box(a, rec, percent, global_range)
    bounds = (entry["lower_bound_value"], entry["upper_bound_value"])
    assert bounds == expected
    assert [type(v) for v in bounds] == [type(v) for v in expected]
    assert entry["initialize"] == a and entry["variant_type"] == "constrained_variant"


def test_nan_vicinity_bound_wins():
    entry = box(40, record("continuous", 0, 100, float("nan"), 70), 25)
    assert math.isnan(entry["lower_bound_value"]) and entry["upper_bound_value"] == 50.0


def test_invariant_feature_is_pinned_to_its_value():
    entry = box(7.25, record("continuous", 0, 100, 0, 100), 25, invariant={"f"})
    assert entry == {"initialize": 7.25, "lower_bound_value": 7.25, "upper_bound_value": 7.25,
                     "variant_type": "invariant"}


def test_order_membership_and_missing_entries():
    a = pd.Series({"x": 1.0, "y": 2, "z": 3.0, "w": 4.0})
    vicinity = {
        "x": record("continuous", 0, 10, 0, 10),
        "y": record("categorical", 0, 10, 0, 10),
        "z": record("continuous", 0, 10, 0, 10),
        "w": record("continuous", 0, 10, 0, 10),
    }
    result = cfr_helper.optimizer_range_helper(
        a, vicinity, ["z", "y", "x", "w"], ["x"], {"y": {"percentage": 10}, "z": {"percentage": 10}},
        "unused", {"global_range_for_continuous": True})
    # w is neither invariant nor budgeted: no entry
    assert list(result) == ["z", "y", "x"]
    assert [result[k]["variant_type"] for k in result] == ["constrained_variant", "constrained_variant", "invariant"]


def test_global_range_is_read_only_for_a_constrained_continuous_feature():
    a = pd.Series({"k": 3, "c": 5.0})
    vicinity = {"k": record("categorical", 0, 10, 1, 5), "c": record("continuous", 0, 10, 0, 10)}
    result = cfr_helper.optimizer_range_helper(a, vicinity, ["k", "c"], {"c"}, {"k": {"percentage": 20}}, None, {})
    assert result["k"]["lower_bound_value"] == 2
    with pytest.raises(KeyError, match="global_range_for_continuous") as info:
        cfr_helper.optimizer_range_helper(a, vicinity, ["k", "c"], set(), {"k": {"percentage": 20}, "c": {"percentage": 20}},
                                          None, {})
    assert traceback.extract_tb(info.tb)[-1].name == "tarvix_cf.cfr_helper.optimizer_range_helper"


@pytest.mark.parametrize(
    "a, vicinity, budgets, missing",
    [
        # the record's keys are read before the invariant test, also for invariant features
        (pd.Series({"f": 1.0}), {"f": {"lower_bound": 0, "upper_bound": 1, "lower_vicinity": 0, "upper_vicinity": 1}},
         {}, "feature_type"),
        (pd.Series({"g": 1.0}), {"f": record("continuous", 0, 1, 0, 1)}, {}, "f"),
        (pd.Series({"f": 1.0}), {"f": record("continuous", 0, 1, 0, 1)}, {"f": {}}, "percentage"),
    ],
)
def test_missing_keys(a, vicinity, budgets, missing):
    invariant = set() if budgets else {"f"}
    with pytest.raises(KeyError, match=missing):
        cfr_helper.optimizer_range_helper(a, vicinity, ["f"], invariant, budgets, None,
                                          {"global_range_for_continuous": False})


def test_text_value_fails_in_the_comparison():
    with pytest.raises(TypeError):
        box("forty", record("continuous", 0, 100, 20, 70), 25)


def test_math_is_looked_up_in_the_module(monkeypatch):
    monkeypatch.delattr(cfr_helper, "math")
    with pytest.raises(NameError, match="name 'math' is not defined"):
        box(3, record("categorical", 0, 10, 1, 5), 20)
    assert box(40, record("continuous", 0, 100, 20, 70), 25)["lower_bound_value"] == 30.0
