"""The shortcuts give what the steps as written give: the seeded draws made directly on
the standard generator, and the change table built in one go.

Each test runs the same call twice, once as it normally runs and once with a module name
rebound to a stand-in that forwards to the very same library objects (which makes the
package take the steps as written), and compares what comes out, the generator's state
and the errors."""
import math
import random
import types

import numpy as np
import pandas as pd
import pytest

from tarvix_cf import cfr_helper


def forwarding_random():
    """A stand-in for the random module that draws from the module's own generator."""
    proxy = types.ModuleType("random_forwarder")
    proxy.seed = lambda *a: random.seed(*a)
    proxy.randint = lambda a, b: random.randint(a, b)
    proxy.uniform = lambda a, b: random.uniform(a, b)
    return proxy


class RecordingFrame(pd.DataFrame):
    """A DataFrame that keeps every column list assigned to it, as given."""

    assigned = []

    def __setitem__(self, key, value):
        RecordingFrame.assigned.append((key, list(value) if isinstance(value, list) else value))
        super().__setitem__(key, value)


def recording_pd():
    proxy = types.ModuleType("pd_recorder")
    proxy.DataFrame = RecordingFrame
    return proxy


def outcome(call):
    """What a call leaves: its result or its error, the assigned lists and the state."""
    RecordingFrame.assigned = []
    try:
        result = ("ok", call())
    except Exception as error:  # noqa: BLE001 - the error is what is compared
        result = ("error", type(error), str(error))
    lists = [(k, [(type(v), v) for v in values]) for k, values in RecordingFrame.assigned]
    return result, lists, random.getstate()


def both_ways(monkeypatch, call):
    """The call with the module's own random, then with the forwarding stand-in; the
    generator is put in the same state before each."""
    monkeypatch.setattr(cfr_helper, "pd", recording_pd())
    start = random.getstate()
    fast = outcome(call)
    random.setstate(start)
    with monkeypatch.context() as m:
        m.setattr(cfr_helper, "random", forwarding_random())
        written = outcome(call)
    return fast, written


def same(fast, written):
    (fr, fl, fs), (wr, wl, ws) = fast, written
    assert fl == wl or _same_lists(fl, wl)
    assert fs == ws
    assert fr[0] == wr[0]
    if fr[0] == "ok":
        pd.testing.assert_frame_equal(fr[1], wr[1], check_exact=True)
    else:
        assert fr[1:] == wr[1:]


def _same_lists(a, b):
    """Lists equal item by item, with NaN equal to NaN and the same types."""
    if len(a) != len(b):
        return False
    for (ka, va), (kb, vb) in zip(a, b):
        if ka != kb or len(va) != len(vb):
            return False
        for (ta, xa), (tb, xb) in zip(va, vb):
            if ta is not tb:
                return False
            if not (xa == xb or (isinstance(xa, float) and math.isnan(xa) and math.isnan(xb))):
                return False
    return True


def block_layout(df):
    """The frame's blocks (dtype and width of each) and whether .values is writable."""
    return sorted((str(b.dtype), len(b.mgr_locs)) for b in df._mgr.blocks), df.values.flags.writeable


def record(kind, low, high):
    return {"feature_type": kind, "lower_vicinity": low, "upper_vicinity": high}


def random_ends(rng):
    """Ends of every kind the draws meet, and some they leave to the library code."""
    choice = rng.integers(0, 11)
    lo, hi = sorted(rng.uniform(-1e3, 1e3, 2))
    if choice == 0:
        return record("continuous", float(lo), float(hi))
    if choice == 1:
        return record("continuous", np.float64(lo), np.float64(hi))
    if choice == 2:
        return record("continuous", np.float64(hi), np.float64(lo))  # reversed ends
    if choice == 3:
        return record("continuous", float(lo), np.float64(hi))  # mixed types
    if choice == 4:
        return record("continuous", int(lo), int(hi) + 1)
    if choice == 5:
        a = int(rng.integers(-50, 50))
        return record("categorical", a, a + int(rng.integers(0, 3)))
    if choice == 6:
        a = int(rng.integers(-2**40, 2**40))
        return record("categorical", a, a + int(rng.integers(1, 2**41)))
    if choice == 7:
        return record("categorical", np.int64(3), np.int64(9))
    if choice == 9:
        a = int(rng.integers(-50, 50))
        return record("categorical", a + int(rng.integers(1, 4)), a)  # reversed ends
    if choice == 10:
        a = float(rng.integers(-50, 50))
        return record("categorical", np.float64(a), a + 2)  # whole-number floats
    return record("categorical", 2**70, 2**70 + 5)  # beyond 64 bits


@pytest.mark.parametrize("seed", range(12))
def test_sampling_draws_the_written_values(monkeypatch, seed):
    rng = np.random.default_rng(seed)
    names = [f"f{i}" for i in range(int(rng.integers(1, 6)))]
    vicinity_dict = {name: random_ends(rng) for name in names}
    N = [0, 1, 7, 40, np.int64(33)][seed % 5]
    fast, written = both_ways(
        monkeypatch, lambda: cfr_helper.random_generation_helper(vicinity_dict, N, names))
    same(fast, written)


@pytest.mark.parametrize("ends, N", [
    (record("categorical", 5, 2), 3),                  # reversed: drawn between them
    (record("categorical", np.float64(3.0), 7.0), 3),  # whole-number floats: drawn as ints
    (record("categorical", float("nan"), 2), 3),       # randint's own error
    (record("categorical", 1.5, 4), 3),                # not whole numbers
    (record("categorical", 2, 4), 2.0),                # N not an integer: range's TypeError
    (record("continuous", "a", "b"), 2),               # no arithmetic: TypeError
    (record("continuous", np.float64(-1e308), np.float64(1e308)), 4),  # b - a overflows
    (record("continuous", np.float64(0.0), np.float64(1e-310)), 6),    # products underflow
    (record("continuous", np.float64(np.nan), np.float64(1.0)), 3),
    (record("continuous", float("inf"), 1.0), 3),
])
@pytest.mark.parametrize("errors", ["ignore", "raise"])
def test_unusual_ends_fail_or_draw_as_written(monkeypatch, ends, N, errors):
    vicinity_dict = {"x": record("continuous", 0.0, 1.0), "y": ends}
    with np.errstate(all=errors):
        fast, written = both_ways(
            monkeypatch, lambda: cfr_helper.random_generation_helper(vicinity_dict, N, ["x", "y"]))
    same(fast, written)


def test_a_rebound_method_of_the_module_is_used(monkeypatch):
    calls = []

    def uniform(a, b):
        calls.append((a, b))
        return 0.25

    monkeypatch.setattr(random, "uniform", uniform)
    df = cfr_helper.random_generation_helper({"x": record("continuous", 1.0, 2.0)}, 3, ["x"])
    assert calls == [(1.0, 2.0)] * 3
    assert df["x"].tolist() == [0.25] * 3


@pytest.mark.parametrize("target, name, kind, ends", [
    ("instance", "random", "continuous", (0.0, 10.0)),
    ("instance", "getrandbits", "categorical", (0, 10)),
    ("instance", "randrange", "categorical", (0, 10)),
    ("class", "_randbelow", "categorical", (0, 10)),
    ("class", "random", "continuous", (0.0, 10.0)),
])
def test_generator_changes_are_followed(monkeypatch, target, name, kind, ends):
    """A generator whose methods are replaced (on the instance or on its class) draws
    through the replacements, as the library code does."""
    original = getattr(random.Random, name)
    fixed = {
        "random": lambda self=None: 0.5,
        "getrandbits": lambda *a: 3,
        "randrange": lambda *a: 7,
        "_randbelow": lambda self, n: n - 1,
    }[name]
    if target == "instance":
        # Through the instance's dictionary, so that undoing removes the entry (undoing a
        # setattr on an instance leaves the class's bound method there in some pytest
        # releases, shadowing every later change of the class).
        monkeypatch.setitem(vars(random._inst), name, fixed)
    else:
        assert name not in vars(random._inst)
        monkeypatch.setattr(random.Random, name, fixed)
    assert getattr(random.Random, name) is not original or target == "instance"
    vicinity_dict = {"x": record(kind, *ends)}
    df = cfr_helper.random_generation_helper(vicinity_dict, 4, ["x"])
    expected = [random.randint(*ends) if kind == "categorical" else random.uniform(*ends) for _ in range(4)]
    assert df["x"].tolist() == expected


class FailingKey:
    """A key of the generator's own dictionary that has the hash of `name` and whose
    comparison fails: looking `name` up on the generator fails."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise RuntimeError("comparison failed")


@pytest.mark.parametrize("name, kind, ends", [
    ("randrange", "categorical", (0, 10)),
    ("random", "continuous", (0.0, 10.0)),
])
def test_a_generator_whose_dictionary_cannot_be_searched_fails_as_written(monkeypatch, name, kind, ends):
    # Put in and taken out by the key itself: looking it up first (as monkeypatch does)
    # would already fail.
    generator_dict, key = vars(random._inst), FailingKey(name)
    generator_dict[key] = None
    try:
        vicinity_dict = {"x": record(kind, *ends)}
        fast, written = both_ways(monkeypatch, lambda: cfr_helper.random_generation_helper(vicinity_dict, 4, ["x"]))
    finally:
        del generator_dict[key]
    assert written[0] == ("error", RuntimeError, "comparison failed")
    same(fast, written)


def test_module_random_rebound_to_another_generator(monkeypatch):
    other = random.Random(5)
    proxy = types.ModuleType("other")
    proxy.seed, proxy.randint, proxy.uniform = other.seed, other.randint, other.uniform
    monkeypatch.setattr(cfr_helper, "random", proxy)
    state = random.getstate()
    df = cfr_helper.random_generation_helper({"x": record("categorical", 0, 100)}, 5, ["x"])
    assert random.getstate() == state
    reference = random.Random(30)
    assert df["x"].tolist() == [reference.randint(0, 100) for _ in range(5)]


def test_draws_are_the_library_calls_values():
    """Against the library called directly: the frame and the state it leaves."""
    vicinity_dict = {"a": record("categorical", -3, 12), "b": record("continuous", np.float64(0.5), np.float64(2.5)),
                     "c": record("continuous", -1.0, 1.0)}
    df = cfr_helper.random_generation_helper(vicinity_dict, 50, list(vicinity_dict))
    after = random.getstate()
    random.seed(30)
    a = [random.randint(-3, 12) for _ in range(50)]
    b = [random.uniform(np.float64(0.5), np.float64(2.5)) for _ in range(50)]
    c = [random.uniform(-1.0, 1.0) for _ in range(50)]
    assert random.getstate() == after
    assert df["a"].tolist() == a and df["b"].tolist() == b and df["c"].tolist() == c


def _box(names, kinds, rng):
    vicinity_dict, optimizer_vicinity = {}, {}
    for name, kind in zip(names, kinds):
        if kind == "categorical":
            lo = int(rng.integers(0, 5))
            hi = lo + int(rng.integers(1, 4))
            start = np.float64(lo)
        else:
            lo, hi = np.float64(rng.uniform(-2, 0)), np.float64(rng.uniform(0.1, 2))
            start = np.float64((lo + hi) / 2)
        vicinity_dict[name] = {"feature_type": kind, "lower_bound": lo, "upper_bound": hi,
                               "lower_vicinity": lo, "upper_vicinity": hi}
        optimizer_vicinity[name] = {"initialize": start, "lower_bound_value": lo, "upper_bound_value": hi,
                                    "variant_type": "constrained_variant"}
    return vicinity_dict, optimizer_vicinity


@pytest.mark.parametrize("seed", range(4))
def test_random_starts_are_the_written_ones(monkeypatch, seed):
    """initialize_helper's random starts: the same starts reach the optimiser (captured
    through a forwarding minimize), the same result and the same generator state."""
    from sklearn.linear_model import LinearRegression
    from sklearn.preprocessing import PolynomialFeatures

    rng = np.random.default_rng(seed)
    names = ["u", "v", "w"]
    kinds = [["continuous", "categorical"][int(k)] for k in rng.integers(0, 2, 3)]
    vicinity_dict, optimizer_vicinity = _box(names, kinds, rng)
    X = rng.uniform(-2, 5, (60, 3))
    y = 3 * X[:, 0] - 2 * X[:, 1] + (X[:, 2] - 1) ** 2 + 0.1 * X[:, 0] * X[:, 1]
    model = LinearRegression().fit(PolynomialFeatures(degree=2).fit_transform(X), y)
    config = {"M": 2, "best_among_local_optimums": True, "no_of_random_initial_seed": 4}

    starts = []
    real_minimize = cfr_helper.minimize

    def minimize(fun, x0, **kw):
        starts.append([(type(v), v) for v in x0])
        return real_minimize(fun, x0, **kw)

    monkeypatch.setattr(cfr_helper, "minimize", minimize)

    def run():
        starts.clear()
        point, value, path = cfr_helper.initialize_helper(vicinity_dict, names, optimizer_vicinity, model, config)
        return point, value, path, list(starts)

    start_state = random.getstate()
    fast = run()
    fast_state = random.getstate()
    random.setstate(start_state)
    with monkeypatch.context() as m:
        m.setattr(cfr_helper, "random", forwarding_random())
        written = run()
    assert random.getstate() == fast_state
    assert fast[0] == written[0] and fast[1] == written[1]
    pd.testing.assert_frame_equal(fast[2], written[2], check_exact=True)
    assert fast[3] == written[3]


# ---------------------------------------------------------------------------------
# The change table of tq_cf_inference


def forwarding_pandas():
    """A stand-in module holding pandas' own names (the same DataFrame class)."""
    proxy = types.ModuleType("pandas_forwarder")
    proxy.__dict__.update({k: v for k, v in vars(pd).items() if not k.startswith("__")})
    return proxy


def change_frames(n, seed, with_text, zero_score):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "age": rng.integers(20, 70, n),
        "grade": rng.integers(1, 6, n),
        "score": rng.normal(5.0, 2.0, n).round(3),
    })
    if zero_score:
        df.loc[::3, "score"] = 0.0
    logit = 0.06 * (df["age"] - 45) + 0.6 * (df["grade"] - 3) - 0.5 * (df["score"] - 5)
    df["outcome"] = (rng.uniform(size=n) < 1 / (1 + np.exp(-logit))).astype(int)
    if with_text:
        df["name"] = [f"r{i}" for i in range(n)]
    return df


def typed(details):
    return [[(k, type(v).__name__, "nan" if isinstance(v, float) and math.isnan(v) else v)
             for k, v in record.items()] for record in details]


@pytest.mark.parametrize("with_text", [False, True])
@pytest.mark.parametrize("zero_score", [False, True])
@pytest.mark.parametrize("columns", [["age", "grade", "score"], ["score", "age"], ["score"]])
def test_change_table_is_the_row_by_row_one(monkeypatch, workbook, with_text, zero_score, columns):
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import FunctionTransformer

    train, test = change_frames(150, 1, with_text, zero_score), change_frames(12, 2, with_text, zero_score)
    features = sorted(set(columns), key=columns.index)
    # Takes the record's values also as an object array: with a text column in the test
    # workbook the record's integer values stay integers in the change table.
    clf = make_pipeline(FunctionTransformer(lambda X: np.asarray(X, dtype=float)), LogisticRegression())
    clf.fit(train[columns].values, train["outcome"])
    train_path, test_path = workbook(train), workbook(test)
    config = {"unfavorable_outcome": 1, "lower_quantile": 0.05, "upper_quantile": 0.95, "p": 30, "M": 2,
              "N": 120, "invariant_features": [], "continuous_percent": 25, "categorical_percent": 40,
              "global_range_for_continuous": False, "best_among_local_optimums": False,
              "no_of_random_initial_seed": 0, "plot_optimization_flag": False}
    assert features

    # The change table is the frame whose records become the details: its blocks are
    # taken when to_dict is called, before anything else can change them.
    tables = []
    real_to_dict = pd.DataFrame.to_dict

    def to_dict(self, *args, **kwargs):
        tables.append((self, block_layout(self)))
        return real_to_dict(self, *args, **kwargs)

    monkeypatch.setattr(pd.DataFrame, "to_dict", to_dict)

    def run():
        tables.clear()
        try:
            result = "ok", cfr_helper.tq_cf_inference(train_path, test_path, "outcome", config, columns,
                                                      {"clf": clf}, 3)
        except Exception as error:  # noqa: BLE001
            result = "error", type(error), str(error)
        return result, list(tables)

    fast, fast_tables = run()
    with monkeypatch.context() as m:
        m.setattr(cfr_helper, "pd", forwarding_pandas())
        written, written_tables = run()
    assert fast[0] == written[0] == "ok", (fast, written)
    assert fast[1]["summary"] == written[1]["summary"]
    assert typed(fast[1]["details"]) == typed(written[1]["details"])
    assert len(fast_tables) == len(written_tables) == 1
    (fast_table, fast_layout), (written_table, written_layout) = fast_tables[0], written_tables[0]
    pd.testing.assert_frame_equal(fast_table, written_table, check_exact=True, check_index_type=True,
                                  check_column_type=True)
    assert fast_layout == written_layout


# ---------------------------------------------------------------------------------
# The transition table of tq_transition_plot

CANCER = ["mean radius", "mean texture", "mean smoothness", "mean concavity", "worst area"]


def transition_config(**changes):
    config = {"unfavorable_outcome": 1, "modelling_type": "sklearn", "lower_quantile": 0, "upper_quantile": 1,
              "p": 100, "M": 2, "N": 80, "invariant_features": [], "continuous_percent": 30,
              "categorical_percent": 30, "global_range_for_continuous": True,
              "best_among_local_optimums": False, "no_of_random_initial_seed": 0}
    config.update(changes)
    return config


@pytest.mark.parametrize("class_type, records", [
    ("int64", [3, 10, 17]),      # rows of numbers: made once
    ("int64", [4]),
    ("int64", []),               # no record: the empty table
    ("int32", [3, 10]),          # NumPy int32 classes: row by row
    ("int8", [3, 10]),           # NumPy int8 classes: row by row
])
def test_transition_table_is_the_row_by_row_one(monkeypatch, cancer_frames, cancer_workbooks, shown_figures,
                                                capsys, class_type, records):
    from sklearn.linear_model import LogisticRegression

    train, test = cancer_frames
    clf = LogisticRegression(max_iter=2000).fit(train[CANCER].values, train["target"].astype(class_type))
    model_info = {"clf": clf}
    config = transition_config(unfavorable_outcome=clf.classes_[1])
    df_copy = pd.DataFrame({"Predicted target": [clf.classes_[1]] * len(records)}, index=pd.Index(records, dtype=int))
    seen = []
    real_curve = cfr_helper.transition_curve_plot

    def curve(df, *args):
        seen.append(df.copy(deep=True))
        return real_curve(df, *args)

    monkeypatch.setattr(cfr_helper, "transition_curve_plot", curve)

    def run():
        return cfr_helper.tq_transition_plot(*cancer_workbooks, "target", config, CANCER, df_copy, model_info)

    fast = run()
    with monkeypatch.context() as m:
        m.setattr(cfr_helper, "pd", forwarding_pandas())
        written = run()
    pd.testing.assert_frame_equal(fast, written, check_exact=True, check_index_type=True, check_column_type=True)
    assert list(fast.dtypes) == list(written.dtypes)
    assert block_layout(fast) == block_layout(written)
    pd.testing.assert_frame_equal(seen[0], seen[1], check_exact=True)
    assert type(fast.index) is type(written.index)
