"""The library's function objects: argument binding and its errors, attributes,
signature introspection, name lookup at every call, and traceback entries."""
import inspect
import math
import sys
import types

import pytest

from tarvix_cf import cfr_helper, compiledtarvix

FUNCTIONS = {
    "sk_feature_selection": ("train_file", "outcome", "config"),
    "sk_model_building": ("train_file", "test_file", "outcome", "selected_columns", "config"),
    "tq_cf_inference": ("train_file", "test_file", "outcome", "config", "selected_columns",
                        "model_info", "test_record_idx"),
    "tq_transition_plot": ("train_file", "test_file", "outcome", "config", "selected_columns",
                           "test_df_copy", "model_info"),
    "display_df": ("df", "insight_col"),
    "sklearn_helper": ("train_file", "selected_columns", "outcome", "config"),
    "check_categorical_helper": ("df", "column_name"),
    "quantile_helper": ("df", "column_name", "lq", "uq"),
    "vicinity_helper": ("df", "column_name", "a", "lb", "ub", "p"),
    "calculate_mse": ("list1", "list2"),
    "get_N": ("M", "num_features", "min_ratio_threshold"),
    "random_generation_helper": ("vicinity_dict", "N", "selected_columns"),
    "sklearn_pred_helper": ("model_info", "df", "outcome"),
    "polynomial_model_helper": ("df_main", "selected_columns", "outcome", "M"),
    "calculate_N_helper": ("train_df", "model_info", "selected_columns", "vicinity_dict", "N", "M",
                           "outcome", "new_outcome", "config", "display_plot"),
    "objective_function": ("x", "coeffs", "intercept", "n", "M"),
    "optimizer_range_helper": ("a_datapoint", "vicinity_dict", "selected_columns",
                               "invariant_features", "constrained_variant_features", "train_df",
                               "config"),
    "initialize_helper": ("vicinity_dict", "selected_columns", "optimizer_vicinity", "poly_model",
                          "config"),
    "plot_optimization_helper": ("vicinity_dict", "selected_columns", "callback_df"),
    "corr_helper": ("train_file", "outcome", "selected_columns", "model_info"),
    "transition_curve_plot": ("df", "x_column", "y_column", "color_column"),
}
DEFAULTS = {"display_df": (None,), "get_N": (5,), "calculate_N_helper": (False,)}


def test_namespace_holds_exactly_the_functions_in_order():
    function_type = type(cfr_helper.get_N)
    names = [k for k, v in vars(cfr_helper).items() if type(v) is function_type]
    assert names == list(FUNCTIONS)
    assert not hasattr(cfr_helper, "enforce_integer_constraint")
    assert not hasattr(cfr_helper, "callback_func")


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_function_attributes_and_signature(name):
    fn = getattr(cfr_helper, name)
    params = FUNCTIONS[name]
    assert fn.__name__ == name and fn.__qualname__ == name
    assert fn.__module__ == "tarvix_cf.cfr_helper"
    assert fn.__doc__ is None
    assert fn.__defaults__ == DEFAULTS.get(name)
    assert fn.__globals__ is vars(cfr_helper)
    code = fn.__code__
    assert isinstance(code, types.CodeType)
    assert code.co_argcount == len(params)
    assert code.co_posonlyargcount == code.co_kwonlyargcount == 0
    assert code.co_varnames[:len(params)] == params
    assert code.co_name == name and code.co_filename == "tarvix_cf/cfr_helper"
    signature = inspect.signature(fn)
    assert tuple(signature.parameters) == params
    defaults = DEFAULTS.get(name, ())
    expected = (inspect.Parameter.empty,) * (len(params) - len(defaults)) + defaults
    assert tuple(p.default for p in signature.parameters.values()) == expected
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())


@pytest.mark.parametrize("call, message", [
    (lambda: cfr_helper.calculate_mse(1, 2, 3),
     "calculate_mse() takes exactly 2 positional arguments (3 given)"),
    (lambda: cfr_helper.calculate_mse(list2=1),
     "calculate_mse() takes exactly 2 positional arguments (0 given)"),
    (lambda: cfr_helper.calculate_mse(1, list1=2),
     "calculate_mse() takes exactly 2 positional arguments (1 given)"),
    (lambda: cfr_helper.calculate_mse(1, 2, list1=3),
     "calculate_mse() got multiple values for keyword argument 'list1'"),
    (lambda: cfr_helper.calculate_mse(1, 2, mse=3),
     "calculate_mse() got an unexpected keyword argument 'mse'"),
    (lambda: cfr_helper.get_N(2),
     "get_N() takes at least 2 positional arguments (1 given)"),
    (lambda: cfr_helper.get_N(2, 3, 4, 5),
     "get_N() takes at most 3 positional arguments (4 given)"),
    (lambda: cfr_helper.get_N(num_features=3),
     "get_N() takes at least 2 positional arguments (0 given)"),
    (lambda: cfr_helper.display_df(),
     "display_df() takes at least 1 positional argument (0 given)"),
    (lambda: cfr_helper.get_N(**{1: 2}), "keywords must be strings"),
    (lambda: cfr_helper.tq_cf_inference(1, 2, 3),
     "tq_cf_inference() takes exactly 7 positional arguments (3 given)"),
    (lambda: cfr_helper.objective_function(1, 2, 3, 4, 5, 6),
     "objective_function() takes exactly 5 positional arguments (6 given)"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_binding_error_names_the_defined_name_and_runs_nothing():
    fn = cfr_helper.get_N
    try:
        fn.__name__ = "renamed"
        with pytest.raises(TypeError, match=r"^get_N\(\) takes at least"):
            fn(1)
    finally:
        fn.__name__ = "get_N"


@pytest.mark.parametrize("args, kwargs, expected", [
    ((2, 4), {}, 75),
    ((), {"num_features": 4, "M": 2}, 75),
    ((2, 4), {"min_ratio_threshold": 1005}, 1005 * 15),
    ((3, 2), {}, 35),
    ((1, 3), {}, 35),
])
def test_defaults_and_keywords(args, kwargs, expected):
    assert cfr_helper.get_N(*args, **kwargs) == expected


def test_assigned_defaults_change_the_attribute_not_the_calls():
    fn = cfr_helper.get_N
    try:
        fn.__defaults__ = (7,)
        assert fn.__defaults__ == (7,)
        assert inspect.signature(fn).parameters["min_ratio_threshold"].default == 7
        assert fn(2, 3) == 5 * (1 + 6 + 3)
        with pytest.raises(TypeError):
            fn.__defaults__ = [1]
    finally:
        fn.__defaults__ = (5,)


def test_attributes_can_be_set_and_read_back():
    fn = cfr_helper.get_N
    fn.tag = 1
    try:
        assert fn.tag == 1 and fn.__dict__["tag"] == 1
    finally:
        del fn.tag


def last_entry(exc):
    tb = exc.__traceback__
    while tb.tb_next:
        tb = tb.tb_next
    return tb


def test_traceback_entry_for_binding_errors_and_failing_bodies():
    with pytest.raises(TypeError) as err:
        cfr_helper.get_N(2)
    entry = last_entry(err.value)
    assert entry.tb_frame.f_code.co_name == "tarvix_cf.cfr_helper.get_N"
    assert entry.tb_frame.f_code.co_filename == "tarvix_cf/cfr_helper"
    assert entry.tb_frame.f_globals is vars(cfr_helper)
    assert entry.tb_lineno == cfr_helper.get_N.__code__.co_firstlineno

    with pytest.raises(TypeError) as err:
        cfr_helper.get_N(2, None)  # None * 2 fails inside the body
    entry = last_entry(err.value)
    assert entry.tb_frame.f_code.co_name == "tarvix_cf.cfr_helper.get_N"
    assert entry.tb_lineno > 0


def test_traceback_entries_of_the_loader_module():
    with pytest.raises(TypeError) as err:
        compiledtarvix.CythonPackageMetaPathFinder()
    entry = last_entry(err.value)
    assert entry.tb_frame.f_code.co_name == "tarvix_cf.compiledtarvix.CythonPackageMetaPathFinder.__init__"
    assert entry.tb_frame.f_code.co_filename == "tarvix_cf/compiledtarvix"


def test_module_names_are_looked_up_at_every_call(monkeypatch):
    class FakeMath:
        @staticmethod
        def comb(n, k):
            return 100

    monkeypatch.setattr(cfr_helper, "math", FakeMath)
    assert cfr_helper.get_N(2, 4) == 5 * (1 + 8 + 100)
    monkeypatch.delattr(cfr_helper, "math")
    with pytest.raises(NameError) as err:
        cfr_helper.get_N(2, 4)
    assert str(err.value) == "name 'math' is not defined"
    assert last_entry(err.value).tb_frame.f_code.co_name == "tarvix_cf.cfr_helper.get_N"
    # With the module's name gone, a built-in of that name is found.
    import builtins

    monkeypatch.setattr(builtins, "math", math, raising=False)
    assert cfr_helper.get_N(2, 4) == 75
    monkeypatch.undo()
    assert cfr_helper.get_N(2, 4) == 75


def test_methods_bind_through_an_instance():
    finder = compiledtarvix.CythonPackageMetaPathFinder(name_filter="a.")
    bound = finder.find_module
    assert bound.__self__ is finder
    assert bound(fullname="a.b", path=None).name == "a.b"
    assert cfr_helper.get_N.__get__(None, object) is cfr_helper.get_N


def test_calls_through_the_generic_call_protocol():
    assert cfr_helper.get_N(*(2, 4), **{"min_ratio_threshold": 1}) == 15
    assert cfr_helper.get_N.__call__(2, 4) == 75


def test_repr_and_type():
    fn = cfr_helper.get_N
    assert repr(fn).startswith("<function get_N at 0x")
    assert type(fn) is type(compiledtarvix.libtarvixcfpython_cython_submodule)
    assert sys.getrefcount(fn) >= 2
