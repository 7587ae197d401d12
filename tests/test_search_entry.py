"""tq_cf_inference: the whole counterfactual search for one test record, from real
workbooks and a real classifier, checked against the same steps run by hand through
the libraries."""
import io
import math
import random
import sys
import traceback

import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.preprocessing import PolynomialFeatures

import tarvix_cf
from tarvix_cf import cfr_helper
from seeded_draws import draw_for
from test_minimise import reference_initialize_helper

FEATURES = ["age", "grade", "score"]
SUMMARY_KEYS = ["Actual Test Point Unfavorable Outcome Probability", "Optimal Point Unfavorable Outcome Probability"]
DETAIL_KEYS = ["Feature", "Test Point", "Optimal Point", "Percentage Change", "Absolute Change"]


def small_frame(n, seed):
    """Three features: a wide integer column (continuous), a five-level integer column
    (categorical) and a real-valued one; the outcome leans on all three."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "age": rng.integers(20, 70, n),
        "grade": rng.integers(1, 6, n),
        "score": rng.normal(5.0, 2.0, n).round(3),
    })
    logit = 0.06 * (df["age"] - 45) + 0.6 * (df["grade"] - 3) - 0.5 * (df["score"] - 5)
    df["outcome"] = (rng.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(int)
    return df


@pytest.fixture
def small(workbook):
    train, test = small_frame(150, 1), small_frame(12, 2)
    clf = LogisticRegression().fit(train[FEATURES], train["outcome"])
    return workbook(train), workbook(test), {"clf": clf}, test


def base_config(**changes):
    cfg = {
        "unfavorable_outcome": 1, "lower_quantile": 0.05, "upper_quantile": 0.95, "p": 30, "M": 2,
        "N": 200, "invariant_features": [], "continuous_percent": 25, "categorical_percent": 40,
        "global_range_for_continuous": False, "best_among_local_optimums": False,
        "no_of_random_initial_seed": 0, "plot_optimization_flag": False,
    }
    cfg.update(changes)
    return cfg


def hand_run(train_file, test_file, outcome, cfg, columns, clf, idx):
    """The counterfactual search step by step through the libraries."""
    train, test = pd.read_excel(train_file), pd.read_excel(test_file)
    a_datapoint = test.loc[idx]
    unfav, lq, uq, p, M = (cfg[k] for k in ("unfavorable_outcome", "lower_quantile", "upper_quantile", "p", "M"))
    vicinity = {}
    for c in columns:
        lb, ub = train[c].quantile(lq), train[c].quantile(uq)
        a = a_datapoint[c]
        interval = p / 100 * (ub - lb) / 2
        lo = lb if lb > a - interval else a - interval
        hi = ub if ub < a + interval else a + interval
        feature_type = "continuous"
        if train[c].dtype == "object" or (train[c].dtype == "int" and train[c].nunique() <= 15):
            lo, hi, feature_type = math.floor(lo), math.ceil(hi), "categorical"
        vicinity[c] = {"feature_type": feature_type, "lower_bound": lb, "upper_bound": ub,
                       "lower_vicinity": lo, "upper_vicinity": hi}

    def sample(n):
        random.seed(30)
        df = pd.DataFrame(columns=columns)
        for c, r in vicinity.items():
            draw = draw_for(r["feature_type"])
            df[c] = [draw(r["lower_vicinity"], r["upper_vicinity"]) for _ in range(n)]
        return df

    points = sample(cfg["N"])
    target = clf.predict_proba(points.values)[:, unfav]
    poly_feats = PolynomialFeatures(degree=M)
    poly_model = LinearRegression().fit(poly_feats.fit_transform(points[columns]), target)
    sample(100)  # the check sample: the generator ends where the package leaves it

    invariant = set(cfg["invariant_features"])
    box = {}
    for c in columns:
        a, r = a_datapoint[c], vicinity[c]
        if c in invariant:
            box[c] = {"initialize": a, "lower_bound_value": a, "upper_bound_value": a}
            continue
        categorical = r["feature_type"] == "categorical"
        percent = (cfg["categorical_percent"] if categorical else cfg["continuous_percent"]) / 100
        if categorical or cfg["global_range_for_continuous"] or a == 0:
            interval = percent * (r["upper_bound"] - r["lower_bound"]) / 2
            low, high = max(r["lower_vicinity"], a - interval), min(r["upper_vicinity"], a + interval)
            if categorical:
                low, high = math.floor(low), math.ceil(high)
        else:
            sign = -1 if a < 0 else 1
            low = max(r["lower_vicinity"], a * (1 - sign * percent))
            high = min(r["upper_vicinity"], a * (1 + sign * percent))
        if low > high:
            low = high
        box[c] = {"initialize": a, "lower_bound_value": low, "upper_bound_value": high}

    optimal_point, _, callback_df = reference_initialize_helper(vicinity, columns, box, poly_model, cfg)
    test_point = [a_datapoint[columns].values]
    surrogate_at_test = poly_model.predict(poly_feats.transform(test_point))[0]
    actual = clf.predict_proba(test_point)[0][unfav].round(3)
    optimal = clf.predict_proba([optimal_point])[0][unfav].round(3)
    details = []
    for c, o in zip(columns, optimal_point):
        a, o = round(a_datapoint[c], 2), round(round(o, 2), 2)
        details.append({"Feature": c, "Test Point": a, "Optimal Point": o,
                        "Percentage Change": round((o - a) / a * 100, 2) if a != 0 else np.nan,
                        "Absolute Change": round(o - a, 2)})
    callback_df.loc[0] = [surrogate_at_test] + list(a_datapoint[columns].values)
    return {"summary": [actual, optimal], "details": details, "optimal_point": optimal_point,
            "path": callback_df.sort_index(), "state": random.getstate()}


def same_records(actual, expected):
    assert [list(r) for r in actual] == [DETAIL_KEYS] * len(expected)
    for got, want in zip(actual, expected):
        for key in DETAIL_KEYS:
            if isinstance(want[key], float) and np.isnan(want[key]):
                assert np.isnan(got[key]), key
            else:
                assert got[key] == want[key], key


class PathSpy:
    """Stands in for plot_optimization_helper and keeps what it is given."""

    def __init__(self):
        self.calls = []

    def __call__(self, vicinity_dict, selected_columns, callback_df):
        self.calls.append((vicinity_dict, selected_columns, callback_df))


@pytest.mark.parametrize("changes, idx", [
    ({}, 0),
    ({"best_among_local_optimums": True, "no_of_random_initial_seed": 4}, 3),
    ({"invariant_features": ["grade"], "global_range_for_continuous": True, "M": 3}, 5),
], ids=["single-start", "multi-start", "invariant-global-range"])
def test_matches_a_hand_run_of_the_same_steps(small, monkeypatch, changes, idx):
    train_file, test_file, model_info, _ = small
    cfg = base_config(plot_optimization_flag=True, **changes)
    spy = PathSpy()
    monkeypatch.setattr(cfr_helper, "plot_optimization_helper", spy)
    expected = hand_run(train_file, test_file, "outcome", cfg, FEATURES, model_info["clf"], idx)
    random.seed(7)

    result = tarvix_cf.tq_cf_inference(train_file, test_file, "outcome", cfg, FEATURES, model_info, idx)

    assert list(result) == ["success", "summary", "details"]
    assert result["success"] is True
    assert list(result["summary"]) == SUMMARY_KEYS
    assert list(result["summary"].values()) == expected["summary"]
    same_records(result["details"], expected["details"])
    assert random.getstate() == expected["state"]
    (vicinity_dict, columns, path), = spy.calls
    assert columns is FEATURES and list(vicinity_dict) == FEATURES
    assert path.index.tolist() == list(range(len(path)))
    pd.testing.assert_frame_equal(path, expected["path"], check_exact=True)
    assert list(path.loc[path.index[1:], FEATURES].iloc[
        path["objective value"].iloc[1:].to_numpy().argmin()]) == expected["optimal_point"]


def test_result_types_and_probabilities_are_the_classifiers(small, monkeypatch):
    train_file, test_file, model_info, test = small
    cfg = base_config()
    calls = []
    real = cfr_helper.initialize_helper

    def keep(*args):
        calls.append(real(*args))
        return calls[-1]

    monkeypatch.setattr(cfr_helper, "initialize_helper", keep)
    result = cfr_helper.tq_cf_inference(train_file, test_file, "outcome", cfg, FEATURES, model_info, 2)
    optimal_point = calls[0][0]
    clf = model_info["clf"]
    summary = result["summary"]
    assert summary[SUMMARY_KEYS[0]] == clf.predict_proba([test.loc[2, FEATURES].to_numpy(float)])[0][1].round(3)
    assert summary[SUMMARY_KEYS[1]] == clf.predict_proba([optimal_point])[0][1].round(3)
    assert all(type(v) is np.float64 for v in summary.values())
    assert [r["Feature"] for r in result["details"]] == FEATURES


# ---------------------------------------------------------------------------------
# The change table


def change_table(workbook, monkeypatch, test_values, optimal_values):
    """Runs the search on a one-row test workbook with the given values and an optimal
    point chosen by the test."""
    columns = [f"x{i}" for i in range(len(test_values))]
    rng = np.random.default_rng(0)
    train = pd.DataFrame(rng.normal(0, 3, size=(60, len(columns))), columns=columns)
    train["y"] = (train.sum(axis=1) > 0).astype(int)
    test = pd.DataFrame([test_values], columns=columns)
    clf = LogisticRegression().fit(train[columns], train["y"])
    real = cfr_helper.initialize_helper

    def chosen(*args):
        _, value, callback_df = real(*args)
        return [np.float64(v) for v in optimal_values], value, callback_df

    monkeypatch.setattr(cfr_helper, "initialize_helper", chosen)
    cfg = base_config(N=60, p=200, continuous_percent=50)
    return cfr_helper.tq_cf_inference(workbook(train), workbook(test), "y", cfg, columns, {"clf": clf}, 0)["details"]


NAN = float("nan")


@pytest.mark.parametrize("test_value, optimal_value, expected", [
    (0.004, 0.5, (0.0, 0.5, NAN, 0.5)),
    (-0.004, 0.5, (-0.0, 0.5, NAN, 0.5)),
    (0.0, -0.25, (0.0, -0.25, NAN, -0.25)),
    (1.004, 1.016, (1.0, 1.02, 2.0, 0.02)),
    (-2.0, -1.5, (-2.0, -1.5, -25.0, 0.5)),
    (-3.775, -3.775, (-3.78, -3.78, 0.0, 0.0)),  # NumPy's own rounding of its scalars
    (2.5, 2.5, (2.5, 2.5, 0.0, 0.0)),
], ids=["0.004", "-0.004", "zero", "1.004-1.016", "negative", "numpy-round", "unchanged"])
def test_change_table_rows(workbook, monkeypatch, test_value, optimal_value, expected):
    (record,) = change_table(workbook, monkeypatch, [test_value], [optimal_value])
    got = (record["Test Point"], record["Optimal Point"], record["Percentage Change"], record["Absolute Change"])
    for g, e in zip(got, expected):
        assert (np.isnan(g) and np.isnan(e)) or g == e, got
    assert record["Feature"] == "x0"


def test_change_table_several_features(workbook, monkeypatch):
    records = change_table(workbook, monkeypatch, [0.004, 1.004, -2.0], [0.5, 1.016, -1.5])
    assert [r["Feature"] for r in records] == ["x0", "x1", "x2"]
    assert [r["Absolute Change"] for r in records] == [0.5, 0.02, 0.5]
    assert np.isnan(records[0]["Percentage Change"])
    assert [r["Percentage Change"] for r in records[1:]] == [2.0, -25.0]


# ---------------------------------------------------------------------------------
# Order of the steps


class RecordingConfig(dict):
    """A config that logs every key read and every presence test."""

    def __init__(self, *args, log=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.log = log if log is not None else []

    def __getitem__(self, key):
        self.log.append(key)
        return super().__getitem__(key)

    def __contains__(self, key):
        self.log.append(("in", key))
        return super().__contains__(key)


@pytest.mark.parametrize("random_starts", [False, True])
def test_configuration_is_read_in_order_and_the_plot_flag_last(small, monkeypatch, random_starts):
    train_file, test_file, model_info, _ = small
    cfg = RecordingConfig(base_config(best_among_local_optimums=random_starts, no_of_random_initial_seed=2))
    del cfg["invariant_features"]
    log = cfg.log
    monkeypatch.setattr(sys, "stdin", io.StringIO("grade\n"))
    monkeypatch.setattr(cfr_helper, "plot_optimization_helper", lambda *a: log.append("plot"))
    cfg["plot_optimization_flag"] = True
    reads = [
        "unfavorable_outcome", "unfavorable_outcome", "lower_quantile", "upper_quantile", "p", "M",
        ("in", "N"), "N", ("in", "invariant_features"), "continuous_percent", "categorical_percent",
        "global_range_for_continuous", "global_range_for_continuous",
        "M", "best_among_local_optimums", "no_of_random_initial_seed",
    ]
    cfr_helper.tq_cf_inference(train_file, test_file, "outcome", cfg, FEATURES, model_info, 1)
    assert log == reads + ["plot_optimization_flag", "plot"]


def test_prompt_comes_after_the_surrogate_is_fitted(small, monkeypatch, capsys):
    train_file, test_file, model_info, _ = small
    events = []

    class Console(io.StringIO):
        def readline(self, *args):
            events.append("prompt answered")
            return super().readline(*args)

    real = cfr_helper.calculate_N_helper

    def fit(*args, **kwargs):
        events.append("surrogate")
        return real(*args, **kwargs)

    monkeypatch.setattr(cfr_helper, "calculate_N_helper", fit)
    monkeypatch.setattr(sys, "stdin", Console(" grade , age \n"))
    cfg = base_config()
    del cfg["invariant_features"]
    result = cfr_helper.tq_cf_inference(train_file, test_file, "outcome", cfg, FEATURES, model_info, 4)
    assert events == ["surrogate", "prompt answered"]
    assert capsys.readouterr().out == "Enter the invariant feature names of columns: "
    details = {r["Feature"]: r for r in result["details"]}
    assert details["grade"]["Absolute Change"] == 0.0 and details["age"]["Absolute Change"] == 0.0


@pytest.mark.parametrize("flag", [False, 0, None])
def test_false_plot_flag_shows_nothing(small, shown_figures, flag):
    train_file, test_file, model_info, _ = small
    with_plot = cfr_helper.tq_cf_inference(train_file, test_file, "outcome", base_config(plot_optimization_flag=True),
                                           FEATURES, model_info, 6)
    assert len(shown_figures) == 2
    without = cfr_helper.tq_cf_inference(train_file, test_file, "outcome", base_config(plot_optimization_flag=flag),
                                         FEATURES, model_info, 6)
    assert len(shown_figures) == 2
    assert without["summary"] == with_plot["summary"]
    same_records(without["details"], with_plot["details"])


def test_plot_shows_the_path_from_the_test_point(small, shown_figures):
    train_file, test_file, model_info, test = small
    cfr_helper.tq_cf_inference(train_file, test_file, "outcome", base_config(plot_optimization_flag=True),
                               FEATURES, model_info, 6)
    objective_figure, panels = shown_figures
    (line,) = objective_figure.axes[0].get_lines()
    x = list(line.get_xdata())
    assert x == list(range(len(x))) and len(x) >= 2
    for ax, column in zip(panels.axes, FEATURES):
        (line,) = ax.get_lines()
        assert line.get_ydata()[0] == test.loc[6, column]
        assert list(ax.get_xticks()) == x
    assert [ax.axison for ax in panels.axes] == [True, True, True, False]


def failing(cfg_changes=None, drop=(), model_info=None, columns=None, idx=0, train=None, test=None):
    return cfg_changes or {}, drop, model_info, columns, idx, train, test


@pytest.mark.parametrize("case, error, match, surrogate_fitted, minimised", [
    (failing(train="missing.xlsx"), FileNotFoundError, "missing.xlsx", False, False),
    (failing(test="missing.xlsx"), FileNotFoundError, "missing.xlsx", False, False),
    (failing(model_info={}), KeyError, "'clf'", False, False),
    (failing(drop=["unfavorable_outcome"]), KeyError, "'unfavorable_outcome'", False, False),
    (failing(cfg_changes={"unfavorable_outcome": 2}), IndexError, None, False, False),
    (failing(columns=FEATURES + ["colour"]), KeyError, "colour", False, False),
    (failing(idx=99), KeyError, "99", False, False),
    (failing(drop=["lower_quantile"]), KeyError, "'lower_quantile'", False, False),
    (failing(drop=["M"]), KeyError, "'M'", False, False),
    (failing(drop=["N"]), KeyError, "'tolerable_error_threshold'", False, False),
    (failing(drop=["continuous_percent"]), KeyError, "'continuous_percent'", True, False),
    (failing(drop=["categorical_percent"]), KeyError, "'categorical_percent'", True, False),
    (failing(drop=["best_among_local_optimums"]), KeyError, "'best_among_local_optimums'", True, True),
    (failing(drop=["plot_optimization_flag"]), KeyError, "'plot_optimization_flag'", True, True),
], ids=["train-workbook", "test-workbook", "clf", "unfavorable", "class-position", "test-column", "record",
        "quantile", "M", "threshold", "continuous-budget", "categorical-budget", "multi-start", "plot-flag"])
def test_failures_in_step_order(small, monkeypatch, case, error, match, surrogate_fitted, minimised):
    """Each failure comes at its step: before the surrogate is fitted, between the fit
    and the minimisation (initialize_helper called or not), or after all the work."""
    train_file, test_file, model_info, _ = small
    cfg_changes, drop, other_model, columns, idx, train, test = case
    cfg = base_config(**cfg_changes)
    for key in drop:
        del cfg[key]
    events = []
    real_fit, real_min = cfr_helper.calculate_N_helper, cfr_helper.initialize_helper
    monkeypatch.setattr(cfr_helper, "calculate_N_helper", lambda *a, **k: events.append("fit") or real_fit(*a, **k))
    monkeypatch.setattr(cfr_helper, "initialize_helper", lambda *a: events.append("min") or real_min(*a))
    with pytest.raises(error, match=match) as info:
        cfr_helper.tq_cf_inference(train or train_file, test or test_file, "outcome", cfg, columns or FEATURES,
                                   other_model if other_model is not None else model_info, idx)
    assert ("fit" in events) == surrogate_fitted
    assert ("min" in events) == minimised
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert "tarvix_cf.cfr_helper.tq_cf_inference" in names


def test_wrong_call():
    with pytest.raises(TypeError, match=r"^tq_cf_inference\(\) takes exactly 7 positional arguments \(6 given\)$"):
        tarvix_cf.tq_cf_inference(1, 2, 3, 4, 5, 6)


@pytest.mark.parametrize("case, changes", [
    ("small", {"invariant_features": FEATURES}),
    ("flat_region", {}),
    ("flat_region", {"best_among_local_optimums": True, "no_of_random_initial_seed": 3}),
], ids=["box-pins-every-feature", "flat-probability", "flat-probability-multi-start"])
def test_search_that_stays_at_the_test_point(request, monkeypatch, shown_figures, case, changes):
    """The optimiser stops at the test start without one iteration: the record is its own
    optimal point, and the path plot shows that single point."""
    train_file, test_file, model_info, test = request.getfixturevalue(case)
    columns = FEATURES if case == "small" else ["dose", "stage"]
    cfg = base_config(plot_optimization_flag=True, **changes)
    recorded_rows = []
    real = cfr_helper.initialize_helper

    def counting(*args):
        found = real(*args)
        recorded_rows.append(len(found[2]))
        return found

    monkeypatch.setattr(cfr_helper, "initialize_helper", counting)

    result = cfr_helper.tq_cf_inference(train_file, test_file, "outcome", cfg, columns, model_info, 0)

    assert recorded_rows == [0]
    actual, optimal = result["summary"].values()
    assert actual == optimal
    assert [r["Feature"] for r in result["details"]] == columns
    for record, column in zip(result["details"], columns):
        assert record["Test Point"] == record["Optimal Point"] == round(test.loc[0, column], 2)
        assert record["Absolute Change"] == 0.0 and record["Percentage Change"] == 0.0
    objective_figure, panels = shown_figures
    (line,) = objective_figure.axes[0].get_lines()
    assert list(line.get_xdata()) == [0]
    for ax, column in zip(panels.axes, columns):
        (line,) = ax.get_lines()
        assert list(line.get_xdata()) == [0] and list(line.get_ydata()) == [test.loc[0, column]]


# ---------------------------------------------------------------------------------
# The breast-cancer data


CANCER = ["mean radius", "mean texture", "mean smoothness", "mean concavity", "worst area"]


@pytest.mark.parametrize("kind, changes", [
    ("logistic", {}),
    ("logistic", {"best_among_local_optimums": True, "no_of_random_initial_seed": 3}),
    ("boosting", {"tolerable_error_threshold": 0.3}),
    ("boosting", {"best_among_local_optimums": True, "no_of_random_initial_seed": 2, "N": 300}),
], ids=["logistic", "logistic-multi-start", "boosting-searched-N", "boosting-multi-start"])
def test_cancer_records(cancer_workbooks, cancer_frames, cancer_model, kind, changes):
    train_file, test_file = cancer_workbooks
    train, test = cancer_frames
    if kind == "logistic":
        model_info = cancer_model
    else:
        model_info = {"clf": GradientBoostingClassifier(n_estimators=30, random_state=0).fit(train[CANCER], train["target"])}
    cfg = base_config(**changes)
    if "tolerable_error_threshold" in changes:
        del cfg["N"]
    unfavourable = np.flatnonzero(model_info["clf"].predict(test[CANCER]) == 1)
    idx = int(unfavourable[0])
    expected_actual = model_info["clf"].predict_proba([test.loc[idx, CANCER].to_numpy()])[0][1].round(3)
    result = tarvix_cf.tq_cf_inference(train_file, test_file, "target", cfg, CANCER, model_info, idx)
    assert result["success"] is True
    actual, optimal = result["summary"].values()
    assert actual == expected_actual
    assert 0 <= optimal <= 1
    assert [r["Feature"] for r in result["details"]] == CANCER
    assert all(set(r) == set(DETAIL_KEYS) for r in result["details"])
    if "N" in cfg:
        # The same steps written out with this interpreter's libraries give the same result.
        expected = hand_run(train_file, test_file, "target", cfg, CANCER, model_info["clf"], idx)
        assert [actual, optimal] == expected["summary"]
        same_records(result["details"], expected["details"])
