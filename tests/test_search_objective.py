"""The surrogate objective: the native evaluation against the object arithmetic."""
import itertools
import math
import traceback

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.preprocessing import PolynomialFeatures

from tarvix_cf import cfr_helper


def reference(x, coeffs, intercept, n, M):
    """The evaluation order of the objective, in plain interpreter arithmetic."""
    total = 0
    total = total + intercept
    total = total + coeffs[0]
    term = 1
    for m in range(1, M + 1):
        for combination in itertools.combinations_with_replacement(range(n), m):
            product = 1
            for i in combination:
                product = product * x[i]
            total = total + coeffs[term] * product
            term = term + 1
    return total


class Seq(list):
    """A list the native evaluation does not take: forces the object path."""


def outcome(call):
    try:
        value = call()
    except Exception as error:  # noqa: BLE001 - the error itself is compared
        return ("error", type(error), str(error))
    return ("value", type(value), value.hex() if isinstance(value, float) else value)


def same(*calls):
    results = [outcome(call) for call in calls]
    assert all(r == results[0] for r in results), results
    return results[0]


def terms(n, M):
    return math.comb(n + M, M) if M >= 0 else 1


def random_case(rng, n, M, scale):
    x = rng.normal(size=n) * scale
    coeffs = rng.normal(size=terms(n, M)) * scale
    return x, coeffs, np.float64(rng.normal())


@pytest.mark.parametrize("n", [0, 1, 2, 3, 5, 8])
@pytest.mark.parametrize("M", [-2, 0, 1, 2, 3, 4])
def test_native_equals_object_arithmetic_on_random_inputs(n, M):
    rng = np.random.default_rng(1000 * n + M + 7)
    for scale in (1e-3, 1.0, 37.5, 1e6):
        x, coeffs, intercept = random_case(rng, n, M, scale)
        cases = [
            (x, coeffs, intercept),
            (list(x), list(coeffs), intercept),  # lists of NumPy floats
            (x.tolist(), coeffs.tolist(), float(intercept)),  # plain floats
            (x.tolist(), coeffs, float(intercept)),
            (tuple(x.tolist()), tuple(coeffs.tolist()), 3),  # an int intercept
            (x[::-1].copy()[::-1], coeffs, intercept),  # a strided view
        ]
        for xs, cs, b in cases:
            kind, value_type, value = same(
                lambda: cfr_helper.objective_function(xs, cs, b, n, M),
                lambda: cfr_helper.objective_function(Seq(xs), Seq(cs), b, n, M),
                lambda: reference(xs, cs, b, n, M),
            )
            assert kind == "value"


@pytest.mark.parametrize(
    "xs, cs, b, expected_type",
    [
        (np.array([1.5, 2.0]), np.arange(6.0), 0.5, np.float64),
        ([1.5, 2.0], np.arange(6.0), 0.5, np.float64),
        (np.array([1.5, 2.0]), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0], 0.5, np.float64),
        ([1.5, 2.0], [0.0, 1.0, 2.0, 3.0, 4.0, 5.0], 0.5, float),
        ([1.5, 2.0], [0.0, 1.0, 2.0, 3.0, 4.0, 5.0], np.float64(0.5), np.float64),
        ([np.float64(1.5), 2.0], [0.0, 1.0, 2.0, 3.0, 4.0, 5.0], 0.5, np.float64),
    ],
)
def test_result_type_follows_the_operands(xs, cs, b, expected_type):
    value = cfr_helper.objective_function(xs, cs, b, 2, 2)
    assert type(value) is expected_type
    assert value == reference(xs, cs, b, 2, 2)


def test_worked_example_two_features_degree_two():
    c = [0.5, 1.0, -2.0, 0.25, 3.0, -1.5]
    b = 0.125
    expected = b + c[0] + 2 * c[1] + 3 * c[2] + 4 * c[3] + 6 * c[4] + 9 * c[5]
    assert cfr_helper.objective_function(np.array([2.0, 3.0]), np.array(c), b, 2, 2) == expected
    assert cfr_helper.objective_function([2, 3], c, b, 2, 2) == expected


def test_one_feature_is_a_power_series():
    c = [0.5, 2.0, -1.0, 0.25]
    value = cfr_helper.objective_function([3.0], c, 1.0, 1, 3)
    assert value == 1.0 + 0.5 + 2.0 * 3 - 1.0 * 9 + 0.25 * 27


@pytest.mark.parametrize("n, M", [(0, 0), (0, 3), (4, 0), (4, -1), (3, -5)])
def test_only_the_bias_when_there_are_no_terms(n, M):
    # x is not read at all: None stands in for it
    value = cfr_helper.objective_function(None, np.array([0.75, 9.0]), np.float64(0.25), n, M)
    assert value == 1.0 and type(value) is np.float64


def test_surplus_entries_are_ignored():
    short = cfr_helper.objective_function([1.0, 2.0], [1.0, 2.0, 3.0], 0.0, 2, 1)
    assert cfr_helper.objective_function([1.0, 2.0, 99.0], [1.0, 2.0, 3.0, 99.0], 0.0, 2, 1) == short


@pytest.mark.parametrize(
    "x, coeffs, n, M, error",
    [
        (np.array([1.0, 2.0]), np.arange(10.0), 3, 2, IndexError),  # x too short
        ([1.0, 2.0], [1.0] * 10, 3, 2, IndexError),
        ((1.0, 2.0), [1.0] * 10, 3, 2, IndexError),
        (np.array([1.0, 2.0, 3.0]), np.arange(9.0), 3, 2, IndexError),  # one coefficient short
        ([1.0, 2.0, 3.0], [1.0] * 9, 3, 2, IndexError),
        ([1.0, 2.0, 3.0], [], 3, 2, IndexError),
        (np.array([1.0, 2.0]), np.arange(6.0), 2.0, 2, TypeError),  # n not an integer
        (np.array([1.0, 2.0]), np.arange(6.0), 2, 2.0, TypeError),  # M not an integer
        (np.array([1.0, 2.0]), np.arange(6.0), 2, "2", TypeError),  # M + 1 fails
        (np.array([[1.0, 2.0]]), np.arange(6.0), 2, 2, IndexError),  # a 2-D x
        (np.array([1.0, 2.0]), np.arange(6.0).reshape(1, 6), 2, 2, IndexError),  # 2-D coeffs
    ],
)
def test_errors_are_those_of_the_object_arithmetic(x, coeffs, n, M, error):
    native = outcome(lambda: cfr_helper.objective_function(x, coeffs, 0.5, n, M))
    expected = outcome(lambda: reference(x, coeffs, 0.5, n, M))
    assert native == expected
    assert native[1] is error


def test_error_carries_the_traceback_entry():
    with pytest.raises(IndexError) as info:
        cfr_helper.objective_function(np.array([1.0]), np.arange(6.0), 0.0, 2, 2)
    assert traceback.extract_tb(info.tb)[-1].name == "tarvix_cf.cfr_helper.objective_function"


def test_floating_point_errors_follow_numpy_settings():
    x, coeffs = np.array([1e200, 1e200]), np.array([0.0, 1.0, 1.0, 1.0, 1.0, 1.0])
    with np.errstate(all="raise"):
        native = outcome(lambda: cfr_helper.objective_function(x, coeffs, np.float64(0.0), 2, 2))
        expected = outcome(lambda: reference(x, coeffs, np.float64(0.0), 2, 2))
        assert native == expected and native[1] is FloatingPointError
        tiny = np.array([1e-200, 1e-200])
        assert outcome(lambda: cfr_helper.objective_function(tiny, coeffs, 0.0, 2, 2)) == \
            outcome(lambda: reference(tiny, coeffs, 0.0, 2, 2))
    with np.errstate(all="ignore"):
        assert cfr_helper.objective_function(x, coeffs, 0.0, 2, 2) == np.inf
        nan = cfr_helper.objective_function(np.array([np.inf, 0.0]), coeffs, 0.0, 2, 2)
        assert np.isnan(nan) and type(nan) is np.float64
    assert cfr_helper.objective_function([1e200, 1e200], coeffs.tolist(), 0.0, 2, 2) == float("inf")


def test_itertools_is_looked_up_in_the_module(monkeypatch):
    class Reversed:
        @staticmethod
        def combinations_with_replacement(items, m):
            return reversed(list(itertools.combinations_with_replacement(items, m)))

    x, c = np.array([2.0, 3.0]), np.array([0.0, 1.0, 10.0, 100.0, 1000.0, 10000.0])
    plain = cfr_helper.objective_function(x, c, 0.0, 2, 2)
    monkeypatch.setattr(cfr_helper, "itertools", Reversed)
    # reversed term order pairs the coefficients with other products
    assert cfr_helper.objective_function(x, c, 0.0, 2, 2) == 3.0 + 20.0 + 900.0 + 6000.0 + 40000.0
    assert plain != 3.0 + 20.0 + 900.0 + 6000.0 + 40000.0
    # no degree, no lookup
    monkeypatch.delattr(cfr_helper, "itertools")
    assert cfr_helper.objective_function(x, c, 0.0, 2, 0) == 0.0
    with pytest.raises(NameError, match="name 'itertools' is not defined"):
        cfr_helper.objective_function(x, c, 0.0, 2, 2)
    with pytest.raises(NameError, match="name 'itertools' is not defined"):
        cfr_helper.objective_function(x, c, 0.0, 0, 1)


@pytest.mark.parametrize("n, M", [(3, 2), (4, 3), (2, 1)])
def test_equals_the_fitted_surrogate_prediction(n, M):
    rng = np.random.default_rng(n * 10 + M)
    X = rng.uniform(-2, 2, size=(60, n))
    y = np.sin(X).sum(axis=1)
    features = PolynomialFeatures(degree=M)
    model = LinearRegression().fit(features.fit_transform(X), y)
    for point in rng.uniform(-2, 2, size=(5, n)):
        value = cfr_helper.objective_function(point, model.coef_, model.intercept_, n, M)
        predicted = model.predict(features.transform(point.reshape(1, -1)))[0]
        assert value == pytest.approx(predicted, rel=1e-12, abs=1e-12)


def test_called_by_the_optimiser():
    from scipy.optimize import Bounds, minimize

    coeffs = np.array([0.0, -1.0, 0.5, 1.0, 0.0, 1.0])
    result = minimize(cfr_helper.objective_function, np.array([3.0, 3.0]), args=(coeffs, 0.0, 2, 2),
                      bounds=Bounds([-5, -5], [5, 5]))
    assert result.success
    assert result.x == pytest.approx([0.5, -0.25], abs=1e-4)
