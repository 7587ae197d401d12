"""Inputs, floor and package runs shared by the benchmark scripts.

The data: scikit-learn's breast-cancer set (30 real-valued features), the first k
features, the outcome 1 = malignant (the unfavourable one), split 400 / 169 in a fixed
order and written to workbooks in a temporary folder; a logistic regression fitted on
the training part.

The floor is the work that the libraries do for one request, called directly and
nothing else: the workbook reads, the scoring of the test workbook, the quantiles and
distinct counts of the vicinities, the seeded draws (random.seed(30), then
random.uniform / random.randint column by column), one frame per sample (the
polynomial fits are given frames, as the package gives them), the labelling
(predict, predict_proba), the PolynomialFeatures + LinearRegression fits, their
predictions and errors, the minimize runs (a callback that only records on the
recording run), the final predictions and, for the transition analysis, the curve's
plotting calls. The objective that the floor's minimize runs evaluate is timed on its
own and taken out of the floor: evaluating the surrogate is the package's work.

The floor's objective computes the surrogate in the package's term order and with the
same rounding, so that the optimiser takes the same steps; run.py checks that floor and
package find the same optimal probabilities.
"""
import os

# One BLAS thread: the machine is shared, and spinning BLAS threads made the timings of
# the least-squares fits vary by a factor of five from run to run. Set the variables
# before running to choose otherwise.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import itertools  # noqa: E402
import math  # noqa: E402
import random  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from contextlib import contextmanager  # noqa: E402

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy.optimize import Bounds, minimize  # noqa: E402
from sklearn.linear_model import LinearRegression, LogisticRegression  # noqa: E402
from sklearn.metrics import mean_squared_error  # noqa: E402
from sklearn.preprocessing import PolynomialFeatures  # noqa: E402

OUTCOME = "target"
PREDICTED = "Predicted " + OUTCOME


def get_N(M, n, ratio=5):
    return ratio * (1 + n * M + math.comb(n, M))


class Inputs:
    """Workbooks, classifier and caller's frame for the first `n_features` features."""

    def __init__(self, n_features, folder):
        from sklearn.datasets import load_breast_cancer

        data = load_breast_cancer(as_frame=True)
        # Plain texts, as column names read from a workbook are.
        self.features = [str(name) for name in data.feature_names[:n_features]]
        df = data.frame[self.features].copy()
        df[OUTCOME] = 1 - data.frame["target"]
        df = df.sample(frac=1.0, random_state=0).reset_index(drop=True)
        train, test = df.iloc[:400].reset_index(drop=True), df.iloc[400:].reset_index(drop=True)
        self.train_file = os.path.join(folder, f"train{n_features}.xlsx")
        self.test_file = os.path.join(folder, f"test{n_features}.xlsx")
        train.to_excel(self.train_file, index=False)
        test.to_excel(self.test_file, index=False)
        clf = LogisticRegression(max_iter=5000).fit(train[self.features].values, train[OUTCOME])
        self.clf = clf
        self.model_info = {"clf": clf}
        self.test = test
        self.test_df_copy = test.copy()
        self.test_df_copy[PREDICTED] = clf.predict(test[self.features].values)
        self.unfavourable = list(self.test_df_copy.index[self.test_df_copy[PREDICTED] == 1])

    def config(self, with_N, multi_start, records=None):
        n = len(self.features)
        cfg = {
            "unfavorable_outcome": 1,
            "modelling_type": "sklearn",
            "lower_quantile": 0,
            "upper_quantile": 1,
            "p": 100,
            "M": 2,
            "invariant_features": [],
            "continuous_percent": 30,
            "categorical_percent": 30,
            "global_range_for_continuous": True,
            "best_among_local_optimums": multi_start,
            "no_of_random_initial_seed": 3,
            "plot_optimization_flag": False,
        }
        if with_N:
            cfg["N"] = get_N(2, n)
        else:
            # Generous: the search accepts its first candidate, get_N(M, n, 5).
            cfg["tolerable_error_threshold"] = 1.0
        if records is not None:
            cfg["no_of_test_points"] = records
        return cfg


@contextmanager
def workbooks_folder():
    with tempfile.TemporaryDirectory(prefix="tarvix-bench-") as folder:
        yield folder


# ---------------------------------------------------------------------------------
# Floor


class Objective:
    """The surrogate in the package's term order, evaluated with NumPy: products left to
    right, terms summed one after the other (np.add.accumulate is sequential), so the
    value is the package's bit for bit. Its own time is summed in `spent`."""

    def __init__(self, coeffs, intercept, n, M):
        combos = [c for m in range(1, M + 1) for c in itertools.combinations_with_replacement(range(n), m)]
        self.index = np.array([list(c) + [n] * (M - len(c)) for c in combos], dtype=np.intp)
        self.coeffs = np.asarray(coeffs, dtype=float)
        self.head = 0 + intercept + self.coeffs[0]
        self.spent = 0.0
        self.buffer = np.empty(n + 1)
        self.buffer[n] = 1.0

    def value(self, x):
        buffer = self.buffer
        buffer[:-1] = x
        products = np.multiply.reduce(buffer[self.index], axis=1)
        terms = np.empty(len(products) + 1)
        terms[0] = self.head
        np.multiply(self.coeffs[1:len(products) + 1], products, out=terms[1:])
        return np.add.accumulate(terms)[-1]

    def __call__(self, x, *args):
        start = time.perf_counter()
        v = self.value(x)
        self.spent += time.perf_counter() - start
        return v


def floor_draws(lows, highs, kinds, N):
    random.seed(30)
    columns = {}
    for name, lo, hi, kind in zip(lows.index, lows.values, highs.values, kinds):
        if kind:
            columns[name] = [random.randint(lo, hi) for _ in range(N)]
        else:
            columns[name] = [random.uniform(lo, hi) for _ in range(N)]
    return pd.DataFrame(columns)


def floor_surrogate(clf, vic, features, N, M):
    lows, highs, kinds = vic[:3]
    sample = floor_draws(lows, highs, kinds, N)
    X = sample.values
    clf.predict(X)
    target = clf.predict_proba(X)[:, 1]
    poly = PolynomialFeatures(degree=M)
    Xp = poly.fit_transform(sample)
    model = LinearRegression().fit(Xp, target)
    train_rmse = np.sqrt(mean_squared_error(model.predict(Xp), target))
    check = floor_draws(lows, highs, kinds, 100)
    Xc = check.values
    clf.predict(Xc)
    check_target = clf.predict_proba(Xc)[:, 1]
    test_rmse = np.sqrt(mean_squared_error(model.predict(poly.transform(check)), check_target))
    return train_rmse, test_rmse, poly, model


class Floor:
    """The library calls of the package's work, done directly."""

    def __init__(self, inputs):
        self.inputs = inputs
        self.objective_time = 0.0

    def read(self):
        inp = self.inputs
        return pd.read_excel(inp.train_file), pd.read_excel(inp.test_file)

    def vicinity(self, train, point, cfg):
        # quantile_helper / check_categorical_helper: the library calls per column.
        features = self.inputs.features
        lows, highs, kinds, spans = [], [], [], []
        for c in features:
            column = train[c]
            lb, ub = column.quantile(cfg["lower_quantile"]), column.quantile(cfg["upper_quantile"])
            dtype = column.dtype
            distinct = column.nunique()
            categorical = dtype == "object" or (dtype == "int" and distinct <= 15)
            half = cfg["p"] / 100 * (ub - lb) / 2
            a = point[c]
            lo, hi = max(lb, a - half), min(ub, a + half)
            if categorical:
                lo, hi = math.floor(lo), math.ceil(hi)
            lows.append(lo)
            highs.append(hi)
            kinds.append(categorical)
            spans.append((lb, ub))
        return pd.Series(lows, index=features), pd.Series(highs, index=features), kinds, spans

    def surrogate(self, vic, cfg):
        clf, features, M = self.inputs.clf, self.inputs.features, cfg["M"]
        if "N" in cfg:
            return floor_surrogate(clf, vic, features, cfg["N"], M)
        for ratio in range(5, 10000000, 1000):
            N = get_N(M, len(features), ratio)
            train_rmse, test_rmse, _, _ = floor_surrogate(clf, vic, features, N, M)
            if train_rmse < cfg["tolerable_error_threshold"] and test_rmse < 2 * train_rmse:
                return floor_surrogate(clf, vic, features, N, M)
        raise RuntimeError("no sample size")

    def minimise(self, vic, point, model, cfg):
        features = self.inputs.features
        lows, highs, kinds, spans = vic
        a = point[features].values.astype(float)
        percent = cfg["continuous_percent"] / 100
        # optimizer_range_helper for continuous features with the global range.
        lower, upper = [], []
        for i, c in enumerate(features):
            lb, ub = spans[i]
            half = percent * (ub - lb) / 2
            lo, hi = max(lows[c], a[i] - half), min(highs[c], a[i] + half)
            lower.append(min(lo, hi))
            upper.append(hi)
        n, M = len(features), cfg["M"]
        objective = Objective(model.coef_, model.intercept_, n, M)
        args = (model.coef_, model.intercept_, n, M)
        bounds = Bounds(lower, upper)
        starts = [list(a)]
        if cfg["best_among_local_optimums"]:
            random.seed(30)
            columns = [[random.uniform(lo, hi) for _ in range(cfg["no_of_random_initial_seed"])]
                       for lo, hi in zip(lower, upper)]
            starts += [list(row) for row in zip(*columns)]
        best, best_value = None, None
        for x0 in starts:
            result = minimize(objective, x0, args=args, bounds=bounds)
            if result.success and (best_value is None or result.fun < best_value):
                best, best_value = x0, result.fun
        path = []
        minimize(objective, best, args=args, bounds=bounds, callback=lambda xk: path.append(xk.copy()))
        values = [objective(x) for x in path]
        self.objective_time += objective.spent
        return list(path[int(np.argmin(values))])

    def record(self, train, test, idx, cfg):
        clf = self.inputs.clf
        features = self.inputs.features
        point = test.loc[idx]
        vic = self.vicinity(train, point, cfg)
        poly, model = self.surrogate(vic, cfg)[2:]
        optimal = self.minimise(vic, point, model, cfg)
        row = [point[features].values]
        return point, poly, model, optimal, row

    def cf_inference(self, cfg, idx):
        clf = self.inputs.clf
        features = self.inputs.features
        train, test = self.read()
        X = test[features].values
        clf.predict_proba(X)
        clf.predict(X)
        point, poly, model, optimal, row = self.record(train, test, idx, cfg)
        model.predict(poly.transform(row))
        actual = clf.predict_proba(row)[0][1].round(3)
        best = clf.predict_proba([optimal])[0][1].round(3)
        return actual, best

    def transition(self, cfg):
        clf = self.inputs.clf
        train, test = self.read()
        copy = self.inputs.test_df_copy
        records = copy[copy[PREDICTED] == 1].index.to_series()
        if "no_of_test_points" in cfg:
            records = records.sample(n=cfg["no_of_test_points"], random_state=42)
        rows = []
        for idx in records:
            point, poly, model, optimal, row = self.record(train, test, idx, cfg)
            rows.append((idx, clf.predict(row)[0], clf.predict_proba(row)[0][1].round(3),
                         clf.predict([optimal])[0], clf.predict_proba([optimal])[0][1].round(3)))
        actual = np.array([r[2] for r in rows], dtype=float)
        optimal = np.array([r[4] for r in rows], dtype=float)
        colour = np.array([r[3] for r in rows])
        plt.figure(figsize=(12, 8))
        plt.scatter(actual[colour == 1], optimal[colour == 1], alpha=0.7, s=20, c="red", label="Unfavorable outcome")
        plt.scatter(actual[colour == 0], optimal[colour == 0], alpha=0.7, s=20, c="blue", label="Favorable outcome")
        plt.xlabel("Actual probability")
        plt.ylabel("Optimal probability")
        plt.title("Transition curve - Probability of unfavorable outcome")
        plt.grid(True)
        plt.plot([0, 1], [0, 1], color="green", linestyle="--", linewidth=1, label="y=x line")
        plt.xticks(np.arange(0, 1.05, 0.05))
        plt.yticks(np.arange(0, 1.05, 0.05))
        plt.grid(which="both", linestyle="--", linewidth=0.5)
        diff = actual - optimal
        np.mean(diff), np.var(diff)
        plt.legend()
        plt.show()
        return rows


# ---------------------------------------------------------------------------------
# Package


def package_cf_inference(inputs, cfg, idx):
    from tarvix_cf import cfr_helper

    return cfr_helper.tq_cf_inference(inputs.train_file, inputs.test_file, OUTCOME, cfg, inputs.features,
                                      inputs.model_info, idx)


def package_transition(inputs, cfg):
    import contextlib
    import io

    from tarvix_cf import cfr_helper

    with contextlib.redirect_stdout(io.StringIO()):
        return cfr_helper.tq_transition_plot(inputs.train_file, inputs.test_file, OUTCOME, cfg, inputs.features,
                                             inputs.test_df_copy, inputs.model_info)
