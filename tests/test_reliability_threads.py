"""Concurrency under the interpreter lock: several threads evaluate objective_function and
run whole counterfactual searches while another thread keeps rebinding the module names
they look up (objective_function, pd, itertools, minimize), with the interpreter switching
threads as often as it can. Errors in the workers are expected (a name may be missing or
a stand-in at the moment it is looked up); a crash, a SystemError or a wrong result once
the names are back is not. One path callback called from several threads while its table
is being built."""
import collections
import subprocess
import sys
import textwrap
import threading
import time
import types

import numpy as np
import pytest

from tarvix_cf import cfr_helper
from test_reliability_support import (  # noqa: F401 - fixtures
    SANITIZED, _one_blas_thread, not_implemented, quiet, world)

DURATION = 3.0
OBJECTIVE_THREADS = 4
SEARCH_THREADS = 2


def stand_ins():
    """For each rebound name: the real object and what replaces it for a while (None:
    the name is deleted)."""

    def constant_objective(x, coeffs, intercept, n, M):
        return 0.5

    def raising_objective(x, coeffs, intercept, n, M):
        raise ArithmeticError("stand-in objective")

    fake_itertools = types.SimpleNamespace(
        combinations_with_replacement=__import__("itertools").combinations_with_replacement)
    return {
        "objective_function": (cfr_helper.objective_function, [constant_objective, raising_objective, None]),
        "pd": (cfr_helper.pd, [types.SimpleNamespace(), None]),
        "itertools": (cfr_helper.itertools, [fake_itertools, None]),
        "minimize": (cfr_helper.minimize, [None]),
    }


def test_rebinding_module_names_while_threads_call_never_crashes(quiet):
    for name in ("objective_function", "tq_cf_inference"):
        if not_implemented(name):
            pytest.skip(f"{name} is not implemented yet")
    w = world()
    x = [float(v) for v in w.x]
    coeffs, intercept = w.poly_model.coef_, float(w.poly_model.intercept_)
    expected_objective = cfr_helper.objective_function(x, coeffs, intercept, 3, 2)
    expected_search = cfr_helper.tq_cf_inference(*w.args("tq_cf_inference"))
    names = stand_ins()

    stop = threading.Event()
    outcomes = collections.Counter()
    bad = []
    lock = threading.Lock()

    def record(kind, exc=None):
        with lock:
            outcomes[kind] += 1
            if isinstance(exc, SystemError):
                bad.append(repr(exc))

    objective = cfr_helper.objective_function  # the library's, whatever the name holds

    def objective_worker(i):
        # Alternate the native path (lists and arrays of floats) and the object path (ints).
        args = [(x, coeffs, intercept, 3, 2), (np.array(x), coeffs, intercept, 3, 2),
                ([int(v) for v in x], list(coeffs), intercept, 3, 2)]
        k = 0
        while not stop.is_set():
            try:
                objective(*args[k % 3])
                record("objective ok")
            except Exception as exc:  # noqa: BLE001 - errors are expected while names are rebound
                record(f"objective {type(exc).__name__}", exc)
            k += 1

    def search_worker(i):
        while not stop.is_set():
            try:
                cfr_helper.tq_cf_inference(*w.args("tq_cf_inference"))
                record("search ok")
            except Exception as exc:  # noqa: BLE001
                record(f"search {type(exc).__name__}", exc)

    def rebinder():
        k = 0
        while not stop.is_set():
            for name, (real, replacements) in names.items():
                replacement = replacements[k % len(replacements)]
                if replacement is None:
                    vars(cfr_helper).pop(name, None)
                else:
                    setattr(cfr_helper, name, replacement)
                time.sleep(0.0005)
                setattr(cfr_helper, name, real)
                record("rebinds")
            k += 1
            time.sleep(0.01)  # a while with every name in place

    previous_interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    threads = [threading.Thread(target=objective_worker, args=(i,)) for i in range(OBJECTIVE_THREADS)]
    threads += [threading.Thread(target=search_worker, args=(i,)) for i in range(SEARCH_THREADS)]
    threads.append(threading.Thread(target=rebinder))
    try:
        for t in threads:
            t.start()
        time.sleep(DURATION * (3 if SANITIZED else 1))
    finally:
        stop.set()
        for t in threads:
            t.join(60)
        sys.setswitchinterval(previous_interval)
        for name, (real, _) in names.items():
            setattr(cfr_helper, name, real)
    print("\n" + ", ".join(f"{k}: {v}" for k, v in sorted(outcomes.items())))

    assert not any(t.is_alive() for t in threads)
    assert bad == []
    assert outcomes["objective ok"] > 100 and outcomes["rebinds"] > 100
    assert outcomes["search ok"] + sum(v for k, v in outcomes.items() if k.startswith("search ")) > 2
    # The names are back: the same answers as before the threads ran.
    assert cfr_helper.objective_function(x, coeffs, intercept, 3, 2) == expected_objective
    assert cfr_helper.tq_cf_inference(*w.args("tq_cf_inference")) == expected_search


# Run in a fresh interpreter, argument: the number of rounds. In each round the optimiser
# stand-in feeds the path callback of initialize_helper 200 rows of floats, which the
# recorder collects, then calls it from four threads at once with rows of integers: the
# first such row makes the recorder build its table (under pandas 3 a column at a time,
# each step running pandas code), and the other threads come in meanwhile. Their rows go
# into the table row by row, as the written steps would enter them, and pandas' own
# enlargement is no more safe from threads there than in the written steps: a row may be
# lost or raise ValueError, and two calls that read the same iteration count write the
# same label, a column at a time. None of that is a crash or a SystemError, and the
# collected rows come out as they went in.
PATH_CALLBACK_FROM_THREADS = """
    import sys, threading, types
    import numpy as np
    from tarvix_cf import cfr_helper

    FEATURES, FLOAT_ROWS, THREADS, CALLS = 40, 200, 4, 5
    columns = [f"f{i}" for i in range(FEATURES)]
    vicinity = {c: {"feature_type": "continuous"} for c in columns}
    box = {c: {"initialize": 1.0, "lower_bound_value": 0.0, "upper_bound_value": 10.0} for c in columns}
    terms = 1 + FEATURES + FEATURES * (FEATURES + 1) // 2
    model = types.SimpleNamespace(coef_=np.linspace(0.0, 1.0, terms), intercept_=0.5)
    config = {"M": 2, "best_among_local_optimums": False, "no_of_random_initial_seed": 1}
    integer_values = {100.0 * t + k for t in range(THREADS) for k in range(CALLS)}

    def integer_rows(t):
        start.wait()
        for k in range(CALLS):
            try:
                callback([100 * t + k] * FEATURES)
            except Exception as exc:
                errors.append(exc)

    def minimize(fun, x0, args=(), bounds=None, callback=None):
        if getattr(callback, "__name__", "") == "callback_func":
            globals()["callback"] = callback
            for k in range(FLOAT_ROWS):
                callback([k + 0.5] * FEATURES)
            threads = [threading.Thread(target=integer_rows, args=(t,)) for t in range(THREADS)]
            previous = sys.getswitchinterval()
            sys.setswitchinterval(1e-6)
            try:
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
            finally:
                sys.setswitchinterval(previous)
        return types.SimpleNamespace(success=True, x=list(x0), fun=0.0)

    cfr_helper.minimize = minimize
    for round in range(int(sys.argv[1])):
        start, errors = threading.Barrier(THREADS), []
        table = cfr_helper.initialize_helper(vicinity, columns, box, model, config)[2]
        assert not any(isinstance(exc, SystemError) for exc in errors), errors
        # Every call that raised nothing counted its iteration.
        assert callback.iteration == FLOAT_ROWS + THREADS * CALLS - len(errors), (callback.iteration, errors)
        assert list(table.columns) == ["objective value"] + columns
        assert all(str(dtype) == "float64" for dtype in table.dtypes)
        assert list(table.index[:FLOAT_ROWS]) == list(range(1, FLOAT_ROWS + 1))
        assert (table.iloc[:FLOAT_ROWS, 1:].to_numpy() == np.arange(FLOAT_ROWS)[:, None] + 0.5).all()
        later = table.iloc[FLOAT_ROWS:]
        assert 1 <= len(later) and set(later.index) <= set(range(FLOAT_ROWS + 1, FLOAT_ROWS + THREADS * CALLS + 1))
        assert set(later.iloc[:, 1:].to_numpy().ravel()) <= integer_values
        print("round", round, "ok")
"""


def test_path_callback_called_from_several_threads_while_its_table_is_built():
    """The path callback is an ordinary function: calls from other threads that come while
    one call builds the recorded table do not crash and leave the table whole; their rows
    go into it row by row. A few runs of two rounds, each in a fresh interpreter."""
    runs, rounds = 3, 2
    for run in range(runs):
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(PATH_CALLBACK_FROM_THREADS), str(rounds)],
                              capture_output=True, text=True, timeout=600)
        assert proc.returncode == 0, f"run {run}: exit {proc.returncode}\n{proc.stdout}{proc.stderr[-3000:]}"
        assert proc.stdout.splitlines() == [f"round {r} ok" for r in range(rounds)], proc.stdout
