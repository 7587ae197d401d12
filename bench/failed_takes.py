"""What one failed allocation during a first take of NumPy's classes leads to.

Run by hand from the repository root after `scripts/dev-build` (the interpreter needs
`_testcapi`):

    PYTHONPATH=$PWD python bench/failed_takes.py [--rows 3000]

Two sweeps, one forked child per allocation number n, the n-th allocation failing:

- around the process's first categorical draw between reversed whole-number float32 ends
  (the sweep of tests/test_failed_takes.py): the children counted by outcome;
- around the first call of the recording run's callback, which takes NumPy's scalar types:
  then a later search whose recording run is handed `--rows` iterates is timed. The
  children counted by whether the later search collected its path or entered it row by
  row, with the median time of each group.
"""
import argparse
import collections
import json
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from allocation_sweep import PRELOAD, SWEEP, run_sweep  # noqa: E402
from test_failed_takes import CLEAN_RUN, DRAWS, FIRST_CATEGORICAL_DRAW, LIMIT  # noqa: E402

TIMED_PATH = PRELOAD + SWEEP + r"""
import time
import _testcapi
import numpy as np
import pandas as pd
import scipy.optimize
from sklearn.linear_model import LinearRegression
from sklearn.preprocessing import PolynomialFeatures
from tarvix_cf import cfr_helper

limit, clean_run, rows = map(int, sys.argv[1:4])
grid = np.array([[a, b] for a in np.linspace(-4, 4, 9) for b in np.linspace(-4, 4, 9)])
surrogate = LinearRegression().fit(PolynomialFeatures(2).fit_transform(grid),
                                   (grid[:, 0] - 3) ** 2 + (grid[:, 1] - 1) ** 2)
features = ["a", "b"]
vicinity = {name: {"feature_type": "continuous"} for name in features}
box = {name: {"initialize": 0.0, "lower_bound_value": -4.0, "upper_bound_value": 4.0} for name in features}
config = {"M": 2, "best_among_local_optimums": False, "no_of_random_initial_seed": 2}
iterates = [np.array([4 * np.sin(k), 4 * np.cos(k)]) for k in range(rows)]
real_minimize = scipy.optimize.minimize
fail_at = None
extra_rows = 0
real_loc = pd.DataFrame.loc
loc_reads = 0


def counted_loc(frame):
    global loc_reads
    loc_reads += 1
    return real_loc.fget(frame)


pd.DataFrame.loc = property(counted_loc)


def minimize(fun, x0, args=(), bounds=None, callback=None):
    global fail_at
    if getattr(callback, "__name__", None) == "callback_func":
        if fail_at is not None:
            n, fail_at = fail_at, None
            _testcapi.set_nomemory(n, n + 1)
            try:
                callback(np.array(x0, dtype=float))
            finally:
                _testcapi.remove_mem_hooks()
        for x in iterates[:extra_rows]:
            callback(x.copy())
    return real_minimize(fun, x0, args=args, bounds=bounds, callback=callback)


cfr_helper.minimize = minimize


def attempt(n, report):
    global fail_at, extra_rows, loc_reads
    fail_at = n
    try:
        cfr_helper.initialize_helper(vicinity, features, box, surrogate, config)
        report({"first": None})
    except BaseException as error:
        report({"first": type(error).__name__})
    extra_rows, loc_reads = rows, 0
    start = time.perf_counter()
    cfr_helper.initialize_helper(vicinity, features, box, surrogate, config)
    report({"seconds": time.perf_counter() - start, "row_by_row": loc_reads > rows // 2})


freeze_heap()
print(json.dumps(sweep_until_clean(attempt, lambda outcome: outcome.get("first", "") is None, limit, clean_run)))
"""


def draw_outcome(outcome, expected):
    if "signal" in outcome:
        return f"killed in {outcome.get('crashed_in', '?')}"
    if "draws" in outcome:
        return "the draws of randint(2, 5)" if outcome["draws"] == expected else "other draws"
    if outcome["error"] == "MemoryError" or outcome["place"] in ("library", "numpy", "pandas"):
        where = outcome["place"] if outcome["place"] in ("library", "numpy", "pandas") else "elsewhere"
        return f"{outcome['error']} raised in {where}"
    return f"{outcome['error']}: {outcome['text']}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=3000)
    rows = parser.parse_args().rows
    import random

    random.seed(30)
    expected = [random.randint(2, 5) for _ in range(DRAWS)]
    print(f"Python {sys.version.split()[0]}")
    print("first categorical draw between float32 ends 5.0 and 2.0, one failed allocation:")
    outcomes = run_sweep(FIRST_CATEGORICAL_DRAW, LIMIT, CLEAN_RUN, DRAWS)
    counts = collections.Counter(draw_outcome(o, expected) for o in outcomes.values())
    for outcome, count in counts.most_common():
        print(f"  {count:5d}  {outcome}")

    print(f"a later search recording {rows} rows after one failed allocation in the first callback:")
    outcomes = run_sweep(TIMED_PATH, LIMIT, CLEAN_RUN, rows)
    groups = collections.defaultdict(list)
    for o in outcomes.values():
        first = "first search ran" if o.get("first", "") is None else f"first search: {o.get('first', 'killed')}"
        later = "killed" if "seconds" not in o else ("row by row" if o["row_by_row"] else "collected")
        groups[first, later].append(o.get("seconds", 0.0))
    for (first, later), seconds in sorted(groups.items()):
        print(f"  {len(seconds):5d}  {first:30s} later {later:10s} median {statistics.median(seconds):.3f} s")


if __name__ == "__main__":
    main()
