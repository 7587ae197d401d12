"""initialize_helper: the multi-start bounded minimisation of the surrogate, its two
nested functions and the path table it records."""
import inspect
import itertools
import random
import traceback

import numpy as np
import pandas as pd
import pytest
from scipy.optimize import Bounds, OptimizeResult, minimize
from sklearn.linear_model import LinearRegression
from sklearn.preprocessing import PolynomialFeatures

from tarvix_cf import cfr_helper
from seeded_draws import draw_for


def py_objective(x, coeffs, intercept, n, M):
    """The surrogate polynomial term by term (the module's objective_function)."""
    total = 0 + intercept + coeffs[0]
    term = 1
    for m in range(1, M + 1):
        for combo in itertools.combinations_with_replacement(range(n), m):
            product = 1
            for i in combo:
                product = product * x[i]
            total = total + coeffs[term] * product
            term += 1
    return total


@pytest.fixture(autouse=True)
def objective(monkeypatch):
    """Both sides evaluate the same objective, so their paths are comparable bit for bit."""
    monkeypatch.setattr(cfr_helper, "objective_function", py_objective)
    return py_objective


def reference_initialize_helper(vicinity_dict, selected_columns, optimizer_vicinity, poly_model, config,
                                minimize=minimize):
    """The minimisation step by step through the libraries, enlarging the path table row
    by row as the iterations come."""
    objective_function = cfr_helper.objective_function
    coeffs, intercept = poly_model.coef_, poly_model.intercept_
    num_features, M = len(selected_columns), config["M"]
    initial_guesses, lower_bounds, upper_bounds = [], [], []
    for column_name in selected_columns:
        vicinity_dict[column_name]["feature_type"]
        initial_guesses.append(optimizer_vicinity[column_name]["initialize"])
        lower_bounds.append(optimizer_vicinity[column_name]["lower_bound_value"])
        upper_bounds.append(optimizer_vicinity[column_name]["upper_bound_value"])
    bounds = Bounds(lower_bounds, upper_bounds)
    best, k = config["best_among_local_optimums"], config["no_of_random_initial_seed"]
    initialize_df = pd.DataFrame(columns=selected_columns)
    if best:
        random.seed(30)
        for column_name in vicinity_dict.keys():
            feature_type = vicinity_dict[column_name]["feature_type"]
            lb = optimizer_vicinity[column_name]["lower_bound_value"]
            ub = optimizer_vicinity[column_name]["upper_bound_value"]
            draw = draw_for(feature_type)
            initialize_df[column_name] = [draw(lb, ub) for _ in range(k)]
        initialize_df.loc[-1] = initial_guesses
        initialize_df.index = initialize_df.index + 1
        initialize_df = initialize_df.sort_index()
    else:
        initialize_df.loc[0] = initial_guesses

    def enforce_integer_constraint(x):
        for i in range(len(selected_columns)):
            if vicinity_dict[selected_columns[i]]["feature_type"] == "categorical":
                x[i] = int(np.round(x[i]))

    args = (coeffs, intercept, num_features, M)
    points, values = [], []
    for j in range(len(initialize_df)):
        x0 = initialize_df.iloc[j].tolist()
        result = minimize(objective_function, x0, args=args, bounds=bounds, callback=enforce_integer_constraint)
        points.append(list(result.x) if result.success else None)
        values.append(result.fun if result.success else np.nan)
    initialize_df["optimal_point"] = points
    initialize_df["optimal_value"] = values
    row = initialize_df.loc[initialize_df["optimal_value"].idxmin()]
    best_initialize_pt = row.iloc[:-2].tolist()
    callback_df = pd.DataFrame(columns=["objective value"] + selected_columns)

    def callback_func(xk):
        enforce_integer_constraint(xk)
        i = callback_func.iteration
        obj_val = objective_function(xk, *args)
        callback_df.loc[i + 1] = [obj_val] + list(xk)
        callback_func.iteration = callback_func.iteration + 1

    callback_func.iteration = 0
    minimize(objective_function, best_initialize_pt, args=args, bounds=bounds, callback=callback_func)
    optimal_data = callback_df.loc[callback_df["objective value"].idxmin()]
    return list(optimal_data[selected_columns].values), optimal_data["objective value"], callback_df


def fitted_surrogate(n, M=2, seed=1):
    """A degree-M polynomial fitted to a bowl with its minimum inside the box, plus a
    small slope on the last feature."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(0, 10, size=(300, n))
    centre = np.linspace(3.3, 6.6, n)
    y = ((X - centre) ** 2).sum(axis=1) + 0.3 * X[:, -1]
    poly = PolynomialFeatures(degree=M)
    return LinearRegression().fit(poly.fit_transform(pd.DataFrame(X)), y)


def make_inputs(types, starts, lower=0, upper=10):
    columns = [f"f{i}" for i in range(len(types))]
    vicinity_dict = {
        c: {"feature_type": t, "lower_bound": lower, "upper_bound": upper, "lower_vicinity": lower, "upper_vicinity": upper}
        for c, t in zip(columns, types)
    }
    optimizer_vicinity = {
        c: {"initialize": s, "lower_bound_value": lower, "upper_bound_value": upper, "variant_type": "constrained_variant"}
        for c, s in zip(columns, starts)
    }
    return vicinity_dict, columns, optimizer_vicinity


def config(best=False, k=0, M=2):
    return {"M": M, "best_among_local_optimums": best, "no_of_random_initial_seed": k}


class CallbackMarker:
    """SciPy's minimize with every callback run marked, so that an objective can tell the
    evaluations made inside a callback from the optimiser's own, whichever frame of the
    SciPy release at hand calls the callback."""

    def __init__(self):
        self.inside = False

    def minimize(self, fun, x0, callback=None, **kwargs):
        def marked(xk):
            self.inside = True
            try:
                return callback(xk)
            finally:
                self.inside = False

        return minimize(fun, x0, callback=marked, **kwargs)


def block_layout(df):
    """The frame's blocks (dtype and width of each) and whether .values is writable."""
    return sorted((str(b.dtype), len(b.mgr_locs)) for b in df._mgr.blocks), df.values.flags.writeable


class MinimizeSpy:
    """Stands in for the module's minimize: records every call and runs SciPy's
    minimize, or hands back prepared results for the start runs."""

    def __init__(self, start_results=None):
        self.calls = []
        self.start_results = list(start_results or [])

    def __call__(self, fun, x0, **kwargs):
        self.calls.append({"fun": fun, "x0": list(x0), **kwargs})
        if self.start_results:
            return self.start_results.pop(0)
        return minimize(fun, x0, **kwargs)


CASES = [
    pytest.param(["continuous", "continuous"], [8.0, 1.5], config(), id="one-start"),
    pytest.param(["continuous", "categorical", "continuous"], [8.0, 2.0, 5.0], config(True, 3), id="multi-start-categorical"),
    pytest.param(["categorical", "categorical"], [9, 1], config(True, 0), id="multi-start-no-random"),
    pytest.param(["continuous", "categorical", "continuous", "continuous"], [1.0, 7.0, 9.5, 0.5], config(True, 5), id="four-features"),
    pytest.param(["continuous"], [9.0], config(False, 0, M=3), id="one-feature-degree-3"),
]


@pytest.mark.parametrize("types, starts, cfg", CASES)
def test_matches_the_steps_run_through_the_libraries(types, starts, cfg):
    vicinity_dict, columns, optimizer_vicinity = make_inputs(types, starts)
    model = fitted_surrogate(len(types), cfg["M"])

    expected_point, expected_value, expected_df = reference_initialize_helper(
        vicinity_dict, columns, optimizer_vicinity, model, cfg)
    expected_state = random.getstate()
    random.seed(12345)
    point, value, callback_df = cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, model, cfg)

    assert point == expected_point
    assert all(type(v) is np.float64 for v in point)
    assert value == expected_value
    pd.testing.assert_frame_equal(callback_df, expected_df, check_exact=True, check_index_type=True,
                                  check_column_type=True, check_flags=True)
    assert callback_df.index.tolist() == list(range(1, len(callback_df) + 1))
    # Same blocks as the row-by-row table, so .values is as writable as there.
    assert block_layout(callback_df) == block_layout(expected_df)
    if cfg["best_among_local_optimums"]:
        assert random.getstate() == expected_state


def test_path_rows_are_rounded_and_valued_at_the_rounded_point():
    vicinity_dict, columns, optimizer_vicinity = make_inputs(["categorical", "continuous", "categorical"], [9, 9.0, 1])
    model = fitted_surrogate(3)
    cfg = config(True, 2)
    point, value, callback_df = cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, model, cfg)
    assert len(callback_df) >= 2
    for label, row in callback_df.iterrows():
        assert row["f0"] == round(row["f0"]) and row["f2"] == round(row["f2"])
        features = row[columns].to_numpy()
        assert row["objective value"] == py_objective(features, model.coef_, model.intercept_, 3, 2)
    # The optimal point is the first recorded row with the lowest value.
    first_best = callback_df["objective value"].to_numpy().argmin() + 1
    assert point == list(callback_df.loc[first_best, columns])
    assert value == callback_df.loc[first_best, "objective value"]


def test_earliest_iterate_wins_ties(monkeypatch):
    """Recorded values that repeat the lowest value: the earliest such iterate is the
    optimal point."""
    vicinity_dict, columns, optimizer_vicinity = make_inputs(["continuous", "continuous"], [-1.5, 2.0], -2, 2)
    marker = CallbackMarker()

    def rosenbrock(x, coeffs, intercept, n, M):
        value = (1 - x[0]) ** 2 + 100 * (x[1] - x[0] ** 2) ** 2
        # Recorded values to one decimal: the iterates that reach the minimum (0) all
        # record 0.0, on every SciPy release.
        return float(round(value, 1)) if marker.inside else value

    monkeypatch.setattr(cfr_helper, "objective_function", rosenbrock)
    monkeypatch.setattr(cfr_helper, "minimize", marker.minimize)
    model = fitted_surrogate(2)
    point, value, callback_df = cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, model, config())
    values = callback_df["objective value"].tolist()
    assert values.count(min(values)) >= 2
    first = values.index(min(values)) + 1
    assert point == list(callback_df.loc[first, columns])
    assert point != list(callback_df.loc[len(values), columns])
    expected = reference_initialize_helper(vicinity_dict, columns, optimizer_vicinity, model, config(),
                                           minimize=marker.minimize)
    assert point == expected[0]
    pd.testing.assert_frame_equal(callback_df, expected[2], check_exact=True)


class Tagged(float):
    pass


# A value of another kind after rows of floats makes pandas change the column's dtype, which
# it warns about: provoked on purpose here.
@pytest.mark.filterwarnings("ignore:Setting an item of incompatible dtype")
# (and pandas 2.x warns when the minimum is searched in a column of NaN only)
@pytest.mark.filterwarnings("ignore:The behavior of Series.idxmin with all-NA values:FutureWarning")
@pytest.mark.parametrize("first_converted", [1, 2], ids=["every-row", "from-row-2"])
@pytest.mark.parametrize("convert", [
    lambda v: int(round(v)), np.float32, np.array, Tagged, lambda v: None, lambda v: "text",
], ids=["int", "float32", "0d-array", "float-subclass", "None", "str"])
def test_path_table_for_other_objective_values_is_still_the_row_by_row_one(monkeypatch, convert, first_converted):
    """A rebound objective_function whose values in the recording callback are not
    floats, from the first recorded row or after a row of floats: the path table is
    still exactly what row-by-row enlargement gives."""
    vicinity_dict, columns, optimizer_vicinity = make_inputs(["continuous", "continuous"], [8.0, 1.5])
    model = fitted_surrogate(2)
    marker = CallbackMarker()
    recorded = []

    def objective(x, coeffs, intercept, n, M):
        value = py_objective(x, coeffs, intercept, n, M)
        # The optimiser's own evaluations stay floats; the callbacks' are converted.
        if not marker.inside:
            return value
        recorded.append(value)
        return convert(value) if len(recorded) >= first_converted else value

    monkeypatch.setattr(cfr_helper, "objective_function", objective)
    monkeypatch.setattr(cfr_helper, "minimize", marker.minimize)

    def run(initialize_helper, **kwargs):
        recorded.clear()
        try:
            outcome = "ok", initialize_helper(vicinity_dict, columns, optimizer_vicinity, model, config(), **kwargs)
        except Exception as error:  # noqa: BLE001 - the minimum search may refuse such a column
            outcome = "error", type(error)
        assert len(recorded) >= first_converted  # converted values were recorded
        return outcome

    expected = run(reference_initialize_helper, minimize=marker.minimize)
    actual = run(cfr_helper.initialize_helper)
    assert actual[0] == expected[0]
    if expected[0] == "error":
        assert actual[1] is expected[1]
        return
    expected, actual = expected[1], actual[1]
    pd.testing.assert_frame_equal(actual[2], expected[2], check_exact=True, check_index_type=True)
    assert list(actual[2].dtypes) == list(expected[2].dtypes)
    assert [type(v) for v in actual[2]["objective value"]] == [type(v) for v in expected[2]["objective value"]]
    assert block_layout(actual[2]) == block_layout(expected[2])
    assert actual[0] == expected[0]


@pytest.mark.parametrize("columns", [[3, 7], ["a", 7], ["x", "x"]], ids=["int-names", "mixed-names", "duplicate"])
def test_path_table_with_unusual_column_names(columns):
    types = ["continuous", "categorical"]
    vicinity_dict = {c: {"feature_type": t} for c, t in zip(columns, types)}
    optimizer_vicinity = {c: {"initialize": s, "lower_bound_value": 0, "upper_bound_value": 10}
                          for c, s in zip(columns, [8.0, 2.0])}
    model = fitted_surrogate(2)
    expected = reference_initialize_helper(vicinity_dict, list(columns), optimizer_vicinity, model, config())
    actual = cfr_helper.initialize_helper(vicinity_dict, list(columns), optimizer_vicinity, model, config())
    pd.testing.assert_frame_equal(actual[2], expected[2], check_exact=True, check_index_type=True,
                                  check_column_type=True)
    assert actual[0] == expected[0]


# ---------------------------------------------------------------------------------
# Starts


def drawn_starts(vicinity_dict, optimizer_vicinity, k):
    random.seed(30)
    columns = {}
    for c in vicinity_dict:
        lb, ub = optimizer_vicinity[c]["lower_bound_value"], optimizer_vicinity[c]["upper_bound_value"]
        draw = draw_for(vicinity_dict[c]["feature_type"])
        columns[c] = [draw(lb, ub) for _ in range(k)]
    return [[columns[c][r] for c in vicinity_dict] for r in range(k)]


def test_start_runs_and_recording_run(monkeypatch):
    vicinity_dict, columns, optimizer_vicinity = make_inputs(["continuous", "categorical", "continuous"], [8.0, 2.0, 5.0])
    optimizer_vicinity["f1"].update(lower_bound_value=1, upper_bound_value=4)
    optimizer_vicinity["f2"].update(lower_bound_value=5.0, upper_bound_value=5.0)  # pinned
    model = fitted_surrogate(3)
    spy = MinimizeSpy()
    monkeypatch.setattr(cfr_helper, "minimize", spy)
    cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, model, config(True, 4))

    assert len(spy.calls) == 6
    starts = [call["x0"] for call in spy.calls[:5]]
    assert starts[0] == [8.0, 2.0, 5.0]
    assert starts[1:] == drawn_starts(vicinity_dict, optimizer_vicinity, 4)
    for start in starts[1:]:
        assert start[1] in (1, 2, 3, 4)
        assert 0 <= start[0] <= 10 and start[2] == 5.0
    for call in spy.calls:
        assert set(call) == {"fun", "x0", "args", "bounds", "callback"}
        assert call["fun"] is py_objective
        coeffs, intercept, n, M = call["args"]
        assert coeffs is model.coef_ and intercept == model.intercept_ and type(n) is int and n == 3 and M == 2
    assert all(call["bounds"] is spy.calls[0]["bounds"] for call in spy.calls)
    assert list(spy.calls[0]["bounds"].lb) == [0, 1, 5.0] and list(spy.calls[0]["bounds"].ub) == [10, 4, 5.0]
    enforce = spy.calls[0]["callback"]
    assert all(call["callback"] is enforce for call in spy.calls[:5])
    assert spy.calls[5]["callback"].__name__ == "callback_func"


def result(fun, success=True, x=(0.0, 0.0)):
    return OptimizeResult(fun=fun, success=success, x=np.array(x))


@pytest.mark.parametrize("funs, successes, winner", [
    ([1.0, 1.0, 1.0], [True, True, True], 0),      # the test start wins ties
    ([2.0, 0.5, 0.5], [True, True, True], 1),      # the earlier random start wins ties
    ([2.0, 0.1, 0.5], [True, False, True], 2),     # a start without success is never chosen
    ([2.0, 0.1, 0.5], [True, False, False], 0),
    ([3.0, 0.1, 0.5, 0.2], [False, False, True, True], 3),
], ids=["test-start-tie", "random-tie", "skip-failed", "only-test-start", "failed-test-start"])
def test_choice_of_the_winning_start(monkeypatch, funs, successes, winner):
    vicinity_dict, columns, optimizer_vicinity = make_inputs(["continuous", "continuous"], [8.0, 1.5])
    model = fitted_surrogate(2)
    k = len(funs) - 1
    spy = MinimizeSpy([result(f, s, x=(7.0, 7.0)) for f, s in zip(funs, successes)])
    monkeypatch.setattr(cfr_helper, "minimize", spy)
    cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, model, config(True, k))
    assert len(spy.calls) == k + 2
    # The recording run starts from the winner's start values, not from its optimum.
    assert spy.calls[-1]["x0"] == spy.calls[winner]["x0"]
    assert spy.calls[-1]["x0"] != [7.0, 7.0]


def test_no_successful_start_is_an_error(monkeypatch):
    vicinity_dict, columns, optimizer_vicinity = make_inputs(["continuous", "continuous"], [8.0, 1.5])
    spy = MinimizeSpy([result(1.0, False) for _ in range(3)])
    monkeypatch.setattr(cfr_helper, "minimize", spy)
    with pytest.raises(RuntimeError, match=r"no start of the minimisation succeeded \(3 starts tried\)") as info:
        cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, fitted_surrogate(2), config(True, 2))
    assert len(spy.calls) == 3
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "tarvix_cf.cfr_helper.initialize_helper"


def test_single_start_leaves_the_random_generator_alone(monkeypatch):
    vicinity_dict, columns, optimizer_vicinity = make_inputs(["categorical", "continuous"], [9, 9.0])
    spy = MinimizeSpy()
    monkeypatch.setattr(cfr_helper, "minimize", spy)
    random.seed(99)
    before = random.getstate()
    cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, fitted_surrogate(2), config(False, "unused"))
    assert random.getstate() == before
    assert [call["x0"] for call in spy.calls] == [[9, 9.0], [9, 9.0]]


def test_reseeds_even_without_random_starts():
    vicinity_dict, columns, optimizer_vicinity = make_inputs(["categorical", "continuous"], [9, 9.0])
    random.seed(99)
    cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, fitted_surrogate(2), config(True, 0))
    random_after = random.random()
    random.seed(30)
    assert random_after == random.random()


def flat_surrogate(n, M=2):
    """A polynomial fitted to a constant: the optimiser stops at any start without one
    iteration."""
    X = np.random.default_rng(2).uniform(0, 10, size=(50, n))
    return LinearRegression().fit(PolynomialFeatures(degree=M).fit_transform(X), np.full(50, 0.7))


def pin_to_starts(optimizer_vicinity):
    for record in optimizer_vicinity.values():
        record.update(lower_bound_value=record["initialize"], upper_bound_value=record["initialize"])


@pytest.mark.parametrize("starts, pinned, cfg, expected_point", [
    ([4.0, 3.5, 2.5], True, config(), [4.0, 4, 2]),
    ([8.0, 2, 7], False, config(True, 3), [8.0, 2, 7]),
    ([0.5, 0.5, 9.0], False, config(), [0.5, 0, 9]),
], ids=["box-pins-every-feature", "flat-multi-start", "flat-one-start"])
def test_run_that_records_nothing_gives_the_rounded_start(monkeypatch, starts, pinned, cfg, expected_point):
    vicinity_dict, columns, optimizer_vicinity = make_inputs(["continuous", "categorical", "categorical"], starts)
    if pinned:
        pin_to_starts(optimizer_vicinity)
        model = fitted_surrogate(3)
    else:
        model = flat_surrogate(3)
    spy = MinimizeSpy()
    monkeypatch.setattr(cfr_helper, "minimize", spy)
    random.seed(99)
    before = random.getstate()

    point, value, callback_df = cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, model, cfg)
    after = random.getstate()

    # Categorical coordinates rounded halves to even into interpreter integers.
    assert point == expected_point
    assert isinstance(point[0], float) and type(point[1]) is int and type(point[2]) is int
    assert value == py_objective(expected_point, model.coef_, model.intercept_, 3, 2)
    if pinned:
        assert value != py_objective(starts, model.coef_, model.intercept_, 3, 2)
    pd.testing.assert_frame_equal(callback_df, pd.DataFrame(columns=["objective value"] + columns))
    # The recording run started from the test start as it stood and called back never.
    assert spy.calls[-1]["x0"] == starts
    assert spy.calls[-1]["callback"].iteration == 0
    # The start runs and the random generator as before.
    k = cfg["no_of_random_initial_seed"]
    if cfg["best_among_local_optimums"]:
        assert [call["x0"] for call in spy.calls[1:-1]] == drawn_starts(vicinity_dict, optimizer_vicinity, k)
        assert after == random.getstate()
    else:
        assert len(spy.calls) == 2 and after == before


def test_random_start_that_wins_and_records_nothing_is_the_result(monkeypatch):
    vicinity_dict, columns, optimizer_vicinity = make_inputs(["categorical", "continuous"], [3, 8.0])
    model = flat_surrogate(2)
    # The second random start has the lowest local optimum; the recording run is real.
    spy = MinimizeSpy([result(1.0), result(0.9), result(0.2), result(0.5)])
    monkeypatch.setattr(cfr_helper, "minimize", spy)

    point, value, callback_df = cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, model,
                                                             config(True, 3))

    winner = drawn_starts(vicinity_dict, optimizer_vicinity, 3)[1]
    assert spy.calls[-1]["x0"] == winner
    assert point == winner and type(point[0]) is int and isinstance(point[1], float)
    assert value == py_objective(winner, model.coef_, model.intercept_, 2, 2)
    assert len(callback_df) == 0


# ---------------------------------------------------------------------------------
# The nested functions


@pytest.fixture
def nested(monkeypatch):
    """The two nested functions of one initialize_helper call."""
    vicinity_dict, columns, optimizer_vicinity = make_inputs(["continuous", "categorical", "categorical"], [8.0, 2.0, 3.0])
    spy = MinimizeSpy()
    monkeypatch.setattr(cfr_helper, "minimize", spy)
    cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, fitted_surrogate(3), config())
    return spy.calls[0]["callback"], spy.calls[-1]["callback"]


def test_enforce_integer_constraint_on_arrays_and_lists(nested):
    enforce, _ = nested
    x = np.array([2.5, 2.5, 3.5])
    assert enforce(x) is None
    assert x.tolist() == [2.5, 2.0, 4.0]  # halves to even, in place, continuous untouched
    values = [0.4, -0.5, 1.6]
    assert enforce(values) is None
    assert values == [0.4, 0, 2] and type(values[1]) is int and type(values[2]) is int
    assert enforce(x=[1.0, 1.0, 1.0]) is None


def test_nested_function_objects(nested, monkeypatch):
    enforce, callback = nested
    assert enforce.__qualname__ == "initialize_helper.<locals>.enforce_integer_constraint"
    assert callback.__qualname__ == "initialize_helper.<locals>.callback_func"
    assert enforce.__module__ == callback.__module__ == "tarvix_cf.cfr_helper"
    assert type(enforce) is type(callback) is type(cfr_helper.initialize_helper)
    assert enforce.__globals__ is callback.__globals__ is vars(cfr_helper)
    assert list(inspect.signature(enforce).parameters) == ["x"]
    assert list(inspect.signature(callback).parameters) == ["xk"]
    assert not hasattr(cfr_helper, "enforce_integer_constraint") and not hasattr(cfr_helper, "callback_func")
    assert callback.iteration >= 1 and "iteration" in callback.__dict__
    callback.iteration = 41
    assert callback.__dict__["iteration"] == 41
    # A fresh pair on every call.
    spy = MinimizeSpy()
    monkeypatch.setattr(cfr_helper, "minimize", spy)
    vicinity_dict, columns, optimizer_vicinity = make_inputs(["continuous"], [8.0])
    cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, fitted_surrogate(1), config())
    assert spy.calls[0]["callback"] is not enforce and spy.calls[-1]["callback"] is not callback


def test_nested_function_errors_carry_their_names(nested):
    enforce, callback = nested
    with pytest.raises(TypeError, match=r"^enforce_integer_constraint\(\) takes exactly 1 positional argument \(0 given\)$") as info:
        enforce()
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == \
        "tarvix_cf.cfr_helper.initialize_helper.enforce_integer_constraint"
    with pytest.raises(IndexError) as info:
        callback(np.array([1.0]))
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == ["tarvix_cf.cfr_helper.initialize_helper.callback_func",
                          "tarvix_cf.cfr_helper.initialize_helper.enforce_integer_constraint"]


def test_error_in_a_callback_passes_through_the_optimiser():
    class Flaky(dict):
        """A vicinity dict whose records can be read only so many times."""
        reads = 0

        def __getitem__(self, key):
            Flaky.reads += 1
            if Flaky.reads > 3:
                raise KeyError("gone")
            return dict.__getitem__(self, key)

    vicinity_dict, columns, optimizer_vicinity = make_inputs(["continuous", "continuous"], [8.0, 1.5])
    with pytest.raises(KeyError, match="gone") as info:
        cfr_helper.initialize_helper(Flaky(vicinity_dict), columns, optimizer_vicinity, fitted_surrogate(2), config())
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert names[1] == "tarvix_cf.cfr_helper.initialize_helper"
    assert names[-2] == "tarvix_cf.cfr_helper.initialize_helper.enforce_integer_constraint"


# ---------------------------------------------------------------------------------
# Failures, in the order of the steps


def test_failures_in_step_order():
    vicinity_dict, columns, optimizer_vicinity = make_inputs(["continuous", "continuous"], [8.0, 1.5])
    model = fitted_surrogate(2)
    with pytest.raises(AttributeError):
        cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, LinearRegression(), {})
    with pytest.raises(KeyError, match="'M'"):
        cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, model, {})
    with pytest.raises(KeyError, match="'f1'"):
        cfr_helper.initialize_helper({"f0": vicinity_dict["f0"]}, columns, optimizer_vicinity, model, {"M": 2})
    with pytest.raises(KeyError, match="'best_among_local_optimums'"):
        cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, model, {"M": 2})
    with pytest.raises(KeyError, match="'no_of_random_initial_seed'"):
        cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, model,
                                     {"M": 2, "best_among_local_optimums": False})
    random.seed(5)
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, model, config(True, 1.5))
    after = random.random()
    random.seed(30)
    assert after == random.random()  # reseeded before the failure
    with pytest.raises(TypeError, match="can only concatenate list"):
        cfr_helper.initialize_helper(vicinity_dict, tuple(columns), optimizer_vicinity, model, config())


def test_callback_called_after_the_call_writes_into_the_returned_path(monkeypatch):
    """The recording callback keeps writing into the very table it filled: a caller
    that holds on to it and calls it again changes that table."""
    captured = []
    real_minimize = cfr_helper.minimize

    def capturing_minimize(*args, **kwargs):
        captured.append(kwargs["callback"])
        return real_minimize(*args, **kwargs)

    monkeypatch.setattr(cfr_helper, "minimize", capturing_minimize)
    vicinity_dict, columns, optimizer_vicinity = make_inputs(["continuous", "continuous"], [9.0, 9.0])
    model = fitted_surrogate(2)
    _, _, path = cfr_helper.initialize_helper(vicinity_dict, columns, optimizer_vicinity, model, config())
    callback = captured[-1]
    rows = len(path)
    callback.iteration = 0
    callback(np.array([1.0, 2.0]))
    callback(np.array([3.0, 4.0]))
    assert list(path.loc[1, columns]) == [1.0, 2.0]
    assert list(path.loc[2, columns]) == [3.0, 4.0]
    assert len(path) == max(rows, 2)
    assert callback.iteration == 2
