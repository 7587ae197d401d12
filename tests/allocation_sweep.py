"""Sweeps of failed allocations: a script run in a subprocess forks one child per allocation
number n, has the child make its n-th allocation fail (`_testcapi.set_nomemory(n, n + 1)`)
around one call and report what came of it. The pieces the sweeps share."""
import json
import os
import subprocess
import sys

import pytest


def require_failing_allocations():
    """Skips the calling test module where an allocation cannot be made to fail or where
    no child can be forked."""
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "set_nomemory"):
        pytest.skip("this interpreter's _testcapi cannot make an allocation fail", allow_module_level=True)
    if not hasattr(os, "fork"):
        pytest.skip("the sweep forks one child per failing allocation", allow_module_level=True)


# What the package's modules import, loaded before the package: no library code runs during
# the package's import, and each child of a sweep stays short.
PRELOAD = r"""
import matplotlib
matplotlib.use("Agg")
import numpy, pandas, scipy.optimize, scipy.stats, matplotlib.pyplot, warnings
import sklearn.preprocessing, sklearn.linear_model, sklearn.metrics, sklearn.model_selection
import sklearn.feature_selection, sklearn.tree, sklearn.ensemble
import IPython, IPython.display, importlib.machinery, importlib.abc
"""

# The sweeping script's helpers. `run_child(n, attempt)` forks a child that calls
# `attempt(n, report)` and exits; `report(part)` sends a dictionary to the parent. The
# outcome is the union of the parts, plus "signal" for a child that was killed and
# "crashed_in" for one whose last words (faulthandler's) name the innermost Python frame.
# `sweep_until_clean` runs children until n lies beyond the call's allocations.
# `place(filename)` says whose code a traceback entry belongs to: "library" for the entries
# the library adds ("tarvix_cf/cfr_helper"), "numpy", "pandas" or "scipy" for files of those
# libraries (their compiled modules' entries included), else the file name itself.
SWEEP = r"""
import faulthandler, gc, json, os, sys, traceback

LIBRARY_FOLDERS = {name: os.path.dirname(sys.modules[name].__file__) + os.sep
                   for name in ("numpy", "pandas", "scipy")}


def place(filename):
    if filename.startswith("tarvix_cf/"):
        return "library"
    for name, folder in LIBRARY_FOLDERS.items():
        if filename.startswith(folder) or filename.startswith(name + "/"):
            return name
    return filename


def raised_in(error):
    # Where the error was raised: its innermost traceback entry.
    frames = traceback.extract_tb(error.__traceback__)
    return place(frames[-1].filename) if frames else "?"


def run_child(n, attempt):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        channel = os.fdopen(write_end, "w")
        faulthandler.enable(file=channel)
        try:
            def report(part):
                channel.write(json.dumps(part) + "\n")
                channel.flush()
            attempt(n, report)
        finally:
            os._exit(0)
    os.close(write_end)
    outcome = {}
    with os.fdopen(read_end) as reader:
        for line in reader:
            if line.startswith("{"):
                outcome.update(json.loads(line))
            elif line.startswith('  File "') and "crashed_in" not in outcome:
                outcome["crashed_in"] = place(line.split('"')[1])
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        outcome["signal"] = os.WTERMSIG(status)
    return outcome


def sweep_until_clean(attempt, clean, limit, clean_run):
    # The outcomes by n from 0 on, until `clean_run` children in a row met no failure
    # (`clean(outcome)`): n then lies beyond the allocations of the call. At most `limit`.
    outcomes, run = {}, 0
    for n in range(limit):
        outcomes[n] = outcome = run_child(n, attempt)
        run = run + 1 if clean(outcome) else 0
        if run == clean_run:
            break
    return outcomes


def freeze_heap():
    # Called once the sweep's setup is done: the children's collections then leave the
    # libraries' objects alone.
    gc.collect()
    gc.freeze()
"""


def run_sweep(script, *arguments, timeout=600):
    """Runs a sweeping script, which prints its outcomes as one JSON object keyed by n on
    its last line; returns them keyed by int."""
    env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1", MPLBACKEND="Agg")
    proc = subprocess.run([sys.executable, "-c", script, *map(str, arguments)],
                          capture_output=True, text=True, timeout=timeout, env=env)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return {int(n): outcome for n, outcome in json.loads(proc.stdout.splitlines()[-1]).items()}
