"""Feature type, quantile bounds and sampling interval of one feature."""
import math
import traceback

import numpy as np
import pandas as pd
import pytest

from tarvix_cf import cfr_helper


@pytest.mark.parametrize(
    "values, expected",
    [
        (list(range(15)) * 2, True),  # default integer type, exactly 15 distinct values
        (list(range(16)) * 2, False),  # 16 distinct values
        ([0, 1, 0, 1], True),
        ([0.0, 1.0, 0.0, 1.0], False),  # floating point is continuous even with two values
        ([f"t{i}" for i in range(40)], True),  # text: categorical whatever the count
        (pd.Series([f"t{i}" for i in range(40)], dtype=object), True),  # object dtype
        (pd.Series(list(range(40)), dtype=object), True),
        (pd.Series([1, 2, 3], dtype="int32"), False),  # not the default integer type
        ([True, False, True], False),
    ],
)
def test_check_categorical_helper(values, expected):
    df = pd.DataFrame({"c": values})
    result = cfr_helper.check_categorical_helper(df, "c")
    assert result is expected


def test_check_categorical_helper_reads_both_values_before_testing():
    # nunique is taken for every column, also when the type alone decides.
    class Frame(dict):
        pass

    class Column:
        dtype = np.dtype("float64")

        def nunique(self):
            raise RuntimeError("nunique called")

    with pytest.raises(RuntimeError, match="nunique called"):
        cfr_helper.check_categorical_helper(Frame(c=Column()), "c")


def test_quantile_helper_uses_the_default_interpolation():
    df = pd.DataFrame({"c": [1.0, 2.0, 4.0, 8.0, 16.0]})
    lb, ub = cfr_helper.quantile_helper(df, "c", 0.1, 0.9)
    assert (lb, ub) == (df["c"].quantile(0.1), df["c"].quantile(0.9))
    assert lb == pytest.approx(1.4) and ub == pytest.approx(12.8)


def test_quantile_helper_missing_column():
    with pytest.raises(KeyError) as info:
        cfr_helper.quantile_helper(pd.DataFrame({"c": [1.0]}), "d", 0.1, 0.9)
    entries = [frame.name for frame in traceback.extract_tb(info.tb)]
    assert "tarvix_cf.cfr_helper.quantile_helper" in entries


FLOATS = pd.DataFrame({"c": np.linspace(0.0, 1.0, 11)})
INTS = pd.DataFrame({"c": list(range(10))})


@pytest.mark.parametrize(
    "df, a, lb, ub, p, expected",
    [
        # inside the bounds: full width p percent of ub - lb
        (FLOATS, 50.0, 0.0, 100.0, 20, (40.0, 60.0, "continuous")),
        # clipped at either end
        (FLOATS, 5.0, 0.0, 100.0, 20, (0.0, 15.0, "continuous")),
        (FLOATS, 95.0, 0.0, 100.0, 20, (85.0, 100.0, "continuous")),
        # far above ub: the lower end stays a - interval, the ends are reversed
        (FLOATS, 200.0, 0.0, 100.0, 20, (190.0, 100.0, "continuous")),
        # far below lb: the mirror case
        (FLOATS, -200.0, 0.0, 100.0, 20, (0.0, -190.0, "continuous")),
        # p = 0 and a constant column: half-width 0
        (FLOATS, 30.0, 0.0, 100.0, 0, (30.0, 30.0, "continuous")),
        (FLOATS, 7.0, 7.0, 7.0, 20, (7.0, 7.0, "continuous")),
        # lower_quantile above upper_quantile: negative half-width, same formulas
        (FLOATS, 50.0, 100.0, 0.0, 20, (100.0, 0.0, "continuous")),
        # categorical: clipped ends 2.3 and 4.1 are rounded outwards to 2 and 5
        (INTS, 3.2, 0.0, 9.0, 20, (2, 5, "categorical")),
        (INTS, 3, 0, 9, 0, (3, 3, "categorical")),
        # rounding after clipping: 0.5 is clipped to lb = 0.5 and floored to 0
        (INTS, 1.0, 0.5, 9.0, 50, (0, 4, "categorical")),
    ],
)
def test_vicinity_helper(df, a, lb, ub, p, expected):
    result = cfr_helper.vicinity_helper(df, "c", a, lb, ub, p)
    assert isinstance(result, tuple)
    assert len(result) == 3 and result[2] == expected[2]
    if expected[2] == "categorical":
        assert result[:2] == expected[:2]
        assert all(type(v) is int for v in result[:2])
    else:
        assert result[:2] == pytest.approx(expected[:2])


def test_vicinity_helper_keeps_the_difference_on_equality():
    # a - interval equal to lb keeps the difference object itself, not lb
    lo, hi, _ = cfr_helper.vicinity_helper(FLOATS, "c", np.float64(10.0), 0, 100, 20)
    assert type(lo) is np.float64 and lo == 0.0
    assert hi == 20.0
    lo, hi, _ = cfr_helper.vicinity_helper(FLOATS, "c", 10, 0, 100, 0)
    assert (lo, hi) == (10.0, 10.0)


def test_vicinity_helper_integer_p_is_a_true_division():
    lo, hi, _ = cfr_helper.vicinity_helper(FLOATS, "c", 50, 0, 100, 1)
    assert (lo, hi) == (49.5, 50.5)


def test_vicinity_helper_nan_categorical_end():
    with pytest.raises(ValueError):
        cfr_helper.vicinity_helper(INTS, "c", float("nan"), 0, 9, 20)


def test_vicinity_helper_uses_the_module_names_at_call_time(monkeypatch):
    monkeypatch.setattr(cfr_helper, "check_categorical_helper", lambda df, name: True)
    assert cfr_helper.vicinity_helper(FLOATS, "c", 3.2, 0.0, 9.0, 20) == (2, 5, "categorical")

    class Math:
        floor = staticmethod(lambda v: "floor")
        ceil = staticmethod(lambda v: "ceil")

    monkeypatch.setattr(cfr_helper, "math", Math)
    assert cfr_helper.vicinity_helper(FLOATS, "c", 3.2, 0.0, 9.0, 20) == ("floor", "ceil", "categorical")
    monkeypatch.delattr(cfr_helper, "math")
    with pytest.raises(NameError, match="name 'math' is not defined"):
        cfr_helper.vicinity_helper(FLOATS, "c", 3.2, 0.0, 9.0, 20)


def test_vicinity_helper_text_column_fails_in_the_arithmetic():
    df = pd.DataFrame({"c": ["x", "y"]})
    with pytest.raises(TypeError):
        cfr_helper.vicinity_helper(df, "c", "x", "a", "b", 20)


def test_vicinity_helper_on_real_workbook_column(workbook):
    # integer columns read back from a workbook keep the default integer type
    path = workbook(pd.DataFrame({"k": [1, 2, 3, 4, 5, 2, 3], "x": [0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5]}))
    df = pd.read_excel(path)
    lb, ub = cfr_helper.quantile_helper(df, "k", 0.0, 1.0)
    assert cfr_helper.vicinity_helper(df, "k", 3, lb, ub, 50) == (2, 4, "categorical")
    lb, ub = cfr_helper.quantile_helper(df, "x", 0.0, 1.0)
    assert cfr_helper.vicinity_helper(df, "x", 3.0, lb, ub, 50)[2] == "continuous"
    assert math.isclose(cfr_helper.vicinity_helper(df, "x", 3.0, lb, ub, 50)[0], 1.5)
