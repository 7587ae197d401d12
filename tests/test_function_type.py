"""The library's function type as a type: only the library makes its objects, it cannot
be changed from Python where the interpreter allows that, its objects pickle and copy by
reference, carry annotations as the interpreter's functions do, and stay safe to look at
once the collector has cleared them. Each crash-prone case runs in a fresh interpreter."""
import copy
import inspect
import pickle
import subprocess
import sys
import textwrap

import pytest

import tarvix_cf
from tarvix_cf import cfr_helper, compiledtarvix


def run_python(code, timeout=300):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


def test_the_type_cannot_be_instantiated_from_python():
    proc = run_python("""
        import tarvix_cf
        T = type(tarvix_cf.sk_feature_selection)
        for make in (lambda: T(), lambda: T.__new__(T), lambda: object.__new__(T)):
            try:
                f = make()
            except TypeError as e:
                print("refused", "tarvix_cf.function" in str(e))
            else:
                print("made", repr(f), f.__name__, f())
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["refused True"] * 3


@pytest.mark.skipif(sys.version_info < (3, 10), reason="immutable types come with 3.10")
def test_the_type_is_immutable():
    proc = run_python("""
        import tarvix_cf
        T = type(tarvix_cf.sk_feature_selection)
        for change in (lambda: setattr(T, "__repr__", lambda self: "changed"),
                       lambda: setattr(T, "extra", 1), lambda: delattr(T, "__reduce__")):
            try:
                change()
            except TypeError as e:
                print("refused")
        print(repr(tarvix_cf.sk_feature_selection).startswith("<function sk_feature_selection at "))
    """)
    assert proc.stdout.splitlines() == ["refused"] * 3 + ["True"], proc.stderr


@pytest.mark.parametrize("function", [
    tarvix_cf.tq_cf_inference, cfr_helper.get_N, cfr_helper.display_df,
    compiledtarvix.CythonPackageMetaPathFinder.find_module, compiledtarvix.libtarvixcfpython_cython_submodule,
], ids=lambda f: f.__qualname__)
def test_functions_pickle_and_copy_by_reference(function):
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    assert copy.deepcopy({"f": [function]})["f"][0] is function


def test_a_function_pickles_in_a_fresh_interpreter():
    data = pickle.dumps(cfr_helper.get_N)
    proc = run_python(f"""
        import pickle
        f = pickle.loads({data!r})
        print(f.__module__, f.__qualname__, f(2, 4))
    """)
    assert proc.stdout.split() == ["tarvix_cf.cfr_helper", "get_N", "75"], proc.stderr


def test_a_rebound_name_does_not_pickle_as_another_function(monkeypatch):
    original = cfr_helper.get_N
    monkeypatch.setattr(cfr_helper, "get_N", lambda *a: 0)
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(original)


def test_annotations_are_an_empty_settable_dictionary():
    fn = cfr_helper.calculate_mse
    assert fn.__annotations__ == {}
    assert fn.__annotations__ is fn.__annotations__
    try:
        fn.__annotations__ = {"list1": list}
        assert inspect.signature(fn).parameters["list1"].annotation is list
        with pytest.raises(TypeError):
            fn.__annotations__ = [("list1", list)]
        fn.__annotations__ = None
        assert fn.__annotations__ == {}
    finally:
        del fn.__annotations__
    assert fn.__annotations__ == {}
    assert str(inspect.signature(tarvix_cf.tq_cf_inference)) == (
        "(train_file, test_file, outcome, config, selected_columns, model_info, test_record_idx)")


def test_a_cleared_function_stays_safe_to_look_at_and_to_call():
    """The collector clears the objects of a cycle before it frees them; a finaliser that
    runs in between may still meet a cleared function. Its slot is called directly here,
    on one of the nested functions that every search makes afresh."""
    proc = run_python("""
        import ctypes, sys
        import numpy as np
        from tarvix_cf import cfr_helper

        captured = {}
        def minimize(fun, x0, args, bounds, callback):
            captured["f"] = callback
            raise RuntimeError("captured")
        cfr_helper.minimize = minimize
        vicinity = {"a": {"feature_type": "continuous"}}
        box = {"a": {"initialize": 1.0, "lower_bound_value": 0.0, "upper_bound_value": 2.0}}
        model = type("M", (), {"coef_": np.array([0.0, 1.0]), "intercept_": 0.0})()
        config = {"M": 1, "best_among_local_optimums": False, "no_of_random_initial_seed": 0}
        try:
            cfr_helper.initialize_helper(vicinity, ["a"], box, model, config)
        except RuntimeError:
            pass
        f = captured.pop("f")
        tp_clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(
            ctypes.c_void_p.from_address(id(type(f)) + 24 * ctypes.sizeof(ctypes.c_void_p)).value)
        assert tp_clear(f) == 0
        print(repr(f.__name__), repr(f.__qualname__), f.__module__, f.__globals__, f.__doc__, f.__defaults__)
        print(repr(f).startswith("<function  at "))
        try:
            f([1.0])
        except SystemError as e:
            print("SystemError")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["'' '' None None None None", "True", "SystemError"]


def test_a_huge_generic_call_fails_with_memory_error():
    """The generic call of a function with a huge argument tuple under a tight memory limit:
    a MemoryError (or the count error, should the memory suffice), never an abort."""
    proc = run_python("""
        import resource
        import tarvix_cf
        args = (0,) * 20_000_000
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 64 * 2**20, hard))
        try:
            tarvix_cf.cfr_helper.get_N.__call__(*args, M=1)
        except (MemoryError, TypeError) as e:
            print(type(e).__name__)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() in ("MemoryError", "TypeError")
