"""Concurrency under the interpreter lock: several threads evaluate objective_function and
run whole counterfactual searches while another thread keeps rebinding the module names
they look up (objective_function, pd, itertools, minimize), with the interpreter switching
threads as often as it can. Errors in the workers are expected (a name may be missing or
a stand-in at the moment it is looked up); a crash, a SystemError or a wrong result once
the names are back is not."""
import collections
import sys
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
