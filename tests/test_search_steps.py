"""The steps that the counterfactual search runs before the minimisation: the
vicinities, the surrogate with its sample-size search, the invariant set with its
console prompt and the change budgets. They are seen through tq_cf_inference, with
the module's later functions replaced by recorders that stop the call."""
import builtins
import io
import random
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

from tarvix_cf import cfr_helper

from conftest import CANCER_FEATURES

PROMPT = "Enter the invariant feature names of columns: "
TARGET = "Predicted Probability 1"


class Stop(Exception):
    """Raised by a recorder to end the call once the steps under test have run."""


class Config(dict):
    """A configuration that records every membership test and key read."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.reads = []

    def __contains__(self, key):
        self.reads.append(("in", key))
        return super().__contains__(key)

    def __getitem__(self, key):
        self.reads.append(("get", key))
        return super().__getitem__(key)


def base_config(**changes):
    config = {
        "unfavorable_outcome": 1, "lower_quantile": 0.05, "upper_quantile": 0.95, "p": 20, "M": 2,
        "N": 60, "invariant_features": [], "continuous_percent": 10, "categorical_percent": 20,
        "global_range_for_continuous": False, "best_among_local_optimums": False,
        "no_of_random_initial_seed": 2, "plot_optimization_flag": False,
    }
    for key, value in changes.items():
        if value is None:
            config.pop(key, None)
        else:
            config[key] = value
    return Config(config)


@pytest.fixture
def events():
    return []


@pytest.fixture
def stop_at_minimisation(monkeypatch, events):
    """Records the arguments of optimizer_range_helper (then runs it) and of
    initialize_helper, which ends the call."""
    seen = {}
    real = cfr_helper.optimizer_range_helper

    def optimizer_range_helper(*args):
        seen["box_args"] = args
        events.append("box")
        return real(*args)

    def initialize_helper(vicinity_dict, selected_columns, optimizer_vicinity, poly_model, config):
        seen.update(vicinity_dict=vicinity_dict, optimizer_vicinity=optimizer_vicinity, poly_model=poly_model)
        raise Stop

    monkeypatch.setattr(cfr_helper, "optimizer_range_helper", optimizer_range_helper)
    monkeypatch.setattr(cfr_helper, "initialize_helper", initialize_helper)
    return seen


@pytest.fixture
def fits(monkeypatch, events):
    """Records every calculate_N_helper call and delegates to the real one."""
    calls = []
    real = cfr_helper.calculate_N_helper

    def calculate_N_helper(*args, **kwargs):
        calls.append((args, kwargs))
        events.append("fit")
        return real(*args, **kwargs)

    monkeypatch.setattr(cfr_helper, "calculate_N_helper", calculate_N_helper)
    return calls


@pytest.fixture
def stdin(monkeypatch, events):
    """Feeds the console prompt; records when a line is read."""

    def feed(text):
        class Input(io.StringIO):
            def readline(self, *args):
                events.append("read")
                return super().readline(*args)

        monkeypatch.setattr(sys, "stdin", Input(text))

    return feed


def run(cancer_workbooks, cancer_model, config, columns=CANCER_FEATURES, record=0):
    train, test = cancer_workbooks
    try:
        return cfr_helper.tq_cf_inference(train, test, "target", config, list(columns), cancer_model, record)
    except NotImplementedError:
        pytest.skip("tq_cf_inference is not available on this branch")


def expected_vicinity(train, record, columns, lq, uq, p):
    vicinity = {}
    for name in columns:
        lb, ub = cfr_helper.quantile_helper(train, name, lq, uq)
        low, high, kind = cfr_helper.vicinity_helper(train, name, record[name], lb, ub, p)
        vicinity[name] = {"feature_type": kind, "lower_bound": lb, "upper_bound": ub,
                          "lower_vicinity": low, "upper_vicinity": high}
    return vicinity


# ---------------------------------------------------------------------------------
# Vicinities and the surrogate with a configured N


def test_configured_N(cancer_workbooks, cancer_model, cancer_frames, stop_at_minimisation, fits):
    config = base_config(N=60)
    with pytest.raises(Stop):
        run(cancer_workbooks, cancer_model, config)
    train, test = cancer_frames
    vicinity = stop_at_minimisation["vicinity_dict"]
    assert vicinity == expected_vicinity(train, test.loc[0], CANCER_FEATURES, 0.05, 0.95, 20)
    assert list(vicinity) == CANCER_FEATURES
    assert all(list(r) == ["feature_type", "lower_bound", "upper_bound", "lower_vicinity", "upper_vicinity"]
               for r in vicinity.values())

    (args, kwargs), = fits
    assert kwargs == {"display_plot": True}
    assert args[1] is cancer_model and args[2] == CANCER_FEATURES and args[3] is vicinity
    assert args[4:8] == (60, 2, "target", TARGET) and args[8] is config
    assert ("get", "tolerable_error_threshold") not in config.reads
    # the surrogate handed on is the one fitted on the seeded sample of 60 points
    reference = cfr_helper.calculate_N_helper(None, cancer_model, CANCER_FEATURES, vicinity, 60, 2,
                                              "target", TARGET, None)[3]
    assert np.array_equal(stop_at_minimisation["poly_model"].coef_, reference.coef_)


def test_quantile_and_vicinity_helpers_are_called_per_column(cancer_workbooks, cancer_model, monkeypatch,
                                                             stop_at_minimisation):
    calls = []
    for name in ["quantile_helper", "vicinity_helper"]:
        real = getattr(cfr_helper, name)
        monkeypatch.setattr(cfr_helper, name, lambda *a, _n=name, _r=real: calls.append((_n, a[1])) or _r(*a))
    with pytest.raises(Stop):
        run(cancer_workbooks, cancer_model, base_config())
    assert calls == [(name, column) for column in CANCER_FEATURES
                     for name in ["quantile_helper", "vicinity_helper"]]


@pytest.mark.parametrize(
    "helper, result",
    [("quantile_helper", (1.0, 2.0, 3.0)), ("quantile_helper", (1.0,)), ("vicinity_helper", (1.0, 2.0))],
)
def test_replaced_helpers_must_return_their_lengths(cancer_workbooks, cancer_model, monkeypatch, helper, result):
    monkeypatch.setattr(cfr_helper, helper, lambda *a: result)
    with pytest.raises(ValueError, match="unpack"):
        run(cancer_workbooks, cancer_model, base_config())


def test_repeated_column_keeps_its_first_position(workbook, monkeypatch):
    train = pd.DataFrame({"a": np.arange(40.0), "b": np.arange(40.0) % 7 * 1.5, "y": [0, 1] * 20})
    paths = workbook(train), workbook(train.head(5))
    columns = ["a", "b", "a"]
    clf = LogisticRegression().fit(train[columns].values, train["y"])
    seen = {}

    def calculate_N_helper(*args, **kwargs):
        seen["vicinity_dict"] = args[3]
        raise Stop

    monkeypatch.setattr(cfr_helper, "calculate_N_helper", calculate_N_helper)
    levels = iter([(0.1, 0.9), (0.0, 1.0), (0.2, 0.8)])
    real = cfr_helper.quantile_helper
    monkeypatch.setattr(cfr_helper, "quantile_helper", lambda df, c, lq, uq: real(df, c, *next(levels)))
    with pytest.raises(Stop):
        try:
            cfr_helper.tq_cf_inference(paths[0], paths[1], "y", base_config(), columns, {"clf": clf}, 2)
        except NotImplementedError:
            pytest.skip("tq_cf_inference is not available on this branch")
    vicinity = seen["vicinity_dict"]
    assert list(vicinity) == ["a", "b"]
    assert (vicinity["a"]["lower_bound"], vicinity["a"]["upper_bound"]) == real(train, "a", 0.2, 0.8)


# ---------------------------------------------------------------------------------
# The sample-size search


def scripted_fits(monkeypatch, errors):
    """calculate_N_helper answering with scripted errors, one pair per call."""
    calls = []
    script = iter(errors)

    def calculate_N_helper(*args, **kwargs):
        calls.append((args[4], kwargs["display_plot"]))
        train_rmse, test_rmse = next(script)
        return train_rmse, test_rmse, f"feats-{len(calls)}", f"model-{len(calls)}"

    monkeypatch.setattr(cfr_helper, "calculate_N_helper", calculate_N_helper)
    return calls


@pytest.mark.parametrize(
    "threshold, errors, accepted",
    [
        (0.1, [(0.05, 0.09)], 0),
        (0.1, [(0.2, 0.01), (0.05, 0.01)], 1),
        (0.1, [(0.1, 0.01), (0.09, 0.01)], 1),  # equal to the threshold: not accepted
        (0.1, [(0.05, 0.1), (0.05, 0.0999)], 1),  # test error equal to twice the error: not accepted
        (0.1, [(0.0, 0.0), (0.0, 0.0), (0.01, 0.0)], 2),  # an exact fit is never accepted
        (0.1, [(0.09, 0.01), (0.01, 0.001)], 0),  # the first that passes wins
    ],
)
def test_search_accepts_the_first_passing_size(cancer_workbooks, cancer_model, monkeypatch,
                                               stop_at_minimisation, threshold, errors, accepted):
    final = errors[accepted]
    calls = scripted_fits(monkeypatch, errors[: accepted + 1] + [final])
    config = base_config(N=None, tolerable_error_threshold=threshold)
    with pytest.raises(Stop):
        run(cancer_workbooks, cancer_model, config)
    sizes = [cfr_helper.get_N(2, 5, 5 + 1000 * k) for k in range(accepted + 1)]
    assert calls == [(n, False) for n in sizes] + [(sizes[-1], True)]
    assert all(isinstance(n, np.integer) for n, _ in calls)
    assert stop_at_minimisation["poly_model"] == f"model-{accepted + 2}"
    assert config.reads.count(("get", "tolerable_error_threshold")) == 1
    assert ("get", "N") not in config.reads


def test_search_on_the_real_classifier(cancer_workbooks, cancer_model, stop_at_minimisation, fits):
    with pytest.raises(Stop):
        run(cancer_workbooks, cancer_model, base_config(N=None, tolerable_error_threshold=0.5))
    assert [(args[4], kwargs["display_plot"]) for args, kwargs in fits] == [(105, False), (105, True)]
    first = fits[0][0]
    reference = cfr_helper.calculate_N_helper(*first[:9])[3]
    assert np.array_equal(stop_at_minimisation["poly_model"].coef_, reference.coef_)


def test_search_without_an_accepted_size_fails(cancer_workbooks, cancer_model, monkeypatch, stdin, events):
    calls = scripted_fits(monkeypatch, iter(lambda: (1.0, 0.5), None))
    stdin("mean radius\n")
    with pytest.raises(RuntimeError) as info:
        run(cancer_workbooks, cancer_model, base_config(N=None, invariant_features=None, tolerable_error_threshold=0.05))
    assert len(calls) == 10000 and not any(display for _, display in calls)
    last = cfr_helper.get_N(2, 5, 9999005)
    assert calls[-1][0] == last
    message = str(info.value)
    assert "found no sample size meeting tolerable_error_threshold" in message
    assert "0.05" in message and str(last) in message
    assert "read" not in events  # no prompt after a failed search


def test_missing_threshold_fails_before_any_sampling(cancer_workbooks, cancer_model, monkeypatch, fits):
    draws = []
    monkeypatch.setattr(cfr_helper, "random_generation_helper", lambda *a: draws.append(a))
    config = base_config(N=None)
    with pytest.raises(KeyError, match="tolerable_error_threshold"):
        run(cancer_workbooks, cancer_model, config)
    assert fits == [] and draws == []
    assert config.reads[-2:] == [("in", "N"), ("get", "tolerable_error_threshold")]


# ---------------------------------------------------------------------------------
# The invariant set and the budgets


@pytest.mark.parametrize(
    "answer, expected",
    [
        ("mean radius , worst area\n", {"mean radius", "worst area"}),
        ("  mean texture\n", {"mean texture"}),
        ("\n", {""}),
        ("mean radius,,worst area\n", {"mean radius", "", "worst area"}),
        ("mean radius, nonexistent\n", {"mean radius", "nonexistent"}),
    ],
)
def test_prompt(cancer_workbooks, cancer_model, stop_at_minimisation, fits, stdin, events, capsys,
                monkeypatch, answer, expected):
    # the prompt uses the input fetched when the module was imported
    monkeypatch.setattr(builtins, "input", lambda *a: pytest.fail("input looked up by name"))
    stdin(answer)
    with pytest.raises(Stop):
        run(cancer_workbooks, cancer_model, base_config(invariant_features=None))
    assert capsys.readouterr().out == PROMPT
    assert events == ["fit", "read", "box"]  # asked after the surrogate is fitted
    args = stop_at_minimisation["box_args"]
    assert args[3] == expected and type(args[3]) is set
    assert args[4] == {name: {"percentage": 10} for name in CANCER_FEATURES if name not in expected}
    assert [v["variant_type"] == "invariant" for v in stop_at_minimisation["optimizer_vicinity"].values()] == \
        [name in expected for name in CANCER_FEATURES]


def test_end_of_input_at_the_prompt(cancer_workbooks, cancer_model, stop_at_minimisation, stdin):
    stdin("")
    with pytest.raises(EOFError):
        run(cancer_workbooks, cancer_model, base_config(invariant_features=None))
    assert "box_args" not in stop_at_minimisation


@pytest.mark.parametrize(
    "configured, expected",
    [
        (["mean radius", "worst area"], {"mean radius", "worst area"}),
        ("mean radius", set("mean radius")),  # one string: the set of its characters
        (("worst area", "worst area"), {"worst area"}),
        ([], set()),
    ],
)
def test_configured_invariant_features(cancer_workbooks, cancer_model, stop_at_minimisation, capsys,
                                       configured, expected):
    with pytest.raises(Stop):
        run(cancer_workbooks, cancer_model, base_config(invariant_features=configured))
    assert capsys.readouterr().out == ""
    assert stop_at_minimisation["box_args"][3] == expected


def test_invariant_features_that_cannot_be_iterated(cancer_workbooks, cancer_model, stop_at_minimisation):
    with pytest.raises(TypeError):
        run(cancer_workbooks, cancer_model, base_config(invariant_features=5))


def test_budgets_by_feature_type(workbook, stop_at_minimisation):
    rng = np.random.default_rng(2)
    train = pd.DataFrame({"k": rng.integers(0, 6, 60), "x": rng.uniform(0, 1, 60)})
    train["y"] = (train["x"] + train["k"] / 6 > 1).astype(int)
    paths = workbook(train), workbook(train.head(4))
    clf = LogisticRegression().fit(train[["k", "x"]].values, train["y"])
    config = base_config(continuous_percent=12.5, categorical_percent=30, N=40)
    with pytest.raises(Stop):
        try:
            cfr_helper.tq_cf_inference(paths[0], paths[1], "y", config, ["x", "k"], {"clf": clf}, 1)
        except NotImplementedError:
            pytest.skip("tq_cf_inference is not available on this branch")
    budgets = stop_at_minimisation["box_args"][4]
    assert budgets == {"x": {"percentage": 12.5}, "k": {"percentage": 30}}
    assert budgets["x"]["percentage"] is config["continuous_percent"]
    assert stop_at_minimisation["vicinity_dict"]["k"]["feature_type"] == "categorical"


@pytest.mark.parametrize("missing", ["continuous_percent", "categorical_percent"])
def test_budgets_are_read_even_when_every_feature_is_invariant(cancer_workbooks, cancer_model,
                                                               stop_at_minimisation, missing):
    config = base_config(invariant_features=CANCER_FEATURES, **{missing: None})
    with pytest.raises(KeyError, match=missing):
        run(cancer_workbooks, cancer_model, config)
    reads = [key for kind, key in config.reads if kind == "get"]
    assert reads[-2:] == (["invariant_features", "continuous_percent"] if missing == "continuous_percent"
                          else ["continuous_percent", "categorical_percent"])


def test_random_state_after_the_steps(cancer_workbooks, cancer_model, cancer_frames, stop_at_minimisation):
    with pytest.raises(Stop):
        run(cancer_workbooks, cancer_model, base_config(N=60))
    state = random.getstate()
    vicinity = stop_at_minimisation["vicinity_dict"]
    random.seed(30)
    for record in vicinity.values():
        for _ in range(100):
            random.uniform(record["lower_vicinity"], record["upper_vicinity"])
    assert state == random.getstate()
