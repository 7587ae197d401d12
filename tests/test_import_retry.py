"""Importing the package again after an allocation failed during an earlier attempt: the
retry builds whatever the failed attempt left unfinished, and the failure itself reaches
the caller as the error it is (never a crash, never a missing name)."""
import os
import subprocess
import sys

import pytest

from allocation_sweep import PRELOAD, SWEEP, require_failing_allocations, run_sweep

require_failing_allocations()

# Allocations of the package's import are made to fail one at a time, one child each,
# numbered from the start of the import: the first several hundred are the import system's
# own (finding and loading the package), the package's three modules follow. The failures
# that left a half-made table lay between about 1300 and 2900 on every supported release,
# several runs of up to six consecutive numbers among them: a stride of 7 meets a dozen or
# more of them while keeping the run short.
FIRST, LAST, STRIDE = 800, 3400, 7

IMPORT_SWEEP = PRELOAD + SWEEP + r"""
import importlib.util, py_compile, tempfile
import _testcapi

first, last, stride = map(int, sys.argv[1:4])

# The children load __init__.py compiled: the interpreter's own compiler does not survive
# every failed allocation on some releases (3.11), and that is no fault of the package.
sys.pycache_prefix = tempfile.mkdtemp()
origin = importlib.util.find_spec("tarvix_cf").origin
py_compile.compile(origin, cfile=importlib.util.cache_from_source(origin), doraise=True)


def attempt(n, report):
    _testcapi.set_nomemory(n, n + 1)
    try:
        import tarvix_cf
    except BaseException as error:
        _testcapi.remove_mem_hooks()
        # Whether the error was raised in the library's own code.
        first = {"error": type(error).__name__, "library": raised_in(error) == "library"}
    else:
        _testcapi.remove_mem_hooks()
        first = {"error": None, "library": True}
    # Sent before the retry: a child that dies in it has said where its first attempt failed.
    report(first)
    for name in [m for m in sys.modules if m == "tarvix_cf" or m.startswith("tarvix_cf.")]:
        del sys.modules[name]
    try:
        import tarvix_cf
        retry = repr(tarvix_cf.cfr_helper.get_N(M=2, num_features=4))
    except BaseException as error:
        retry = "%s: %s" % (type(error).__name__, error)
    report({"retry": retry})


freeze_heap()
print(json.dumps({n: run_child(n, attempt) for n in range(first, last, stride)}))
"""


def test_import_retried_after_a_failed_allocation_succeeds():
    outcomes = run_sweep(IMPORT_SWEEP, FIRST, LAST, STRIDE)

    name_errors = [n for n, o in outcomes.items() if o.get("error") == "NameError"]
    assert not name_errors, f"a failed allocation reported as NameError at {name_errors}"
    # Some releases corrupt their own memory when one of their allocations fails (3.10.13 in
    # warnings.warn, 3.12.1 and 3.13.0 in Python code and in type creation; importing a plain
    # Python package crashes them the same way). A child whose first attempt failed in Python
    # code therefore proves nothing about the library, nor does one that died during its first
    # attempt, which cannot say where (3.13.0 crashes inside PyType_FromSpec): those stay rare.
    # Every child whose first attempt succeeded or failed in the library's own code must import
    # on retry and give the right answer.
    judged = {n: o for n, o in outcomes.items() if o.get("library")}
    broken = {n: o for n, o in judged.items() if o.get("retry") != "75"}
    assert not broken, f"children killed or whose retry failed: {broken}"
    unattributed = [n for n, o in outcomes.items() if "error" not in o]
    assert len(unattributed) <= max(1, len(outcomes) // 100), f"died in the first attempt: {unattributed}"
    # The sweep reaches the library: many numbers fail an allocation of its own code.
    in_library = sum(1 for o in judged.values() if o["error"])
    assert in_library >= 50, outcomes


POISONED_BUILTIN = PRELOAD + r"""
import builtins, sys, traceback

name, when = sys.argv[1:3]


# The Python frames under which the library's code reads the name: the import system's call
# of a module's initialisation, and the test's own call of a function.
READERS = ("_call_with_frames_removed", "<lambda>")


class Poisoned:
    # Stands for `name` in the built-ins' dictionary: a read of the name by the library fails
    # with RuntimeError (as a failed allocation fails it with MemoryError) instead of finding
    # the name or not. Python code reads it as usual: the import system itself uses super
    # from 3.12 on.
    def __hash__(self):
        return hash(name)

    def __eq__(self, other):
        if sys._getframe(1).f_code.co_name in READERS:
            raise RuntimeError("comparison failed")
        return other == name


def poison():
    saved = builtins.__dict__.pop(name, None)
    key = Poisoned()
    builtins.__dict__[key] = saved

    def restore():
        del builtins.__dict__[key]
        if saved is not None:
            builtins.__dict__[name] = saved
    return restore


def report(action):
    try:
        action()
        print("no error")
    except Exception as error:
        # The innermost entry below the comparison that raised.
        entry = [e for e in traceback.extract_tb(error.__traceback__) if e.name != "__eq__"][-1]
        print(type(error).__name__, str(error), entry.filename, entry.name)


if when == "import":
    restore = poison()
    report(lambda: __import__("tarvix_cf"))
    restore()
    for module in [m for m in sys.modules if m == "tarvix_cf" or m.startswith("tarvix_cf.")]:
        del sys.modules[module]
import tarvix_cf

if when == "call":
    del tarvix_cf.cfr_helper.__dict__[name]
    restore = poison()
    report(lambda: tarvix_cf.cfr_helper.get_N(M=2, num_features=4))
    restore()
    tarvix_cf.cfr_helper.__dict__[name] = sys.modules[name]
print("retried", tarvix_cf.cfr_helper.get_N(M=2, num_features=4))
"""


@pytest.mark.parametrize("name, when, entry", [
    # the built-in the loader module keeps, read once when it initialises
    ("super", "import", "tarvix_cf/compiledtarvix init tarvix_cf.compiledtarvix"),
    # one of the seven built-ins the analysis module keeps
    ("enumerate", "import", "tarvix_cf/cfr_helper init tarvix_cf.cfr_helper"),
    # a module-level name that a function looks up and finds neither in the namespace nor
    # readable among the built-ins
    ("math", "call", "tarvix_cf/cfr_helper tarvix_cf.cfr_helper.get_N"),
], ids=["super", "enumerate", "math"])
def test_a_failed_read_of_a_builtin_is_raised_as_it_is(name, when, entry):
    proc = subprocess.run([sys.executable, "-c", POISONED_BUILTIN, name, when], capture_output=True,
                          text=True, timeout=300, env=dict(os.environ, MPLBACKEND="Agg"))
    assert proc.stdout.splitlines() == [f"RuntimeError comparison failed {entry}", "retried 75"], proc.stderr


UNREADABLE_NAME = PRELOAD + r"""
import sys, traceback, types

module_name, name = sys.argv[1:3]
module = sys.modules[module_name]
original_class = module.__class__


def unreadable(self):
    raise RuntimeError("read failed")


# The module with `name` there but failing to be read.
module.__class__ = type("Unreadable", (original_class,), {name: property(unreadable)})
try:
    import tarvix_cf
    print("no error")
except Exception as error:
    entry = [e for e in traceback.extract_tb(error.__traceback__) if e.name != "unreadable"][-1]
    print(type(error).__name__, str(error), entry.filename, entry.name)
module.__class__ = original_class
for loaded in [m for m in sys.modules if m == "tarvix_cf" or m.startswith("tarvix_cf.")]:
    del sys.modules[loaded]
import tarvix_cf
print("retried", tarvix_cf.cfr_helper.get_N(M=2, num_features=4))
"""


@pytest.mark.parametrize("module, name", [
    # a name that the analysis module imports from a module: not ImportError ("cannot import
    # name"), since the name is there
    ("IPython.display", "HTML"),
    # the spec of a module in sys.modules, which says whether another import is still
    # initialising it: not taken for a complete module
    ("numpy", "__spec__"),
])
def test_a_failed_read_of_an_imported_name_is_raised_as_it_is(module, name):
    proc = subprocess.run([sys.executable, "-c", UNREADABLE_NAME, module, name], capture_output=True, text=True,
                          timeout=300, env=dict(os.environ, MPLBACKEND="Agg"))
    assert proc.stdout.splitlines() == [
        "RuntimeError read failed tarvix_cf/cfr_helper init tarvix_cf.cfr_helper", "retried 75"], proc.stderr


# Allocations are made to fail one at a time, one child each, numbered from the moment the
# package's body is complete (__init__.py's _load returns; "end_of_body") or from the first
# line of __init__.py ("start_of_file"), to the end of __init__.py, which gives up the
# submodules' import locks; or, with no trace function, over the whole import statement
# ("whole_import"). Afterwards no import lock of the package's modules may be left
# taken, and another thread's import of the package completes.
END_OF_INIT_SWEEP = PRELOAD + SWEEP + r"""
import importlib.util, py_compile, tempfile, threading
from importlib import _bootstrap
import _testcapi

start, first, last, stride = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
sys.pycache_prefix = tempfile.mkdtemp()
origin = importlib.util.find_spec("tarvix_cf").origin
py_compile.compile(origin, cfile=importlib.util.cache_from_source(origin), doraise=True)
NAMES = ("tarvix_cf", "tarvix_cf.compiledtarvix", "tarvix_cf.cfr_helper")


def fail_within_init_py(n):
    def end_of_file(frame, event, arg):
        if event == "return":
            _testcapi.remove_mem_hooks()
        return end_of_file

    def end_of_body(frame, event, arg):
        if event == "return":
            frame.f_back.f_trace = end_of_file
            _testcapi.set_nomemory(n, n + 1)
        return None

    def tracer(frame, event, arg):
        if frame.f_globals.get("__name__") != "tarvix_cf":
            return None
        if start == "end_of_body" and frame.f_code.co_name == "_load":
            return end_of_body
        if start == "start_of_file" and frame.f_code.co_name == "<module>":
            _testcapi.set_nomemory(n, n + 1)
            return end_of_file
        return None
    if start == "whole_import":
        _testcapi.set_nomemory(n, n + 1)
    else:
        sys.settrace(tracer)


def taken_locks():
    taken = []
    for name in NAMES:
        ref = _bootstrap._module_locks.get(name)
        lock = ref() if ref is not None else None
        if lock is not None and lock.owner is not None:
            taken.append(name)
    return taken


def attempt(n, report):
    fail_within_init_py(n)
    try:
        import tarvix_cf
        error = None
    except BaseException as exc:
        error = type(exc).__name__
        message = str(exc)
    _testcapi.remove_mem_hooks()
    sys.settrace(None)
    report({"error": error, "taken": taken_locks()})
    if error not in (None, "MemoryError"):
        report({"message": message})
    outcome = []

    def import_again():
        try:
            import tarvix_cf
            outcome.append(repr(tarvix_cf.cfr_helper.get_N(M=2, num_features=4)))
        except BaseException as exc:
            outcome.append("%s: %s" % (type(exc).__name__, exc))

    worker = threading.Thread(target=import_again, daemon=True)
    worker.start()
    worker.join(20)
    report({"later": outcome[0] if outcome else "still waiting after 20 s"})


freeze_heap()
if start == "end_of_body":
    outcomes = sweep_until_clean(attempt, lambda o: o.get("error") is None, last, 8)
else:
    outcomes = {n: run_child(n, attempt) for n in range(first, last, stride)}
print(json.dumps(outcomes))
"""


def test_a_failed_allocation_at_the_end_of_init_py_leaves_no_lock_taken():
    """Every allocation from the end of the package's body to the end of __init__.py made
    to fail in turn: the import fails with the allocation's error or succeeds, no import
    lock of the package's modules is left taken, and a later import of the package from
    another thread completes."""
    outcomes = run_sweep(END_OF_INIT_SWEEP, "end_of_body", 0, 400, 1)
    failed = {n: o for n, o in outcomes.items() if o.get("error")}
    # The sweep reaches the releases: many numbers fail the import.
    assert len(failed) >= 5, outcomes
    broken = {n: o for n, o in outcomes.items()
              if o.get("taken") != [] or o.get("later") != "75" or "signal" in o}
    assert not broken, broken
