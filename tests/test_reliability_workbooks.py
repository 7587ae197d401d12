"""Bad workbooks: a missing file, a file that is no workbook, an empty sheet, a sheet
without the outcome column and text in a numeric column, given as the training or the
test workbook to every function that reads one. Each ends in the reader's or the data
library's error, with the function's traceback entry, unless the function's documented
steps never look at what is wrong (then it returns); nothing is written, and the
caller's objects are as they were."""
import copy
import os
import pickle

import numpy as np
import openpyxl
import pandas as pd
import pytest

from test_reliability_support import (  # noqa: F401 - fixtures
    FEATURES, OUTCOME, _one_blas_thread, call_guarded, entry_name, library_entries,
    not_implemented, quiet, world)


def make_bad(kind, folder):
    """Writes the bad workbook `kind` into `folder` and returns its path."""
    w = world()
    path = os.path.join(folder, f"{kind.replace(' ', '_')}.xlsx")
    if kind == "missing file":
        return path
    if kind == "not a workbook":
        with open(path, "w") as f:
            f.write("mean radius,mean texture\n1,2\n")
    elif kind == "empty sheet":
        openpyxl.Workbook().save(path)
    elif kind == "no outcome column":
        w.train_df.drop(columns=[OUTCOME]).to_excel(path, index=False)
    elif kind == "text in a numeric column":
        frame = w.train_df.astype({FEATURES[0]: object})
        frame.loc[3, FEATURES[0]] = "twelve"
        frame.to_excel(path, index=False)
    return path


KINDS = ["missing file", "not a workbook", "empty sheet", "no outcome column", "text in a numeric column"]

# The functions that read workbooks, and which of their parameters is a workbook.
READERS = [
    ("sk_feature_selection", "train_file"),
    ("sk_model_building", "train_file"),
    ("sk_model_building", "test_file"),
    ("sklearn_helper", "train_file"),
    ("corr_helper", "train_file"),
    ("tq_cf_inference", "train_file"),
    ("tq_cf_inference", "test_file"),
    ("tq_transition_plot", "train_file"),
    ("tq_transition_plot", "test_file"),
]

# Where the documented steps never look at what is wrong, the call returns.
RETURNS = {
    # The feature list reads only the header row and never needs the outcome column.
    ("sk_feature_selection", "train_file", "empty sheet"),
    ("sk_feature_selection", "train_file", "no outcome column"),
    ("sk_feature_selection", "train_file", "text in a numeric column"),
    # The test workbook is read and not used further.
    ("sk_model_building", "test_file", "empty sheet"),
    ("sk_model_building", "test_file", "no outcome column"),
    ("sk_model_building", "test_file", "text in a numeric column"),
    # The search uses the feature columns of both workbooks, never their outcome column.
    ("tq_cf_inference", "train_file", "no outcome column"),
    ("tq_cf_inference", "test_file", "no outcome column"),
    ("tq_transition_plot", "train_file", "no outcome column"),
    ("tq_transition_plot", "test_file", "no outcome column"),
}


def snapshot(args):
    """A deep copy of the arguments, and of the state of the classifiers among them."""
    copied = []
    for a in args:
        if isinstance(a, dict) and "clf" in a:
            copied.append(("model_info", sorted(a), pickle.dumps(a["clf"])))
        else:
            copied.append(copy.deepcopy(a))
    return copied


def same(a, b):
    if isinstance(a, pd.DataFrame):
        return isinstance(b, pd.DataFrame) and a.equals(b) and list(a.columns) == list(b.columns)
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b)
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


def listing(folders):
    """Every file under the folders, with its size and modification time."""
    out = {}
    for folder in folders:
        for root, _, files in os.walk(folder):
            for name in files:
                path = os.path.join(root, name)
                st = os.stat(path)
                out[path] = (st.st_size, st.st_mtime_ns)
    return out


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("function, param", READERS)
def test_bad_workbook_is_a_clear_error_and_changes_nothing(function, param, kind, tmp_path, quiet,
                                                           monkeypatch):
    if not_implemented(function):
        pytest.skip(f"{function} is not implemented yet")
    w = world()
    monkeypatch.chdir(tmp_path)
    bad = make_bad(kind, str(tmp_path))
    args = w.args(function)
    args[[p for p, _ in w.base(function)].index(param)] = bad
    before = snapshot(args)
    files = listing([str(tmp_path), w.folder])

    status, result = call_guarded(w.function(function), args)

    if (function, param, kind) in RETURNS:
        assert status == "ok", result
    else:
        assert status == "raised", f"returned {result!r}"
        assert not isinstance(result, (SystemError, NotImplementedError)), result
        assert entry_name(function) in library_entries(result)
        if kind == "missing file":
            assert isinstance(result, FileNotFoundError)
            assert os.path.basename(bad) in str(result)
        elif kind == "not a workbook":
            assert isinstance(result, ValueError)
        elif kind in ("empty sheet", "no outcome column"):
            assert isinstance(result, KeyError)
        else:
            # The learning and statistics libraries' own errors for a text value; SciPy's
            # point-biserial correlation fails on an object column with AttributeError.
            assert isinstance(result, (ValueError, TypeError, AttributeError))
    assert listing([str(tmp_path), w.folder]) == files
    after = snapshot(args)
    assert all(same(a, b) for a, b in zip(before, after))
