"""Shared fixtures: small real workbooks, a real trained classifier, and capture of the
figures the package shows and the HTML it displays."""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

CANCER_FEATURES = ["mean radius", "mean texture", "mean smoothness", "mean concavity", "worst area"]


@pytest.fixture
def workbook(tmp_path):
    """Writes a frame to a real .xlsx workbook (first sheet, header row, no index)."""
    counter = iter(range(10**6))

    def write(df, name=None):
        path = tmp_path / (name or f"book{next(counter)}.xlsx")
        df.to_excel(path, index=False)
        return str(path)

    return write


@pytest.fixture(scope="session")
def cancer_frames():
    """scikit-learn's breast-cancer data, five features, "target" 1 = malignant
    (the unfavourable outcome), split 400 / rest in a fixed order."""
    from sklearn.datasets import load_breast_cancer

    data = load_breast_cancer(as_frame=True)
    df = data.frame[CANCER_FEATURES].copy()
    df["target"] = 1 - data.frame["target"]
    shuffled = df.sample(frac=1.0, random_state=0).reset_index(drop=True)
    return shuffled.iloc[:400].reset_index(drop=True), shuffled.iloc[400:].reset_index(drop=True)


@pytest.fixture(scope="session")
def cancer_workbooks(cancer_frames, tmp_path_factory):
    """Paths of the training and test workbooks of cancer_frames."""
    folder = tmp_path_factory.mktemp("cancer")
    train, test = cancer_frames
    train_path, test_path = folder / "train.xlsx", folder / "test.xlsx"
    train.to_excel(train_path, index=False)
    test.to_excel(test_path, index=False)
    return str(train_path), str(test_path)


@pytest.fixture(scope="session")
def cancer_model(cancer_frames):
    """A logistic regression fitted directly with scikit-learn on the training frame."""
    from sklearn.linear_model import LogisticRegression

    train, _ = cancer_frames
    clf = LogisticRegression()
    clf.fit(train[CANCER_FEATURES], train["target"])
    return {"clf": clf}


@pytest.fixture
def flat_region(workbook):
    """A classifier certain of the unfavourable class far above its threshold, from a tiny
    pair of workbooks: around test rows 0 and 2 its probability is 1.0 to the last bit
    (the surrogate is flat there, so the optimiser stops at its start), row 1 lies near
    the threshold and row 3 below it. Returns the two paths, model_info and the test frame."""
    from sklearn.linear_model import LogisticRegression

    rng = np.random.default_rng(3)
    train = pd.DataFrame({"dose": rng.uniform(0, 100, 200).round(2), "stage": rng.integers(1, 5, 200)})
    train["outcome"] = (train["dose"] > 20).astype(int)
    test = pd.DataFrame({"dose": [90.0, 22.0, 60.0, 5.0], "stage": [3, 2, 4, 1]})
    clf = LogisticRegression().fit(train[["dose", "stage"]], train["outcome"])
    return workbook(train), workbook(test), {"clf": clf}, test


@pytest.fixture
def shown_figures(monkeypatch):
    """Records every figure that is open when plt.show is called, then shows as usual
    (a no-op under Agg) and closes them."""
    shown = []
    real_show = plt.show

    def show(*args, **kwargs):
        shown.extend(plt.figure(n) for n in plt.get_fignums())
        real_show(*args, **kwargs)
        plt.close("all")

    monkeypatch.setattr(plt, "show", show)
    yield shown
    plt.close("all")


@pytest.fixture
def displayed(monkeypatch):
    """Rebinds the analysis module's display to a recorder of the objects it is given."""
    from tarvix_cf import cfr_helper

    objects = []
    monkeypatch.setattr(cfr_helper, "display", objects.append)
    return objects


@pytest.fixture(autouse=True)
def _numpy_seed():
    np.random.seed(0)
    yield
