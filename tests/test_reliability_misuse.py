"""Misuse: every function of tarvix_cf.cfr_helper, and the two functions that
initialize_helper makes at each call, called with a wrong value for one parameter at a
time. Each call must end in a Python exception that carries the function's traceback
entry (never a crash, a hang or a SystemError, the sign of a broken C-level call), or,
where the function's documented behaviour accepts the value, return normally; afterwards
the module must be as it was and still work."""
import time

import numpy as np
import pandas as pd
import pytest

from tarvix_cf import cfr_helper
from test_reliability_support import (  # noqa: F401 - fixtures
    CONFIG, FEATURES, MODULE_FUNCTIONS, NESTED_FUNCTIONS, OUTCOME, SANITIZED, BoolRaises,
    EqRaises, GetitemRaises, _one_blas_thread, call_guarded, entry_name, library_entries,
    not_implemented, quiet, time_limit, world)

FRAMES = {"df", "train_df", "df_main", "callback_df", "test_df_copy"}
FILES = {"train_file", "test_file"}
RECORD_DICTS = {"vicinity_dict", "optimizer_vicinity", "constrained_variant_features"}
SIZES = {"N", "M", "n"}

# Configuration keys each function reads; a configuration without one of them must fail.
# N, no_of_test_points and invariant_features are optional by design and not dropped
# (without invariant_features the prompt meets the end of its input instead).
CONFIG_KEYS = {
    "sk_feature_selection": ["discard_columns"],
    "sk_model_building": ["unfavorable_outcome", "sklearn_classifier"],
    "sklearn_helper": ["sklearn_classifier"],
    "tq_cf_inference": ["unfavorable_outcome", "lower_quantile", "upper_quantile", "p", "M",
                        "invariant_features", "continuous_percent", "categorical_percent",
                        "global_range_for_continuous", "best_among_local_optimums",
                        "no_of_random_initial_seed", "plot_optimization_flag"],
    "tq_transition_plot": ["unfavorable_outcome", "modelling_type", "lower_quantile",
                           "upper_quantile", "p", "M", "invariant_features", "continuous_percent",
                           "categorical_percent", "global_range_for_continuous",
                           "best_among_local_optimums", "no_of_random_initial_seed"],
    "optimizer_range_helper": ["global_range_for_continuous"],
    "initialize_helper": ["M", "best_among_local_optimums", "no_of_random_initial_seed"],
    "calculate_N_helper": [],
}


# Configuration values whose use runs a hostile method: truth tests, comparisons,
# membership tests and iteration.
HOSTILE_CONFIG_VALUES = {
    "discard_columns": GetitemRaises,
    "unfavorable_outcome": EqRaises,
    "sklearn_classifier": EqRaises,
    "modelling_type": EqRaises,
    "invariant_features": GetitemRaises,
    "global_range_for_continuous": BoolRaises,
    "best_among_local_optimums": BoolRaises,
    "plot_optimization_flag": BoolRaises,
}


def generic_values():
    """Wrong values tried for every parameter."""
    w = world()
    return [
        ("None", None),
        ("int 7", 7),
        ("int -3", -3),
        ("float 2.5", 2.5),
        ("NaN", float("nan")),
        ("inf", float("inf")),
        ("text", "no such thing"),
        ("empty frame", pd.DataFrame()),
        ("one-row frame", w.train_df.head(1).copy()),
        ("frame missing columns", w.train_df.drop(columns=[FEATURES[0], OUTCOME])),
        ("empty dict", {}),
        ("__eq__ raises", EqRaises()),
        ("__bool__ raises", BoolRaises()),
        ("__getitem__ raises", GetitemRaises()),
    ]


def extra_values(function, param, base):
    """Wrong values that only make sense for some parameters."""
    w = world()
    extras = []
    if param in FRAMES and isinstance(base, pd.DataFrame):
        for label, value in [("NaN", np.nan), ("inf", np.inf), ("text", "abc")]:
            frame = base.copy()
            column = next(c for c in frame.columns if pd.api.types.is_numeric_dtype(frame[c]))
            frame[column] = frame[column].astype(object)
            frame.iloc[0, frame.columns.get_loc(column)] = value
            extras.append((f"frame with {label} in a numeric column", frame))
    if param in FILES:
        extras.append(("missing file", w.folder + "/no-such-workbook.xlsx"))
        extras.append(("directory", w.folder))
    if param in RECORD_DICTS:
        first = next(iter(base))
        record = dict(base[first])
        record.popitem()
        extras.append(("record missing a key", {**base, first: record}))
        extras.append(("record is None", {**base, first: None}))
        if "feature_type" in base[first]:
            extras.append(("feature_type whose __eq__ raises",
                           {**base, first: {**base[first], "feature_type": EqRaises()}}))
        numeric = [k for k, v in base[first].items() if isinstance(v, (int, float)) and not isinstance(v, bool)]
        for label, value in [("NaN", float("nan")), ("inf", float("inf"))]:
            extras.append((f"record with {label}", {**base, first: {**base[first], **{k: value for k in numeric}}}))
    if param == "model_info":
        extras.append(("model_info without clf", {"classifier": base["clf"]}))
        extras.append(("unfitted classifier", {"clf": type(base["clf"])()}))
    if param == "poly_model":
        from sklearn.linear_model import LinearRegression

        extras.append(("unfitted regression", LinearRegression()))
    if param == "selected_columns":
        extras.append(("unknown column", FEATURES[:-1] + ["no such column"]))
        extras.append(("empty list", []))
        extras.append(("text instead of list", FEATURES[0]))
        extras.append(("hostile column name", [EqRaises()] + FEATURES[1:]))
    if param == "config":
        extras.append(("config is a list", ["not", "a", "dict"]))
        for key in CONFIG_KEYS.get(function, []):
            extras.append((f"config without {key!r}", {k: v for k, v in CONFIG.items() if k != key}))
            if key in HOSTILE_CONFIG_VALUES:
                hostile = HOSTILE_CONFIG_VALUES[key]()
                extras.append((f"config {key}={hostile!r}", {**CONFIG, key: hostile}))
        if function in ("tq_cf_inference", "tq_transition_plot", "initialize_helper"):
            # Sizes of the search read from the configuration: negative ones fail fast; a
            # huge degree fails in the polynomial transform before any allocation. A huge
            # N is left out: the documented sampling draws N points one by one, so it
            # runs until memory is exhausted instead of failing at once.
            for key, value in [("M", -1), ("M", 10**30), ("N", -5), ("no_of_random_initial_seed", -2),
                               ("M", 2.5), ("N", float("nan")), ("p", float("inf"))]:
                extras.append((f"config {key}={value!r}", {**CONFIG, key: value}))
            extras.append(("config without N and the error threshold",
                           {k: v for k, v in CONFIG.items() if k not in ("N", "tolerable_error_threshold")}))
    if param in SIZES:
        # Negative sizes and a huge degree fail (or give an empty result) at once. A huge N
        # is left out for random_generation_helper and calculate_N_helper, which draw N
        # points one by one as documented.
        extras.append(("size -5", -5))
        if not (param == "N"):
            extras.append(("size 10**30", 10**30))
            extras.append(("size 10**18", 10**18))
    if param in ("num_features", "min_ratio_threshold"):
        extras.append(("size -5", -5))
        extras.append(("size 10**30", 10**30))
    return extras


def cases(function):
    w = world()
    out = []
    for index, (param, base) in enumerate(w.base(function)):
        for label, value in generic_values() + extra_values(function, param, base):
            out.append((index, param, label, value))
    return out


ALL = "every value"
GENERIC_LABELS = {"None", "int 7", "int -3", "float 2.5", "NaN", "inf", "text", "empty frame",
                  "one-row frame", "frame missing columns", "empty dict", "__eq__ raises",
                  "__bool__ raises", "__getitem__ raises"}
NUMBERS = {"int 7", "int -3", "float 2.5", "NaN", "inf", "size -5", "size 10**30", "size 10**18"}
SOME_FRAMES = {"empty frame", "one-row frame", "frame missing columns"}
BAD_CELLS = {f"frame with {v} in a numeric column" for v in ("NaN", "inf", "text")}
BAD_RECORDS = {"record with NaN", "record with inf"}

# Values that a function's documented behaviour accepts: the call may return normally.
# (function, parameter, values, why)
ACCEPTED = [
    # Parameters that are accepted and not used.
    ("calculate_N_helper", "train_df", ALL, "not used"),
    ("calculate_N_helper", "config", ALL, "not used"),
    ("calculate_N_helper", "display_plot", ALL, "not used"),
    ("optimizer_range_helper", "train_df", ALL, "not used"),
    # Names that only enter column names, formatted as text, or an inequality test.
    ("sk_feature_selection", "outcome", GENERIC_LABELS - {"__eq__ raises"}, "compared with != only"),
    ("tq_cf_inference", "outcome", ALL, "only formatted into column names"),
    ("sklearn_pred_helper", "outcome", ALL, "only formatted into a column name"),
    ("calculate_N_helper", "outcome", ALL, "only formatted into a column name"),
    # Numbers that the interpreter's arithmetic and comparisons take.
    ("vicinity_helper", "a", NUMBERS, "arithmetic"),
    ("vicinity_helper", "lb", NUMBERS, "arithmetic"),
    ("vicinity_helper", "ub", NUMBERS, "arithmetic"),
    ("vicinity_helper", "p", NUMBERS, "arithmetic"),
    ("get_N", "M", {"int 7", "size 10**30", "size 10**18"}, "C(3, M) is 0 for M > 3"),
    ("get_N", "num_features", {"int 7", "size 10**30"}, "any non-negative count"),
    ("get_N", "min_ratio_threshold", NUMBERS | {"text"} | SOME_FRAMES, "multiplied by the bracket"),
    ("objective_function", "intercept", NUMBERS | SOME_FRAMES, "added to the sum"),
    ("objective_function", "n", {"int -3", "size -5"}, "range(n) is empty: no term"),
    ("objective_function", "M", {"int -3", "size -5"}, "range(1, M + 1) is empty: no term"),
    ("random_generation_helper", "N", {"int 7", "int -3", "size -5"}, "range(N) draws"),
    ("polynomial_model_helper", "M", {"int 7"}, "a valid degree"),
    ("calculate_N_helper", "N", {"int 7"}, "a valid size"),
    ("calculate_N_helper", "M", {"int 7"}, "a valid degree"),
    ("tq_cf_inference", "test_record_idx", {"int 7"}, "a row label of the test workbook"),
    # Frames the data library handles (missing values, infinities, one row, any frame shown).
    ("display_df", "df", SOME_FRAMES | BAD_CELLS, "any frame can be shown"),
    ("display_df", "insight_col", {"None"}, "the default"),
    ("check_categorical_helper", "df", {"one-row frame"} | BAD_CELLS, "dtype and nunique of any column"),
    ("quantile_helper", "df", {"one-row frame"} | BAD_CELLS - {"frame with text in a numeric column"},
     "quantiles skip missing values"),
    ("quantile_helper", "column_name", {"empty frame"}, "selecting no columns gives an empty result"),
    ("vicinity_helper", "df", {"one-row frame"} | BAD_CELLS, "only the column's type is read"),
    ("tq_transition_plot", "test_df_copy", BAD_CELLS, "only row labels and the predicted column are read"),
    ("plot_optimization_helper", "callback_df", BAD_CELLS, "missing values are plotted as gaps"),
    ("transition_curve_plot", "df", BAD_CELLS, "missing values are plotted as gaps"),
    # Containers read only by iteration, membership or the keys that are present.
    ("random_generation_helper", "vicinity_dict", {"empty frame", "empty dict"} | BAD_RECORDS,
     "no records: a frame without rows; NaN and infinite ends give NaN and infinite draws"),
    ("optimizer_range_helper", "vicinity_dict", BAD_RECORDS, "comparisons with NaN and inf"),
    ("optimizer_range_helper", "selected_columns", {"empty frame", "frame missing columns", "empty dict",
                                                   "empty list"}, "iterated: column labels or nothing"),
    ("optimizer_range_helper", "invariant_features", {"text"} | SOME_FRAMES | {"empty dict"},
     "membership test"),
    ("optimizer_range_helper", "constrained_variant_features", {"text", "empty frame", "empty dict"} | BAD_RECORDS,
     "membership test; a NaN or infinite budget gives a NaN or infinite box"),
    ("initialize_helper", "vicinity_dict", {"record missing a key"} | BAD_RECORDS, "only feature_type is read"),
    ("initialize_helper", "optimizer_vicinity", {"record missing a key"}, "variant_type is not read"),
    ("plot_optimization_helper", "vicinity_dict", {"record missing a key"} | BAD_RECORDS,
     "only feature_type is read"),
    ("plot_optimization_helper", "selected_columns", {"frame missing columns"},
     "len() counts rows, iteration gives column labels"),
    ("random_generation_helper", "selected_columns", {"hostile column name"},
     "only the empty frame's columns; the records give the filled ones"),
    ("random_generation_helper", "selected_columns", {"None", "empty dict", "unknown column", "empty list"},
     "only the empty frame's columns"),
    ("plot_optimization_helper", "vicinity_dict", {"feature_type whose __eq__ raises"},
     "the type is only a legend label"),
    # Configuration values that the documented steps accept.
    ("sk_model_building", "config", {"config unfavorable_outcome=EqRaises()"}, "read and not used"),
    ("tq_cf_inference", "config", {"config no_of_random_initial_seed=-2", "config p=inf"},
     "no random start; an infinitely wide interval is clipped to the quantile bounds"),
    ("tq_transition_plot", "config", {"config no_of_random_initial_seed=-2", "config p=inf"},
     "no random start; an infinitely wide interval is clipped to the quantile bounds"),
    ("initialize_helper", "config", {"config N=-5", "config N=nan", "config p=inf",
                                     "config no_of_random_initial_seed=-2",
                                     "config without N and the error threshold"}, "keys it does not read"),
    ("initialize_helper", "config", {"config M=-1"},
     "a negative degree leaves a constant surrogate: the optimiser stays at its start, which is the result"),
]


def accepted(function, param, label):
    """Why the call may return normally for this value, or None when it must raise."""
    for f, p, values, why in ACCEPTED:
        if f == function and p == param and (values is ALL or label in values):
            return why
    return None


def module_snapshot():
    return {k: v for k, v in vars(cfr_helper).items()}


def check_module_usable(function):
    """The namespace holds the same objects as before, and a few calls still work."""
    assert cfr_helper.get_N(2, 4) == 75
    assert cfr_helper.calculate_mse([1.0, 2.0], [1.0, 2.0]) == 0.0
    w = world()
    if not not_implemented(function):
        status, result = call_guarded(w.function(function), w.args(function))
        assert status == "ok", f"{function} fails with valid arguments after the misuse: {result!r}"


# NaN and infinite arguments make the libraries warn of invalid arithmetic on their way to
# the error or result the test expects.
@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
# (pandas 2.0 warns when it compares a column with a value of another kind)
@pytest.mark.filterwarnings("ignore:elementwise comparison failed:DeprecationWarning")
@pytest.mark.parametrize("function", MODULE_FUNCTIONS + NESTED_FUNCTIONS)
def test_wrong_arguments_raise_and_leave_the_module_usable(function, quiet):
    w = world()
    target = w.function(function)
    before = module_snapshot()
    problems, returned = [], []
    for index, param, label, value in cases(function):
        args = w.args(function)
        args[index] = value
        started = time.monotonic()
        status, result = call_guarded(target, args)
        took = time.monotonic() - started
        where = f"{function}({param}={label})"
        if status == "hang":
            problems.append(f"{where}: {result}")
        elif status == "raised":
            if isinstance(result, SystemError):
                problems.append(f"{where}: SystemError {result}")
            elif entry_name(function) not in library_entries(result):
                problems.append(f"{where}: {type(result).__name__} without the traceback entry")
        elif not accepted(function, param, label):
            returned.append(f"{where} returned {type(result).__name__}")
        # Generous: the suites of several interpreters may share the machine.
        if took > (30 if SANITIZED else 8):
            problems.append(f"{where}: took {took:.1f} s")
    after = module_snapshot()
    assert after.keys() == before.keys()
    assert [k for k in before if after[k] is not before[k]] == []
    assert problems == []
    assert returned == []
    check_module_usable(function)


def test_generic_labels_are_the_generic_values():
    assert {label for label, _ in generic_values()} == GENERIC_LABELS


HUGE_SIZES = [
    # (function, parameter, value, errors that may end the call)
    ("polynomial_model_helper", "M", 5000, (MemoryError, ValueError)),  # terabytes of terms
    # (scikit-learn 1.3 checks the degree with np.isnan, which refuses so large an integer
    # with a TypeError)
    ("polynomial_model_helper", "M", 10**30, (MemoryError, ValueError, OverflowError, TypeError)),
    ("calculate_N_helper", "M", 5000, (MemoryError, ValueError)),
    ("objective_function", "n", 10**30, (IndexError, OverflowError, MemoryError)),  # the pool of positions
    ("objective_function", "M", 10**30, (IndexError,)),  # reaches past coeffs at once
    pytest.param("random_generation_helper", "N", 10**12, (MemoryError,), marks=pytest.mark.skip(
        reason="the documented sampling makes N draws one by one before anything can fail, "
               "so a huge N runs until memory is exhausted instead of failing at once")),
    pytest.param("calculate_N_helper", "N", 10**12, (MemoryError,), marks=pytest.mark.skip(
        reason="draws N points one by one (random_generation_helper), as documented")),
]


@pytest.mark.parametrize("function, param, value, errors", HUGE_SIZES)
def test_huge_sizes_fail_fast(function, param, value, errors, quiet):
    w = world()
    if not_implemented(function):
        pytest.skip(f"{function} is not implemented yet")
    args = w.args(function)
    args[[p for p, _ in w.base(function)].index(param)] = value
    started = time.monotonic()
    with pytest.raises(errors) as caught:
        with time_limit(10):
            w.function(function)(*args)
    assert time.monotonic() - started < (30 if SANITIZED else 5)
    assert entry_name(function) in library_entries(caught.value)
    check_module_usable(function)
