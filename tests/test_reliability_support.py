"""A small world for the reliability suites (misuse, leaks, threads, workbooks): two tiny
real workbooks, real fitted classifiers and one valid argument list for every function
of tarvix_cf.cfr_helper and for its two nested functions. No tests of its own."""
import contextlib
import copy
import functools
import math
import os
import shutil
import signal
import sys
import tempfile
import atexit

import numpy as np
import pandas as pd
import pytest

from tarvix_cf import cfr_helper

FEATURES = ["mean radius", "mean texture", "worst area"]
OUTCOME = "target"
NEW_OUTCOME = "Predicted Probability 1"
SANITIZED = bool(os.environ.get("TARVIX_CF_SANITIZED"))

# The 21 module-level functions in their order, then the two nested ones.
MODULE_FUNCTIONS = [
    "sk_feature_selection", "sk_model_building", "tq_cf_inference", "tq_transition_plot",
    "display_df", "sklearn_helper", "check_categorical_helper", "quantile_helper",
    "vicinity_helper", "calculate_mse", "get_N", "random_generation_helper",
    "sklearn_pred_helper", "polynomial_model_helper", "calculate_N_helper",
    "objective_function", "optimizer_range_helper", "initialize_helper",
    "plot_optimization_helper", "corr_helper", "transition_curve_plot",
]
NESTED_FUNCTIONS = ["enforce_integer_constraint", "callback_func"]

CONFIG = {
    "discard_columns": [],
    "unfavorable_outcome": 1,
    "sklearn_classifier": "Logistic Regression",
    "modelling_type": "sklearn",
    "lower_quantile": 0.05,
    "upper_quantile": 0.95,
    "p": 20,
    "M": 2,
    "N": 40,
    "tolerable_error_threshold": 0.5,
    "invariant_features": [],
    "continuous_percent": 10,
    "categorical_percent": 10,
    "global_range_for_continuous": False,
    "best_among_local_optimums": True,
    "no_of_random_initial_seed": 2,
    "plot_optimization_flag": False,
    "no_of_test_points": 1,
}


# ---------------------------------------------------------------------------------
# Guards

class Hang(BaseException):
    """Raised into a call that ran past its time limit (not an Exception, so that no
    handler on the way takes it for an error of the call)."""


@contextlib.contextmanager
def time_limit(seconds):
    """Interrupts the block with Hang after `seconds` (the interpreter checks for the
    signal whenever the library runs Python code, which every step of it does)."""
    if SANITIZED:
        seconds *= 6

    def on_alarm(signum, frame):
        raise Hang(f"no result after {seconds} s")

    previous = signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture(autouse=True)
def _one_blas_thread():
    """The numerical libraries' thread pools, one thread each: on a shared machine their
    spinning threads make a tiny fit take a second instead of milliseconds."""
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=1):
        yield


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def library_entries(exc):
    """The names of the library's traceback entries of an exception."""
    names = []
    tb = exc.__traceback__
    while tb is not None:
        name = tb.tb_frame.f_code.co_name
        if name.startswith("tarvix_cf."):
            names.append(name)
        tb = tb.tb_next
    return names


def entry_name(function):
    if function in NESTED_FUNCTIONS:
        return f"tarvix_cf.cfr_helper.initialize_helper.{function}"
    return f"tarvix_cf.cfr_helper.{function}"


# ---------------------------------------------------------------------------------
# Hostile arguments

class Hostile(Exception):
    """What the hostile objects below raise."""


class EqRaises:
    def __eq__(self, other):
        raise Hostile("__eq__")

    def __ne__(self, other):
        raise Hostile("__ne__")

    __hash__ = object.__hash__

    def __repr__(self):
        return "EqRaises()"


class BoolRaises:
    def __bool__(self):
        raise Hostile("__bool__")

    def __repr__(self):
        return "BoolRaises()"


class GetitemRaises:
    def __getitem__(self, key):
        raise Hostile("__getitem__")

    def __len__(self):
        return 3

    def __repr__(self):
        return "GetitemRaises()"


# ---------------------------------------------------------------------------------
# The world

class World:
    """Everything built once per process; `args(name)` gives fresh copies."""

    def __init__(self):
        from sklearn.datasets import load_breast_cancer
        from sklearn.ensemble import GradientBoostingClassifier
        from sklearn.linear_model import LinearRegression, LogisticRegression
        from sklearn.preprocessing import PolynomialFeatures
        from threadpoolctl import threadpool_limits

        with threadpool_limits(limits=1):
            data = load_breast_cancer(as_frame=True)
            df = data.frame[FEATURES].copy()
            df[OUTCOME] = 1 - data.frame["target"]
            df = df.sample(frac=1.0, random_state=0).reset_index(drop=True)
            self.train_df = df.iloc[:80].reset_index(drop=True)
            self.test_df = df.iloc[80:100].reset_index(drop=True)
            self.folder = tempfile.mkdtemp(prefix="tarvix-reliability-")
            atexit.register(shutil.rmtree, self.folder, True)
            self.train_file = os.path.join(self.folder, "train.xlsx")
            self.test_file = os.path.join(self.folder, "test.xlsx")
            self.train_df.to_excel(self.train_file, index=False)
            self.test_df.to_excel(self.test_file, index=False)

            clf = LogisticRegression(max_iter=1000).fit(self.train_df[FEATURES], self.train_df[OUTCOME])
            self.model_info = {"clf": clf}
            gb = GradientBoostingClassifier(n_estimators=5, random_state=0)
            self.gb_info = {"clf": gb.fit(self.train_df[FEATURES], self.train_df[OUTCOME])}

            # One test record; "worst area" is treated as categorical so that the
            # nested functions have a coordinate to round.
            self.a_datapoint = self.test_df.loc[0]
            self.vicinity_dict = {}
            for column in FEATURES:
                lb = self.train_df[column].quantile(0.05)
                ub = self.train_df[column].quantile(0.95)
                a = self.a_datapoint[column]
                half = 20 / 100 * (ub - lb) / 2
                low, high = max(lb, a - half), min(ub, a + half)
                kind = "continuous"
                if column == "worst area":
                    low, high, kind = math.floor(low), math.ceil(high), "categorical"
                self.vicinity_dict[column] = {"feature_type": kind, "lower_bound": lb, "upper_bound": ub,
                                              "lower_vicinity": low, "upper_vicinity": high}
            self.constrained = {c: {"percentage": 10} for c in FEATURES}
            self.optimizer_vicinity = {}
            for column, record in self.vicinity_dict.items():
                a = self.a_datapoint[column]
                low, high = record["lower_vicinity"], record["upper_vicinity"]
                if record["feature_type"] == "categorical":
                    low, high = math.floor(low), math.ceil(high)
                    a = int(round(a))
                self.optimizer_vicinity[column] = {"initialize": a, "lower_bound_value": low,
                                                   "upper_bound_value": high,
                                                   "variant_type": "constrained_variant"}

            rng = np.random.RandomState(1)
            sample = pd.DataFrame({
                c: rng.uniform(r["lower_vicinity"], r["upper_vicinity"], 30)
                for c, r in self.vicinity_dict.items()})
            self.random_df = sample
            labelled = sample.copy()
            labelled["Predicted " + OUTCOME] = clf.predict(sample.values)
            proba = clf.predict_proba(sample.values)
            labelled["Predicted Probability 0"] = proba[:, 0]
            labelled["Predicted Probability 1"] = proba[:, 1]
            self.labelled_df = labelled
            self.poly_feats = PolynomialFeatures(degree=2).fit(sample)
            self.poly_model = LinearRegression().fit(self.poly_feats.transform(sample), proba[:, 1])

            self.callback_df = pd.DataFrame(
                [[0.4] + [float(self.a_datapoint[c]) for c in FEATURES],
                 [0.3] + [float(self.a_datapoint[c]) * 0.99 for c in FEATURES]],
                columns=["objective value"] + FEATURES, index=[0, 1])
            copy_df = self.test_df.copy()
            copy_df["Predicted " + OUTCOME] = clf.predict(self.test_df[FEATURES].values)
            self.test_df_copy = copy_df
            self.transition_df = pd.DataFrame({
                "Probability - Acutal": [0.9, 0.8, 0.7],
                "Probability - Optimal": [0.5, 0.85, 0.2],
                "Predicted target - Optimal": [0, 1, 0],
            })
            self.x = np.array([float(self.a_datapoint[c]) for c in FEATURES])
            self.nested = None

    def capture_nested(self):
        """The two nested functions of one real initialize_helper call, taken from the
        callback argument of the optimiser (the module's `minimize`, wrapped)."""
        if self.nested is None:
            caught = {}
            real = cfr_helper.minimize

            def spy(*args, **kwargs):
                callback = kwargs.get("callback")
                if callback is not None:
                    caught.setdefault(callback.__name__, callback)
                return real(*args, **kwargs)

            cfr_helper.minimize = spy
            try:
                cfr_helper.initialize_helper(*self.args("initialize_helper"))
            except NotImplementedError:
                pass
            finally:
                cfr_helper.minimize = real
            self.nested = caught
        return self.nested

    def base(self, name):
        """The valid arguments of `name`, as (parameter, value) pairs (not copied)."""
        c = CONFIG
        table = {
            "sk_feature_selection": [("train_file", self.train_file), ("outcome", OUTCOME), ("config", c)],
            "sk_model_building": [("train_file", self.train_file), ("test_file", self.test_file),
                                  ("outcome", OUTCOME), ("selected_columns", FEATURES), ("config", c)],
            "tq_cf_inference": [("train_file", self.train_file), ("test_file", self.test_file),
                                ("outcome", OUTCOME), ("config", c), ("selected_columns", FEATURES),
                                ("model_info", self.model_info), ("test_record_idx", 0)],
            "tq_transition_plot": [("train_file", self.train_file), ("test_file", self.test_file),
                                   ("outcome", OUTCOME), ("config", c), ("selected_columns", FEATURES),
                                   ("test_df_copy", self.test_df_copy), ("model_info", self.model_info)],
            "display_df": [("df", self.transition_df), ("insight_col", None)],
            "sklearn_helper": [("train_file", self.train_file), ("selected_columns", FEATURES),
                               ("outcome", OUTCOME), ("config", c)],
            "check_categorical_helper": [("df", self.train_df), ("column_name", FEATURES[0])],
            "quantile_helper": [("df", self.train_df), ("column_name", FEATURES[0]), ("lq", 0.05), ("uq", 0.95)],
            "vicinity_helper": [("df", self.train_df), ("column_name", FEATURES[0]),
                                ("a", self.a_datapoint[FEATURES[0]]),
                                ("lb", self.vicinity_dict[FEATURES[0]]["lower_bound"]),
                                ("ub", self.vicinity_dict[FEATURES[0]]["upper_bound"]), ("p", 20)],
            "calculate_mse": [("list1", [0.1, 0.2, 0.3]), ("list2", [0.1, 0.25, 0.2])],
            "get_N": [("M", 2), ("num_features", 3), ("min_ratio_threshold", 5)],
            "random_generation_helper": [("vicinity_dict", self.vicinity_dict), ("N", 20),
                                         ("selected_columns", FEATURES)],
            "sklearn_pred_helper": [("model_info", self.model_info), ("df", self.random_df), ("outcome", OUTCOME)],
            "polynomial_model_helper": [("df_main", self.labelled_df), ("selected_columns", FEATURES),
                                        ("outcome", NEW_OUTCOME), ("M", 2)],
            "calculate_N_helper": [("train_df", self.train_df), ("model_info", self.model_info),
                                   ("selected_columns", FEATURES), ("vicinity_dict", self.vicinity_dict),
                                   ("N", 40), ("M", 2), ("outcome", OUTCOME), ("new_outcome", NEW_OUTCOME),
                                   ("config", c), ("display_plot", False)],
            "objective_function": [("x", self.x), ("coeffs", self.poly_model.coef_),
                                   ("intercept", self.poly_model.intercept_), ("n", 3), ("M", 2)],
            "optimizer_range_helper": [("a_datapoint", self.a_datapoint), ("vicinity_dict", self.vicinity_dict),
                                       ("selected_columns", FEATURES), ("invariant_features", set()),
                                       ("constrained_variant_features", self.constrained),
                                       ("train_df", self.train_df), ("config", c)],
            "initialize_helper": [("vicinity_dict", self.vicinity_dict), ("selected_columns", FEATURES),
                                  ("optimizer_vicinity", self.optimizer_vicinity), ("poly_model", self.poly_model),
                                  ("config", c)],
            "plot_optimization_helper": [("vicinity_dict", self.vicinity_dict), ("selected_columns", FEATURES),
                                         ("callback_df", self.callback_df)],
            "corr_helper": [("train_file", self.train_file), ("outcome", OUTCOME), ("selected_columns", FEATURES),
                            ("model_info", self.gb_info)],
            "transition_curve_plot": [("df", self.transition_df), ("x_column", "Probability - Acutal"),
                                      ("y_column", "Probability - Optimal"),
                                      ("color_column", "Predicted target - Optimal")],
            "enforce_integer_constraint": [("x", self.x)],
            "callback_func": [("xk", self.x)],
        }
        return table[name]

    def args(self, name):
        """Fresh copies of the valid arguments of `name` (classifiers are shared)."""
        out = []
        for _, value in self.base(name):
            if isinstance(value, dict) and "clf" in value:
                out.append({"clf": value["clf"]})
            else:
                out.append(copy.deepcopy(value))
        return out

    def function(self, name):
        """The function object: the module's, or the nested one of a real call."""
        if name in NESTED_FUNCTIONS:
            nested = self.capture_nested()
            if name not in nested:
                pytest.skip(f"{name} is not reachable yet (initialize_helper does not run)")
            return nested[name]
        return getattr(cfr_helper, name)


@functools.lru_cache(maxsize=None)
def world():
    return World()


@pytest.fixture
def quiet(monkeypatch):
    """No figure stays open, nothing is displayed for real, and a console prompt meets the
    end of its input instead of waiting for a line."""
    import io

    import matplotlib.pyplot as plt

    monkeypatch.setattr(plt, "show", lambda *a, **k: None)
    monkeypatch.setattr(cfr_helper, "display", lambda *a, **k: None)
    monkeypatch.setattr(sys, "stdin", io.StringIO(""))
    yield
    plt.close("all")


def call_guarded(function, args, seconds=10):
    """Calls `function(*args)` under a time limit; returns ("ok", result),
    ("raised", exception) or ("hang", Hang). Open figures are closed afterwards."""
    import matplotlib.pyplot as plt

    try:
        with time_limit(seconds):
            result = function(*args)
        return "ok", result
    except Exception as exc:  # noqa: BLE001 - every Python error is an acceptable outcome here
        return "raised", exc
    except Hang as exc:
        return "hang", exc
    finally:
        plt.close("all")


def not_implemented(name):
    """True while the function's body is still a stub."""
    w = world()
    try:
        if name in NESTED_FUNCTIONS:
            return name not in w.capture_nested()
        getattr(cfr_helper, name)(*w.args(name))
    except NotImplementedError:
        return True
    except Exception:  # noqa: BLE001 - only the stub matters here
        pass
    return False
