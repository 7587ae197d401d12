"""Build-once takes of NumPy's classes that fail (an allocation failing while the class is
imported or read): the call that needed them fails with that error, never with another
one nor with a different result, and a later call takes them again."""
import random

import numpy as np

from allocation_sweep import PRELOAD, SWEEP, require_failing_allocations, run_sweep
from seeded_draws import randint

require_failing_allocations()

# A sweep goes on until this many children in a row met no failure: the call then made
# fewer allocations than n. Inside the call the longest such run is about 20.
CLEAN_RUN = 100
LIMIT = 4000

DRAWS = 6

FIRST_CATEGORICAL_DRAW = PRELOAD + SWEEP + r"""
import _testcapi
import numpy as np
import pandas as pd
from tarvix_cf import cfr_helper

limit, clean_run, draws = map(int, sys.argv[1:4])
# Reversed whole-number float32 ends: drawn between the ints 2 and 5.
case = {"x": {"feature_type": "categorical", "lower_vicinity": np.float32(5.0),
              "upper_vicinity": np.float32(2.0)}}

# Every cache of the call but NumPy's number classes, which the first categorical column
# takes: the generator's parts and pandas' frame class through a continuous column, and
# pandas' own path for a column of ints.
cfr_helper.random_generation_helper(
    {"x": {"feature_type": "continuous", "lower_vicinity": 1.0, "upper_vicinity": 2.0}}, 6, ["x"])
pd.DataFrame(columns=["x"])["x"] = [2, 3, 4, 5, 2, 3]


def attempt(n, report):
    _testcapi.set_nomemory(n, n + 1)
    try:
        frame = cfr_helper.random_generation_helper(case, draws, ["x"])
    except BaseException as error:
        _testcapi.remove_mem_hooks()
        report({"error": type(error).__name__, "text": str(error), "place": raised_in(error)})
    else:
        _testcapi.remove_mem_hooks()
        report({"draws": frame["x"].tolist()})


freeze_heap()
print(json.dumps(sweep_until_clean(attempt, lambda outcome: "draws" in outcome, limit, clean_run)))
"""


def seeded_categorical_draws(low, high):
    random.seed(30)
    return [randint(low, high) for _ in range(DRAWS)]


def test_first_categorical_draw_gives_the_draws_or_the_allocations_error():
    expected = seeded_categorical_draws(np.float32(5.0), np.float32(2.0))
    assert expected == seeded_categorical_draws(2, 5)
    outcomes = run_sweep(FIRST_CATEGORICAL_DRAW, LIMIT, CLEAN_RUN, DRAWS)
    assert len(outcomes) < LIMIT, "the call never ran without a failed allocation"

    def verdict(outcome):
        if "signal" in outcome:
            # A child killed while numpy's or pandas' own code ran (3.8's numpy crashes in
            # any() when one of its allocations fails) proves nothing about the library.
            return "theirs" if outcome.get("crashed_in") in ("numpy", "pandas") else "killed"
        if "draws" in outcome:
            return "right" if outcome["draws"] == expected else "wrong draws"
        if outcome["error"] == "MemoryError":
            return "right"
        # Another error raised inside numpy or pandas (SystemError among them) is theirs.
        return "theirs" if outcome["place"] in ("numpy", "pandas") else "wrong error"

    wrong = {n: o for n, o in outcomes.items() if verdict(o) not in ("right", "theirs")}
    assert not wrong, f"children that got another error or other draws: {wrong}"
    # The sweep reached the library's own code: some children fail in it.
    in_library = [n for n, o in outcomes.items() if o.get("place") == "library"]
    assert len(in_library) >= 5, outcomes


# The path table's rows hold NumPy's float64 values: collected while the table is built in
# one go, entered one by one with `.loc` otherwise. The first call of the recording run's
# callback takes NumPy's scalar types; in each child one allocation of that call fails.
# Then a later search runs with every read of a frame's `.loc` inside the callback counted,
# and every import of NumPy through `__import__` that asks for the module itself (as the
# interpreter's PyImport_ImportModule does, with an empty list of names) recorded.
RECORDED_PATH = PRELOAD + SWEEP + r"""
import builtins
import _testcapi
import numpy as np
import pandas as pd
import scipy.optimize
from sklearn.linear_model import LinearRegression
from sklearn.preprocessing import PolynomialFeatures
from tarvix_cf import cfr_helper

limit, clean_run = map(int, sys.argv[1:3])

# A surrogate with its minimum inside the box, away from the start.
grid = np.array([[a, b] for a in np.linspace(-4, 4, 9) for b in np.linspace(-4, 4, 9)])
surrogate = LinearRegression().fit(PolynomialFeatures(2).fit_transform(grid),
                                   (grid[:, 0] - 3) ** 2 + (grid[:, 1] - 1) ** 2 + grid[:, 0] * grid[:, 1] / 4)
features = ["a", "b"]
vicinity = {name: {"feature_type": "continuous"} for name in features}
box = {name: {"initialize": 0.0, "lower_bound_value": -4.0, "upper_bound_value": 4.0} for name in features}
config = {"M": 2, "best_among_local_optimums": False, "no_of_random_initial_seed": 2}

real_minimize = scipy.optimize.minimize
fail_at = None     # the allocation number to fail in the recording run's first callback
in_callback = False
loc_reads = 0
numpy_imports = 0


def watched(callback):
    calls = 0

    def call(xk):
        global fail_at, in_callback
        nonlocal calls
        calls += 1
        if calls == 1 and fail_at is not None:
            n, fail_at = fail_at, None
            _testcapi.set_nomemory(n, n + 1)
            try:
                return callback(xk)
            finally:
                _testcapi.remove_mem_hooks()
        in_callback = True
        try:
            return callback(xk)
        finally:
            in_callback = False
    return call


def minimize(fun, x0, args=(), bounds=None, callback=None):
    if getattr(callback, "__name__", None) == "callback_func":
        callback = watched(callback)
    return real_minimize(fun, x0, args=args, bounds=bounds, callback=callback)


cfr_helper.minimize = minimize

real_loc = pd.DataFrame.loc


def counted_loc(frame):
    global loc_reads
    loc_reads += in_callback
    return real_loc.fget(frame)


pd.DataFrame.loc = property(counted_loc)

real_import = builtins.__import__


def counted_import(name, globals=None, locals=None, fromlist=(), level=0):
    global numpy_imports
    numpy_imports += name == "numpy" and isinstance(fromlist, list) and not fromlist
    return real_import(name, globals, locals, fromlist, level)


def search():
    point, value, path = cfr_helper.initialize_helper(vicinity, features, box, surrogate, config)
    return {"point": repr(point), "value": repr(value), "path": path.to_json(orient="split", double_precision=15),
            "dtypes": [str(t) for t in path.dtypes]}


def attempt(n, report):
    global fail_at, loc_reads, numpy_imports
    if n < 0:
        # The count's control: rows holding a long double objective value are not collected.
        real_objective = cfr_helper.objective_function
        cfr_helper.objective_function = lambda *args: np.longdouble(real_objective(*args))
        cfr_helper.initialize_helper(vicinity, features, box, surrogate, config)
        cfr_helper.objective_function = real_objective
        report({"control_loc_reads": loc_reads})
    # Everything else the search takes once is taken before its first callback.
    fail_at = n if n >= 0 else None
    try:
        search()
        report({"first": None})
    except BaseException as error:
        report({"first": type(error).__name__, "place": raised_in(error)})
    loc_reads = numpy_imports = 0
    builtins.__import__ = counted_import
    try:
        later = search()
    finally:
        builtins.__import__ = real_import
    report({"later": later, "loc_reads": loc_reads, "numpy_imports": numpy_imports})


freeze_heap()
outcomes = {-1: run_child(-1, attempt)}
outcomes.update(sweep_until_clean(attempt, lambda outcome: outcome.get("first", "") is None, limit, clean_run))
print(json.dumps(outcomes))
"""


def test_a_later_search_collects_its_path_again_after_a_failed_take_of_numpys_types():
    outcomes = run_sweep(RECORDED_PATH, LIMIT, CLEAN_RUN)
    clean = outcomes.pop(-1)
    assert len(outcomes) < LIMIT, "the search never ran without a failed allocation"
    assert clean["control_loc_reads"] > 0, "rows entered one by one were not seen"
    assert clean["first"] is None and clean["loc_reads"] == 0 and clean["numpy_imports"] == 0, clean

    def verdict(outcome):
        if "later" not in outcome:
            return "theirs" if outcome.get("crashed_in") in ("numpy", "pandas", "scipy") else "killed"
        if outcome["loc_reads"]:
            return "rows entered one by one"
        return "collected" if outcome["later"] == clean["later"] else "another result"

    wrong = {n: {k: v for k, v in o.items() if k != "later"} for n, o in outcomes.items()
             if verdict(o) not in ("collected", "theirs")}
    assert not wrong, f"later searches that did not collect their path, or gave another result: {wrong}"
    # A failed first search whose take had not stored the types: the later one asks NumPy again.
    asked_again = [n for n, o in outcomes.items() if o.get("first") == "MemoryError" and o.get("numpy_imports")]
    assert asked_again, outcomes
