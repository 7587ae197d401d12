"""Module initialisation: failed imports and their retry, the one-interpreter rule, the
re-initialisation guard, the process-wide warnings filter and the version warning."""
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import tarvix_cf
from tarvix_cf import cfr_helper


def run_python(code, env=None, args=(), cwd=None):
    return subprocess.run([sys.executable, *args, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=600, env=env, cwd=cwd)


def test_failed_analysis_import_leaves_its_libraries_and_can_be_retried():
    proc = run_python("""
        import sys, traceback, warnings
        catch_all = ("ignore", None, Warning, None, 0)
        sys.modules["IPython"] = None  # blocks the import of IPython
        try:
            import tarvix_cf
        except ImportError as e:
            names = []
            tb = e.__traceback__
            while tb:
                names.append((tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename))
                tb = tb.tb_next
            print(type(e).__name__)
            print(("init tarvix_cf", "tarvix_cf/__init__") in names)
            print(("init tarvix_cf.cfr_helper", "tarvix_cf/cfr_helper") in names)
            print(names.index(("init tarvix_cf", "tarvix_cf/__init__"))
                  < names.index(("init tarvix_cf.cfr_helper", "tarvix_cf/cfr_helper")))
        print(all(m in sys.modules for m in ("numpy", "pandas", "scipy", "sklearn", "matplotlib")))
        print(catch_all not in warnings.filters)
        print("tarvix_cf" in sys.modules, "tarvix_cf.cfr_helper" in sys.modules)
        finders = [f for f in sys.meta_path if type(f).__name__ == "CythonPackageMetaPathFinder"]
        print(len(finders))
        del sys.modules["IPython"]
        import tarvix_cf
        finders = [f for f in sys.meta_path if type(f).__name__ == "CythonPackageMetaPathFinder"]
        print(len(finders), callable(tarvix_cf.tq_cf_inference))
        print(warnings.filters[0] == catch_all)
    """)
    assert proc.stdout.split("\n")[:-1] == [
        "ModuleNotFoundError", "True", "True", "True", "True", "True", "False False", "1",
        "2 True", "True"], proc.stderr


def test_missing_builtin_fails_the_analysis_import():
    proc = run_python("""
        import builtins
        saved = builtins.enumerate
        del builtins.enumerate
        try:
            import tarvix_cf
        except NameError as e:
            print(e)
        builtins.enumerate = saved
        import tarvix_cf
        print("retried", tarvix_cf.cfr_helper.get_N(2, 4))
    """)
    assert proc.stdout.splitlines() == ["name 'enumerate' is not defined", "retried 75"], proc.stderr


def test_warnings_are_switched_off_for_the_whole_process():
    # The libraries load first, under the default filters: some releases warn about their
    # own dependencies while loading. Then every warning is made an error, and the
    # package's filter still silences them all.
    proc = run_python("""
        import warnings
        import numpy, pandas, matplotlib.pyplot, IPython.display, scipy.optimize, scipy.stats
        import sklearn.ensemble, sklearn.feature_selection, sklearn.linear_model, sklearn.metrics
        import sklearn.model_selection, sklearn.preprocessing, sklearn.tree
        warnings.simplefilter("error")
        import tarvix_cf
        with warnings.catch_warnings(record=True) as seen:
            warnings.warn("hidden")
        print(len(seen))
        warnings.simplefilter("always")
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            warnings.warn("shown")
        print(len(seen))
    """)
    assert proc.stdout.split() == ["0", "1"], proc.stderr


SUBINTERPRETER_RUNNER = """
    import sys
    try:
        import _interpreters as interpreters  # 3.13
    except ImportError:
        import _xxsubinterpreters as interpreters

    def import_in(interp):
        try:
            failure = interpreters.run_string(interp, "import tarvix_cf")
            print(failure.msg if failure is not None else "imported")  # 3.13 returns it
        except Exception as e:  # up to 3.12 it is raised
            print(str(e))
        interpreters.destroy(interp)
"""


@pytest.mark.parametrize("kind", ["legacy", "isolated"])
def test_module_created_in_a_second_interpreter_is_refused(kind):
    """A subinterpreter that shares the main one's lock reaches the create step, which
    refuses it. From 3.12 on, an isolated subinterpreter (one lock of its own, the default
    there) refuses the module before the create step, with the interpreter's own text."""
    if kind == "isolated" and sys.version_info < (3, 12):
        pytest.skip("isolated subinterpreters come with 3.12")
    proc = run_python(SUBINTERPRETER_RUNNER + f"""
    import tarvix_cf
    if {kind!r} == "isolated":
        interp = interpreters.create()
    elif sys.version_info >= (3, 13):
        interp = interpreters.create("legacy")
    elif sys.version_info >= (3, 12):
        interp = interpreters.create(isolated=False)
    else:
        interp = interpreters.create()
    import_in(interp)
    print(tarvix_cf.cfr_helper.get_N(2, 4))
    """)
    lines = proc.stdout.splitlines()
    assert lines[-1] == "75", proc.stderr
    if kind == "legacy":
        assert ("Interpreter change detected - this module can only be loaded into one "
                "interpreter per process.") in lines[0]
    else:
        assert "does not support loading in subinterpreters" in lines[0]


def test_exec_step_given_another_module_object_is_refused():
    import ctypes
    import types

    api = ctypes.pythonapi
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    api.PyModule_ExecDef.restype = ctypes.c_int
    definition = api.PyModule_GetDef(cfr_helper)
    assert api.PyModule_ExecDef(cfr_helper, definition) == 0  # the same object: nothing happens
    other = types.ModuleType("tarvix_cf.cfr_helper")
    with pytest.raises(RuntimeError) as err:
        api.PyModule_ExecDef(other, definition)
    assert str(err.value) == ("Module 'cfr_helper' has already been imported. "
                              "Re-initialisation is not supported.")
    assert sys.modules["tarvix_cf.cfr_helper"] is cfr_helper


def test_create_step_copies_the_spec_attributes():
    path = tarvix_cf.compiledtarvix.__file__
    proc = run_python(f"""
        import sys, _imp
        m = _imp.create_dynamic(type("S", (), {{"name": "tarvix_cf", "origin": {path!r}}})())
        print(m.__loader__, m.__package__, hasattr(m, "__path__"), m.__file__ == {path!r})
    """)
    assert proc.stdout.splitlines() == ["None None False True"], proc.stderr


VARIANT_SOURCE = pathlib.Path(__file__).resolve().parents[1]
# A build version that differs from whatever interpreter runs the tests.
VARIANT_VERSION = "3.10" if sys.version_info[:2] != (3, 10) else "3.9"


@pytest.fixture(scope="module")
def mismatched_build(tmp_path_factory):
    """The package built as if for another interpreter version (VARIANT_VERSION)."""
    if not (VARIANT_SOURCE / "CMakeLists.txt").exists() or shutil.which("cmake") is None:
        pytest.skip("needs the source tree and cmake")
    try:
        import pybind11  # noqa: F401
    except ImportError:
        pytest.skip("needs pybind11 headers")
    target = tmp_path_factory.mktemp("variant")
    build = target / "build"
    package = target / "tarvix_cf"
    package.mkdir()
    shutil.copy(VARIANT_SOURCE / "tarvix_cf" / "__init__.py", package)
    configure = ["cmake", "-S", str(VARIANT_SOURCE), "-B", str(build), f"-DPython_EXECUTABLE={sys.executable}",
                 f"-DTARVIX_CF_BUILD_VERSION={VARIANT_VERSION}", "-DCMAKE_BUILD_TYPE=Release"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build), "-j", str(os.cpu_count() or 2)], check=True,
                   capture_output=True)
    library = next(build.glob("compiledtarvix*"))
    shutil.copy(library, package)
    return target


def test_version_mismatch_warns_once_per_module_and_loads(mismatched_build):
    env = dict(os.environ, PYTHONPATH=str(mismatched_build))
    proc = run_python("""
        import warnings
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            import tarvix_cf
        minor = __import__("sys").version_info[1]
        for w in seen:
            if "compile time" in str(w.message):
                print(w.category.__name__, "|", w.message)
        print(tarvix_cf.cfr_helper.get_N(2, 4))
    """, env=env, cwd=mismatched_build)
    minor = sys.version_info[1]
    assert proc.stdout.splitlines() == [
        f"RuntimeWarning | compile time Python version {VARIANT_VERSION} of module '{label}' does not match runtime version 3.{minor}"
        for label in ("tarvix_cf.__init__", "tarvix_cf.compiledtarvix", "tarvix_cf.cfr_helper")
    ] + ["75"], proc.stderr


def test_version_warning_as_error_fails_the_import_without_an_entry(mismatched_build):
    env = dict(os.environ, PYTHONPATH=str(mismatched_build))
    proc = run_python("""
        import sys
        try:
            import tarvix_cf
        except Warning as e:
            names = []
            tb = e.__traceback__
            while tb:
                names.append(tb.tb_frame.f_code.co_name)
                tb = tb.tb_next
            print(type(e).__name__, "init tarvix_cf" in names)
            print(e)
        print("tarvix_cf" in sys.modules)
    """, env=env, args=("-W", "error"), cwd=mismatched_build)
    lines = proc.stdout.splitlines()
    assert lines[0] == "RuntimeWarning False", proc.stderr
    assert "of module 'tarvix_cf.__init__' does not match" in lines[1]
    assert lines[2] == "False"
