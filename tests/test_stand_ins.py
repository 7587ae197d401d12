"""Stand-ins for the libraries that change what they are handed (rebinding `pd` in the
analysis module is a supported use): the library's tables come out as the written steps
would leave them, or fail as they would, never read past what they hold, and no call
leaves anything behind for the next one. Each case that could crash runs in a fresh
interpreter."""
import subprocess
import sys
import textwrap


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=300)


# A small search whose recording run records a few rows: a bowl with its minimum inside
# the box, two continuous features.
SEARCH = """
    import numpy as np, pandas as pd, types
    from sklearn.linear_model import LinearRegression
    from sklearn.preprocessing import PolynomialFeatures
    from tarvix_cf import cfr_helper

    X = np.random.default_rng(1).uniform(0, 10, size=(200, 2))
    model = LinearRegression().fit(PolynomialFeatures(degree=2).fit_transform(X), ((X - 4.0) ** 2).sum(axis=1))
    columns = ["f0", "f1"]
    vicinity = {c: {"feature_type": "continuous"} for c in columns}
    box = {c: {"initialize": 9.0, "lower_bound_value": 0.0, "upper_bound_value": 10.0} for c in columns}
    config = {"M": 2, "best_among_local_optimums": False, "no_of_random_initial_seed": 0}

    def stand_in(frame_class):
        module = types.ModuleType("pandas_stand_in")
        module.__dict__.update({k: v for k, v in vars(pd).items() if not k.startswith("__")})
        module.DataFrame = frame_class
        return module

    def outcome(call):
        try:
            result = call()
        except Exception as e:
            return type(e).__name__ + ": " + str(e)
        return "returned"
"""


def test_path_table_of_a_frame_class_that_extends_its_columns_fails_as_written():
    """A frame class that appends to the path table's column list it is handed: the
    written steps make the path table with one column too many, so recording the first row
    fails with pandas' error; so must the library, without reading past the rows it
    collected."""
    proc = run_python(SEARCH + """
    class Growing(pd.DataFrame):
        def __init__(self, *args, **kwargs):
            given = kwargs.get("columns")
            if isinstance(given, list) and given[:1] == ["objective value"]:
                given.append("extra")
            super().__init__(*args, **kwargs)

    written = outcome(lambda: Growing(columns=["objective value"] + columns).loc.__setitem__(1, [1.0, 2.0, 3.0]))
    cfr_helper.pd = stand_in(Growing)
    print(outcome(lambda: cfr_helper.initialize_helper(vicinity, columns, box, model, config)) == written)
    cfr_helper.pd = pd
    point, value, path = cfr_helper.initialize_helper(vicinity, columns, box, model, config)
    print(list(path.columns), len(path) > 0)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["True", "['objective value', 'f0', 'f1'] True"]


def test_path_table_columns_changed_by_other_code_during_the_search():
    """pandas' own frame, but the column list it was made with is extended by other code
    while the optimiser runs, after every recorded row (a stand-in minimize): the table
    was made, so the written steps record every row unchanged; the library's count of
    columns stays its own."""
    proc = run_python(SEARCH + """
    from scipy.optimize import minimize
    handed = []
    def remembering_frame(*args, **kwargs):
        given = kwargs.get("columns")
        if isinstance(given, list) and given[:1] == ["objective value"]:
            handed.append(given)
        return pd.DataFrame(*args, **kwargs)

    def extending_minimize(*args, callback, **kwargs):
        def extending_callback(xk):
            callback(xk)  # records a row
            for given in handed:
                given.extend(["x", "y", "z"])
        return minimize(*args, callback=extending_callback, **kwargs)

    expected = cfr_helper.initialize_helper(vicinity, columns, box, model, config)
    cfr_helper.pd = stand_in(remembering_frame)
    cfr_helper.minimize = extending_minimize
    point, value, path = cfr_helper.initialize_helper(vicinity, list(columns), box, model, config)
    print(point == expected[0], list(path.columns), path.equals(expected[2]))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["True ['objective value', 'f0', 'f1'] True"]


def test_path_table_of_a_frame_class_that_changes_its_columns_later():
    """A frame class that changes the column list it was handed after the fact (when the
    table is first read): the library hands out lists of its own, so its count of columns
    stays what it built."""
    proc = run_python(SEARCH + """
    handed = []
    class Keeping(pd.DataFrame):
        def __init__(self, *args, **kwargs):
            if isinstance(kwargs.get("columns"), list):
                handed.append(kwargs["columns"])
            super().__init__(*args, **kwargs)

    cfr_helper.pd = stand_in(Keeping)
    point, value, path = cfr_helper.initialize_helper(vicinity, columns, box, model, config)
    for given in handed:
        given.extend(["x", "y", "z"])
    print(list(path.columns), path.shape[1], len(point))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["['objective value', 'f0', 'f1'] 3 2"]


def test_change_table_columns_are_made_afresh_for_every_call(cancer_workbooks, cancer_model):
    """A stand-in that appends to the change table's column list once: that call fails as
    the written steps would, and every later call, with pandas again, gets the five columns."""
    import pickle

    train_file, test_file = cancer_workbooks
    model = pickle.dumps(cancer_model["clf"])
    proc = run_python(f"""
        import pickle, types
        import pandas as pd
        from tarvix_cf import cfr_helper
        features = ["mean radius", "mean texture", "mean smoothness", "mean concavity", "worst area"]
        config = {{"unfavorable_outcome": 1, "lower_quantile": 0.05, "upper_quantile": 0.95, "p": 60, "M": 2,
                   "N": 200, "invariant_features": [], "continuous_percent": 30, "categorical_percent": 20,
                   "global_range_for_continuous": False, "best_among_local_optimums": False,
                   "no_of_random_initial_seed": 0, "plot_optimization_flag": False}}
        model_info = {{"clf": pickle.loads({model!r})}}

        def search():
            return cfr_helper.tq_cf_inference({train_file!r}, {test_file!r}, "target", config, features, model_info, 3)

        appended = []
        def appending_frame(*args, **kwargs):
            columns = kwargs.get("columns")
            if isinstance(columns, list) and "Feature" in columns and not appended:
                columns.append("Remark")
                appended.append(columns)
            return pd.DataFrame(*args, **kwargs)

        stand_in = types.ModuleType("pandas_stand_in")
        stand_in.__dict__.update({{k: v for k, v in vars(pd).items() if not k.startswith("__")}})
        stand_in.DataFrame = appending_frame
        cfr_helper.pd = stand_in
        try:
            search()
            print("returned")
        except ValueError:
            print("ValueError")
        cfr_helper.pd = pd
        for _ in range(2):
            print(list(search()["details"][0]))
    """)
    assert proc.returncode == 0, proc.stderr
    keys = str(["Feature", "Test Point", "Optimal Point", "Percentage Change", "Absolute Change"])
    assert proc.stdout.splitlines() == ["ValueError", keys, keys]
