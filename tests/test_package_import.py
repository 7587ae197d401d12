"""Importing the package: what it leaves in sys.meta_path and sys.modules, the
re-exported names, re-imports, and the submodule finder's answers."""
import importlib.machinery
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import tarvix_cf
from tarvix_cf import cfr_helper, compiledtarvix


def run_python(code, **kwargs):
    """Runs code in a fresh interpreter and returns the completed process."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=300, **kwargs)


def test_import_appends_one_finder_and_enters_the_submodules():
    # The libraries are loaded first: some add finders of their own when they load
    # (six, which python-dateutil pulls in on some releases, adds one to sys.meta_path).
    proc = run_python("""
        import sys
        import numpy, pandas, scipy.optimize, scipy.stats, sklearn.linear_model, matplotlib.pyplot
        import IPython.display
        before = list(sys.meta_path)
        import tarvix_cf
        added = sys.meta_path[len(before):]
        assert sys.meta_path[:len(before)] == before
        assert [type(f).__name__ for f in added] == ["CythonPackageMetaPathFinder"], added
        assert added[0].name_filter == "tarvix_cf."
        assert sys.modules["tarvix_cf.cfr_helper"] is tarvix_cf.cfr_helper
        assert sys.modules["tarvix_cf.compiledtarvix"] is tarvix_cf.compiledtarvix
        assert tarvix_cf.__path__
        print("ok")
    """)
    assert proc.stdout.strip() == "ok", proc.stderr


def test_finder_is_registered_before_the_analysis_body_runs():
    # A finder at the front of sys.meta_path sees the first library import of the
    # analysis module's body (numpy) and records whether the package's finder is there.
    proc = run_python("""
        import sys
        seen = []
        class Spy:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" and not seen:
                    seen.append([type(f).__name__ for f in sys.meta_path])
                return None
        sys.meta_path.insert(0, Spy())
        import tarvix_cf
        print("CythonPackageMetaPathFinder" in seen[0])
    """)
    assert proc.stdout.strip() == "True", proc.stderr


def test_package_reexports_the_analysis_functions_themselves():
    for name in ("sk_feature_selection", "sk_model_building", "tq_cf_inference"):
        assert getattr(tarvix_cf, name) is getattr(cfr_helper, name)
    assert tarvix_cf.compiledtarvix is compiledtarvix
    assert tarvix_cf.__test__ == {}
    for name in ("tq_transition_plot", "corr_helper"):
        with pytest.raises(AttributeError):
            getattr(tarvix_cf, name)


def test_reimport_returns_the_same_modules_without_running_them_again():
    finders = len(sys.meta_path)
    cfr_helper.reimport_marker = "kept"
    try:
        for name in ("tarvix_cf", "tarvix_cf.cfr_helper", "tarvix_cf.compiledtarvix"):
            module = sys.modules.pop(name)
            assert importlib.import_module(name) is module
        assert cfr_helper.reimport_marker == "kept"
        assert len(sys.meta_path) == finders
        assert sys.modules["tarvix_cf"] is tarvix_cf
    finally:
        del cfr_helper.reimport_marker


def test_rebinding_in_the_analysis_module_leaves_the_package_binding():
    original = cfr_helper.tq_cf_inference
    try:
        cfr_helper.tq_cf_inference = len
        assert tarvix_cf.tq_cf_inference is original
    finally:
        cfr_helper.tq_cf_inference = original


@pytest.mark.parametrize("name, answers", [
    ("tarvix_cf.cfr_helper", True),
    ("tarvix_cf.no_such_module", True),
    ("tarvix_cf", False),
    ("tarvix_cfx.cfr_helper", False),
    ("numpy", False),
])
def test_finder_answers_names_under_its_filter(name, answers):
    finder = compiledtarvix.CythonPackageMetaPathFinder("tarvix_cf.")
    for path in (None, ["/elsewhere"], object()):
        loader = finder.find_module(name, path)
        if answers:
            assert isinstance(loader, importlib.machinery.ExtensionFileLoader)
            assert loader.name == name
            assert loader.path == compiledtarvix.__file__
        else:
            assert loader is None


def test_finder_with_another_filter_and_a_changed_library_path():
    finder = compiledtarvix.CythonPackageMetaPathFinder("other.")
    assert finder.find_module("tarvix_cf.cfr_helper", None) is None
    assert finder.find_module("other.x", None).name == "other.x"
    original = compiledtarvix.__file__
    try:
        compiledtarvix.__file__ = "/somewhere/else.so"
        assert finder.find_module("other.x", None).path == "/somewhere/else.so"
    finally:
        compiledtarvix.__file__ = original


def test_finder_class_shape():
    cls = compiledtarvix.CythonPackageMetaPathFinder
    import importlib.abc

    assert cls.__bases__ == (importlib.abc.MetaPathFinder,)
    assert type(cls) is type(importlib.abc.MetaPathFinder)
    assert cls.__module__ == "tarvix_cf.compiledtarvix"
    assert cls.__qualname__ == "CythonPackageMetaPathFinder"
    assert cls.__doc__ is None
    own = [k for k in vars(cls) if k in ("__init__", "find_module", "find_spec")]
    assert own == ["__init__", "find_module"]
    assert cls.__init__.__qualname__ == "CythonPackageMetaPathFinder.__init__"
    assert cls.find_module.__qualname__ == "CythonPackageMetaPathFinder.find_module"


def test_finder_failures():
    finder = compiledtarvix.CythonPackageMetaPathFinder.__new__(compiledtarvix.CythonPackageMetaPathFinder)
    with pytest.raises(AttributeError):
        finder.find_module("tarvix_cf.x", None)
    with pytest.raises(AttributeError):
        compiledtarvix.CythonPackageMetaPathFinder("tarvix_cf.").find_module(3, None)
    with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 2 positional arguments \(1 given\)$"):
        compiledtarvix.CythonPackageMetaPathFinder()
    with pytest.raises(TypeError, match=r"^find_module\(\) takes exactly 3 positional arguments \(2 given\)$"):
        compiledtarvix.CythonPackageMetaPathFinder("a.").find_module("a.b")


def test_registration_appends_one_more_finder_every_call():
    before = list(sys.meta_path)
    try:
        assert compiledtarvix.libtarvixcfpython_cython_submodule() is None
        added = sys.meta_path[len(before):]
        assert len(added) == 1 and added[0].name_filter == "tarvix_cf."
        with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)$") as err:
            compiledtarvix.libtarvixcfpython_cython_submodule(1)
        assert err.value.__traceback__.tb_next is None
        with pytest.raises(TypeError, match=r"takes no keyword arguments$"):
            compiledtarvix.libtarvixcfpython_cython_submodule(x=1)
        assert len(sys.meta_path) == len(before) + 1
    finally:
        sys.meta_path[:] = before


def test_registration_uses_append_of_a_meta_path_that_is_no_list():
    class Path(list):
        appended = []

        def append(self, item):
            Path.appended.append(item)

    original = sys.meta_path
    try:
        sys.meta_path = Path(original)
        compiledtarvix.libtarvixcfpython_cython_submodule()
        replaced = sys.meta_path
    finally:
        sys.meta_path = original
    assert len(Path.appended) == 1 and len(replaced) == len(original)


@pytest.mark.skipif(shutil.which("nm") is None or not sys.platform.startswith("linux"),
                    reason="needs nm on Linux")
def test_library_exports_only_the_three_entries():
    out = subprocess.run(["nm", "-D", "--defined-only", compiledtarvix.__file__],
                         capture_output=True, text=True, check=True).stdout
    symbols = sorted(line.split()[-1] for line in out.splitlines() if line.split()[1] in "TDBR")
    assert symbols == ["PyInit_cfr_helper", "PyInit_compiledtarvix", "PyInit_tarvix_cf"]
    assert os.path.basename(compiledtarvix.__file__).startswith("compiledtarvix.")


def test_submodule_import_survives_a_cleared_finder_cache_and_a_retry():
    """However the interpreter reaches the package's submodule finder (its legacy lookup
    up to 3.11, a hook for the package directory from 3.12 on), an import after
    sys.path_importer_cache.clear(), after a failed first attempt and after the module was
    removed from sys.modules still gets the analysis module from the library."""
    proc = run_python("""
        import importlib, sys
        sys.modules["IPython"] = None  # the first attempt fails in the analysis body
        try:
            import tarvix_cf
        except ImportError:
            pass
        del sys.modules["IPython"]
        sys.path_importer_cache.clear()
        import tarvix_cf
        helper = sys.modules.pop("tarvix_cf.cfr_helper")
        sys.path_importer_cache.clear()
        print(importlib.import_module("tarvix_cf.cfr_helper") is helper, helper.get_N(2, 4))
        hooks = [h for h in sys.path_hooks if getattr(h, "_tarvix_cf_directory", None)]
        print(len(hooks) == (1 if sys.version_info >= (3, 12) else 0))
        finders = [f for f in sys.meta_path if type(f).__name__ == "CythonPackageMetaPathFinder"]
        print(len(finders), [k for k in vars(type(finders[0])) if k.startswith("find_")])
        try:
            importlib.import_module("tarvix_cf.no_such_module")
        except ImportError as e:
            print("PyInit_no_such_module" in str(e))
    """)
    assert proc.stdout.splitlines() == ["True 75", "True", "2 ['find_module']", "True"], proc.stderr


def test_source_folder_without_the_library_says_what_to_do(tmp_path):
    """Started from a folder that holds the package's sources but no built library, the
    import names the folder and says how to get on."""
    source = os.path.join(os.path.dirname(__file__), os.pardir, "tarvix_cf", "__init__.py")
    if not os.path.exists(source):
        pytest.skip("needs the source tree")
    (tmp_path / "tarvix_cf").mkdir()
    shutil.copy(source, tmp_path / "tarvix_cf" / "__init__.py")
    proc = run_python("""
        try:
            import tarvix_cf
        except ImportError as e:
            print(e)
    """, cwd=str(tmp_path))
    message = proc.stdout.strip()
    assert "compiled library compiledtarvix is missing from " + str(tmp_path / "tarvix_cf") in message, proc.stderr
    assert "start Python from another folder" in message and "scripts/dev-build" in message


# The ways a thread imports the package or one of its submodules, each returning the
# function it is after: the first three one of the package's own names, the other five
# tq_transition_plot, which only the analysis module has.
IMPORT_FORMS = """
import importlib

def from_import():
    from tarvix_cf import tq_cf_inference
    return tq_cf_inference

def plain_import():
    import tarvix_cf
    return tarvix_cf.tq_cf_inference

def import_module():
    return importlib.import_module("tarvix_cf").tq_cf_inference

def submodule_import():
    import tarvix_cf.cfr_helper
    return tarvix_cf.cfr_helper.tq_transition_plot

def submodule_import_as():
    import tarvix_cf.cfr_helper as helper
    return helper.tq_transition_plot

def submodule_from_package():
    from tarvix_cf import cfr_helper
    return cfr_helper.tq_transition_plot

def from_submodule():
    from tarvix_cf.cfr_helper import tq_transition_plot
    return tq_transition_plot

def submodule_import_module():
    return importlib.import_module("tarvix_cf.cfr_helper").tq_transition_plot

PACKAGE_FORMS = [from_import, plain_import, import_module]
SUBMODULE_FORMS = [submodule_import, submodule_import_as, submodule_from_package, from_submodule,
                   submodule_import_module]
"""

# Starts the first thread, and the others once `delay` seconds have passed; waits for all.
RUN_DURING = """
import threading, time

def run_during(first, others, delay):
    threads = [threading.Thread(target=first)] + [threading.Thread(target=other) for other in others]
    threads[0].start()
    time.sleep(delay)
    print("during the first import:", threads[0].is_alive())
    for thread in threads[1:]:
        thread.start()
    for thread in threads:
        thread.join()
"""

# A finder for the front of sys.meta_path that, asked for the package, hands on the spec the
# other finders give with a loader that makes the module 1 s late: meanwhile the package's
# import lock is taken and sys.modules has no package yet.
SLOW_TO_CREATE = """
import importlib.util, sys, time

class SlowToCreate:
    def find_spec(self, name, path=None, target=None):
        if name != "tarvix_cf":
            return None
        sys.meta_path.remove(self)
        spec = importlib.util.find_spec(name)
        inner = spec.loader

        class Loader:
            def create_module(self, spec):
                time.sleep(1.0)

            def exec_module(self, module):
                inner.exec_module(module)

        spec.loader = Loader()
        return spec
"""

# Where the first thread's import of the package is held up for a second: at the start of
# __init__.py's loading (the module in sys.modules is still the one the import system made
# for __init__.py), or at the first import of numpy (in the analysis module's body; the
# package module is in sys.modules, initialising). Either way every delay used below lands
# while the first import is still going on, on any machine.
HOLD_UP = """
import sys, time

def hold_up_in_init_py(frame, event, arg):
    if frame.f_code.co_name == "_load" and frame.f_globals.get("__name__") == "tarvix_cf":
        sys.settrace(None)
        time.sleep(1.0)

class HoldUpNumpy:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy":
            sys.meta_path.remove(self)
            time.sleep(1.0)
        return None

def hold_up(where):
    if where == "init_py":
        sys.settrace(hold_up_in_init_py)
    else:
        sys.meta_path.insert(0, HoldUpNumpy())
"""

# Run in a fresh interpreter with two arguments: where the first thread's import of the
# package is held up, and after how long the other threads start, one for each form.
CONCURRENT_IMPORT = IMPORT_FORMS + HOLD_UP + RUN_DURING + """
where, delay = sys.argv[1], float(sys.argv[2])

def first():
    hold_up(where)
    import tarvix_cf

results = {}

def run(form):
    try:
        results[form.__name__] = form()
    except BaseException as exc:
        results[form.__name__] = exc

run_during(first, [lambda form=form: run(form) for form in PACKAGE_FORMS + SUBMODULE_FORMS], delay)
import tarvix_cf
for form in PACKAGE_FORMS:
    print(form.__name__, "ok" if results[form.__name__] is tarvix_cf.cfr_helper.tq_cf_inference else repr(results[form.__name__]))
for form in SUBMODULE_FORMS:
    print(form.__name__, "ok" if results[form.__name__] is tarvix_cf.cfr_helper.tq_transition_plot else repr(results[form.__name__]))
print("finders:", sum(type(f).__name__ == "CythonPackageMetaPathFinder" for f in sys.meta_path))
"""


@pytest.mark.parametrize("where, delay", [
    ("init_py", 0.02), ("init_py", 0.1), ("init_py", 0.3), ("init_py", 0.6),
    ("package_body", 0.02), ("package_body", 0.1), ("package_body", 0.3), ("package_body", 0.6),
])
def test_threads_importing_during_the_first_import_wait_for_the_package(where, delay):
    """Threads that import the package or one of its submodules while another thread's
    import of the package runs wait for it and then get the analysis functions themselves,
    with the one finder of the one import. A thread that came while __init__.py ran holds
    the module made for that file, which the import system gives it back after the wait;
    that module answers with the package's names."""
    proc = subprocess.run([sys.executable, "-c", CONCURRENT_IMPORT, where, str(delay)],
                          capture_output=True, text=True, timeout=300)
    assert proc.stdout.splitlines() == [
        "during the first import: True",
        "from_import ok", "plain_import ok", "import_module ok",
        "submodule_import ok", "submodule_import_as ok", "submodule_from_package ok",
        "from_submodule ok", "submodule_import_module ok",
        "finders: 1",
    ], proc.stdout + proc.stderr


# Run in a fresh interpreter with two arguments: where the first thread's import of the
# package is held up, and the form of the one thread that imports meanwhile. The first
# import fails in the analysis body, at its import of IPython.
WAIT_FOR_A_FAILED_IMPORT = IMPORT_FORMS + HOLD_UP + RUN_DURING + """
where, form = sys.argv[1], globals()[sys.argv[2]]
sys.modules["IPython"] = None
outcome = {}

def first():
    hold_up(where)
    try:
        import tarvix_cf
    except ImportError as exc:
        outcome["first"] = exc

def second():
    try:
        outcome["second"] = form()
    except BaseException as exc:
        outcome["second"] = exc

run_during(first, [second], 0.3)
for name in ("first", "second"):
    print(name, type(outcome[name]).__name__, "IPython" in str(outcome[name]))
failed = []
tb = outcome["first"].__traceback__
while tb is not None:
    if tb.tb_frame.f_code.co_name == "_load":
        failed.append(tb.tb_frame.f_locals["module"])
    tb = tb.tb_next
print(sorted(name for name in sys.modules if name.startswith("tarvix_cf")),
      [module.__spec__._initializing for module in failed])
del sys.modules["IPython"]
import tarvix_cf
expected = tarvix_cf.cfr_helper.tq_cf_inference if form in PACKAGE_FORMS else tarvix_cf.cfr_helper.tq_transition_plot
print(form() is expected)
"""


@pytest.mark.parametrize("where", ["init_py", "package_body"])
@pytest.mark.parametrize("form", ["from_import", "plain_import", "submodule_import", "submodule_import_as",
                                  "submodule_from_package", "from_submodule", "submodule_import_module"])
def test_thread_waiting_for_a_failed_import_imports_again(where, form):
    """A thread that waits for another thread's import of the package, which then fails,
    gets no half-made module: whatever module it was handed (the one made for __init__.py,
    the package module or the analysis module, found in sys.modules before the wait), it
    imports again itself and fails the same way. The failed package module is out of
    sys.modules and says it is no longer initialising. Once the cause is gone, the import
    succeeds."""
    proc = subprocess.run([sys.executable, "-c", WAIT_FOR_A_FAILED_IMPORT, where, form],
                          capture_output=True, text=True, timeout=300)
    assert proc.stdout.splitlines() == [
        "during the first import: True",
        "first ModuleNotFoundError True",
        "second ModuleNotFoundError True",
        "['tarvix_cf.compiledtarvix'] [False]",
        "True",
    ], proc.stdout + proc.stderr


def test_submodule_import_waiting_for_the_package_gets_it_first():
    """A thread that imports the analysis module while another thread's import of the
    package has not yet reached __init__.py holds the submodule's import lock and waits
    for the package. The other thread's __init__.py then lets it import the package, and
    returns that package: both threads get it, with one finder."""
    proc = subprocess.run([sys.executable, "-c", RUN_DURING + SLOW_TO_CREATE + textwrap.dedent("""
        results = {}

        def first():
            sys.meta_path.insert(0, SlowToCreate())
            import tarvix_cf
            results["first"] = tarvix_cf

        def second():
            from tarvix_cf.cfr_helper import tq_transition_plot
            results["second"] = tq_transition_plot

        run_during(first, [second], 0.3)
        import tarvix_cf
        print(results["first"] is tarvix_cf, results["second"] is tarvix_cf.cfr_helper.tq_transition_plot)
        print(sum(type(f).__name__ == "CythonPackageMetaPathFinder" for f in sys.meta_path))
    """)], capture_output=True, text=True, timeout=300)
    assert proc.stdout.splitlines() == ["during the first import: True", "True True", "1"], proc.stdout + proc.stderr


# Run in a fresh interpreter with two arguments: where a release of an import lock fails, and
# at which of its releases: __init__.py's release of a submodule's lock at the end of the file,
# as it starts (in __init__.py's code or the import system's) or as the import system's
# release leaves the lock's guard, or the import system's release of the package's own lock
# as the package's body imports a submodule, as it leaves the guard. The first import runs
# in a thread of its own; another thread imports the package afterwards.
FAILED_RELEASE = """
import sys, threading
from importlib import _bootstrap

where, which = sys.argv[1], int(sys.argv[2])
SUBMODULES = ("tarvix_cf.compiledtarvix", "tarvix_cf.cfr_helper")
releases = 0


def released(frame, names, caller):
    # The import system's release of one of these locks, called from `caller`.
    lock = frame.f_locals.get("self")
    return (frame.f_code.co_name == "release" and type(lock).__name__ == "_ModuleLock"
            and lock.name in names and caller(frame.f_back))


def by_init_py(frame):
    return frame.f_globals.get("__name__") == "tarvix_cf"


def by_the_package_body(frame):
    # The import system's wait for a package being initialised, as the body imports from it.
    return frame.f_code.co_name == "_lock_unlock_module"


def this_release_fails():
    global releases
    releases += 1
    return releases == which


def fail_as_a_release_starts(frame, event, arg):
    if event == "call":
        if where == "init_py_release":
            hit = frame.f_code.co_name == "_release_module_lock" and by_init_py(frame)
        else:
            hit = released(frame, SUBMODULES, by_init_py)
        if hit and this_release_fails():
            sys.settrace(None)
            raise MemoryError
    return None


class GuardFailingOnExit:
    # Stands for the guard of a module lock: the chosen release fails as it leaves the
    # guard's "with" block and leaves the guard taken, as a failed allocation there does.
    def __init__(self, guard, names, caller):
        self.guard, self.names, self.caller = guard, names, caller

    def __enter__(self):
        return self.guard.__enter__()

    def __exit__(self, *exc):
        if released(sys._getframe(1), self.names, self.caller) and this_release_fails():
            raise MemoryError
        return self.guard.__exit__(*exc)

    def __getattr__(self, name):
        return getattr(self.guard, name)


# Held here, these are the locks the import takes.
locks = {name: _bootstrap._get_module_lock(name) for name in ("tarvix_cf",) + SUBMODULES}
if where == "guard_exit":
    for name in SUBMODULES:
        locks[name].lock = GuardFailingOnExit(locks[name].lock, SUBMODULES, by_init_py)
elif where == "package_guard_exit":
    locks["tarvix_cf"].lock = GuardFailingOnExit(locks["tarvix_cf"].lock, ("tarvix_cf",), by_the_package_body)

first_outcome = []
first_over = threading.Event()


def first_import():
    if where in ("init_py_release", "import_system_release"):
        sys.settrace(fail_as_a_release_starts)
    try:
        import tarvix_cf
        first_outcome.append("no error")
    except MemoryError as error:
        # Kept, as an interactive session keeps the last error, with the frames it passed.
        first_outcome.append(error)
    sys.settrace(None)
    first_over.set()
    # The thread lives on, as a notebook's or a pool's does: what it holds stays its own.
    threading.Event().wait()


def import_again():
    try:
        import tarvix_cf
        later_outcome.append(tarvix_cf.cfr_helper.get_N(M=2, num_features=4))
    except BaseException as exc:
        later_outcome.append(repr(exc))


threading.Thread(target=first_import, daemon=True).start()
first_over.wait(30)
print("first:", type(first_outcome[0]).__name__ if first_outcome else "still waiting after 30 s")

owned = []
for name in ("tarvix_cf",) + SUBMODULES:
    ref = _bootstrap._module_locks.get(name)
    lock = ref() if ref is not None else None
    if lock is not None and lock.owner is not None:
        owned.append(name)
print("owned:", owned)

later_outcome = []
later = threading.Thread(target=import_again, daemon=True)
later.start()
later.join(30)
print("later import in another thread:", later_outcome[0] if later_outcome else "still waiting after 30 s")
"""


@pytest.mark.parametrize("which", [1, 2])
@pytest.mark.parametrize("where", ["init_py_release", "import_system_release", "guard_exit", "package_guard_exit"])
def test_a_failed_release_of_an_import_lock_leaves_no_lock_held(where, which):
    """A release of a submodule's import lock at the end of __init__.py that fails (as it
    starts, in __init__.py's code or the import system's, or as the import system's release
    leaves the lock's guard), or a release of the package's own lock during the package's
    body that leaves its guard taken, fails the import with that error and leaves no import
    lock of the package's modules taken: a later import of the package from another thread
    completes."""
    proc = subprocess.run([sys.executable, "-c", FAILED_RELEASE, where, str(which)],
                          capture_output=True, text=True, timeout=300)
    assert proc.stdout.splitlines() == [
        "first: MemoryError",
        "owned: []",
        "later import in another thread: 75",
    ], proc.stdout + proc.stderr


# Three threads: the first imports the package, made 1 s late and then held 1 s at the first
# line of __init__.py; the second imports the analysis module at 0.3 s, holding that module's
# import lock while it waits for the package, so that __init__.py lets it have the package
# first; the third imports the package at 1.5 s and reads one of its names as soon as it is
# handed a module. Prints whether each got what it asked for.
HANDED_DURING_THE_HAND_OVER = SLOW_TO_CREATE + """
import threading

def hold_up_at_the_first_line(frame, event, arg):
    if event == "call" and frame.f_code.co_name == "<module>" and frame.f_globals.get("__name__") == "tarvix_cf":
        sys.settrace(None)
        time.sleep(1.0)

results = {}

def first():
    sys.meta_path.insert(0, SlowToCreate())
    sys.settrace(hold_up_at_the_first_line)
    import tarvix_cf
    results["first"] = tarvix_cf

def second():
    import tarvix_cf.cfr_helper
    results["second"] = tarvix_cf.cfr_helper

def third():
    import tarvix_cf
    try:
        results["third"] = tarvix_cf.tq_cf_inference
    except AttributeError as exc:
        results["third"] = exc

threads = [threading.Thread(target=target) for target in (first, second, third)]
threads[0].start()
time.sleep(0.3)
threads[1].start()
time.sleep(1.2)
threads[2].start()
for thread in threads:
    thread.join()
import tarvix_cf
print(results["first"] is tarvix_cf, results["second"] is tarvix_cf.cfr_helper,
      results["third"] is tarvix_cf.cfr_helper.tq_cf_inference or repr(results["third"]))
"""


def test_a_thread_handed_the_module_of_init_py_reads_the_package_names():
    """A thread that found the module made for __init__.py in sys.modules is handed it as
    soon as the package's import lock is let go, even while __init__.py lets a thread that
    imports the analysis module have the package first: that module answers the package's
    names from the file's first statement on."""
    proc = subprocess.run([sys.executable, "-c", HANDED_DURING_THE_HAND_OVER],
                          capture_output=True, text=True, timeout=300)
    assert proc.stdout.splitlines() == ["True True True"], proc.stdout + proc.stderr
