"""Feature report (corr_helper) and the HTML display step (display_df), with real
workbooks, real classifiers and IPython's real HTML objects."""
import builtins
import html.parser
import traceback

import numpy as np
import pandas as pd
import pytest
from IPython.display import HTML
from scipy.stats import pointbiserialr
from sklearn.ensemble import GradientBoostingClassifier
from sklearn.linear_model import LogisticRegression

from tarvix_cf import cfr_helper

# display_df edits the insight column of the caller's frame in place, on purpose; pandas 2.x
# warns about that kind of assignment (pandas 3 no longer does, and the edit is tested there).
pytestmark = [
    pytest.mark.filterwarnings("ignore:ChainedAssignmentError:FutureWarning"),
    pytest.mark.filterwarnings(r"ignore:\s*A value is trying to be set on a copy"),
]

REPORT_COLUMNS = ["Feature", "Importance", "Correlation coefficient", "P-value"]
TABLE_TAGS = {"table", "thead", "tbody", "tr", "th", "td"}


class TableParser(html.parser.HTMLParser):
    """Reads the table back: every start tag with its attributes, and the text of each
    cell by row, a <br> counting as a newline."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.rows, self.cell = [], [], None

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, attrs))
        if tag == "tr":
            self.rows.append([])
        elif tag in ("th", "td"):
            self.cell = ""
        elif tag == "br" and self.cell is not None:
            self.cell += "\n"

    def handle_endtag(self, tag):
        if tag in ("th", "td"):
            self.rows[-1].append(self.cell)
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def parse(text):
    parser = TableParser()
    parser.feed(text)
    parser.close()
    return parser


def body_rows(text, header_rows=1):
    return parse(text).rows[header_rows:]


def package_entries(excinfo):
    names = [e.name for e in traceback.extract_tb(excinfo.value.__traceback__)]
    return [n for n in names if n.startswith("tarvix_cf.")]


def report_data(n=40):
    """Three features whose importances do not fall from first to last."""
    rng = np.random.RandomState(7)
    target = np.array([0, 1] * (n // 2))
    return pd.DataFrame({
        "noise": rng.normal(0, 1, n),
        "weak": target * 0.5 + rng.normal(0, 1, n),
        "strong": target * 3.0 + rng.normal(0, 1, n),
        "target": target,
    })


FEATURES = ["noise", "weak", "strong"]


@pytest.fixture
def report_book(workbook):
    frame = report_data()
    return workbook(frame), pd.read_excel(workbook(frame))


def fitted(make, frame, features=FEATURES):
    np.random.seed(0)
    return {"clf": make().fit(frame[features], frame["target"])}


@pytest.fixture
def events(monkeypatch, capsys):
    """What display was given, with what had been printed before it."""
    seen = []
    monkeypatch.setattr(cfr_helper, "display", lambda obj: seen.append((capsys.readouterr().out, obj)))
    return seen


# ---------------------------------------------------------------------------------
# corr_helper

def test_report_of_a_gradient_boosting_model(report_book, events, capsys):
    path, frame = report_book
    model_info = fitted(GradientBoostingClassifier, frame)
    assert cfr_helper.corr_helper(path, "target", FEATURES, model_info) is None

    assert len(events) == 1
    printed_before, shown = events[0]
    assert printed_before == "\n\n"
    assert capsys.readouterr().out == "\n\n"
    assert isinstance(shown, HTML)

    importances = model_info["clf"].feature_importances_
    stats = [pointbiserialr(frame[c], frame["target"]) for c in FEATURES]
    expected = pd.DataFrame({
        "Feature": FEATURES,
        "Importance": importances,
        "Correlation coefficient": [s[0] for s in stats],
        "P-value": [s[1] for s in stats],
    }).sort_values(by="Importance", ascending=False)
    assert shown.data == expected.to_html()

    table = parse(shown.data)
    assert table.rows[0] == [""] + REPORT_COLUMNS
    rows = table.rows[1:]
    order = list(np.argsort(-importances, kind="stable"))
    # Row labels are the features' positions in the list, highest importance first.
    assert [r[0] for r in rows] == [str(i) for i in order]
    assert [r[1] for r in rows] == [FEATURES[i] for i in order]
    assert order != sorted(order)  # the labels are not in ascending order here


def test_report_of_a_model_without_importances(report_book, events, capsys):
    path, frame = report_book
    with pytest.raises(UnboundLocalError) as excinfo:
        cfr_helper.corr_helper(path, "target", FEATURES, fitted(LogisticRegression, frame))
    assert str(excinfo.value) == "local variable 'df_feature_importances' referenced before assignment"
    assert package_entries(excinfo) == ["tarvix_cf.cfr_helper.corr_helper"]
    assert capsys.readouterr().out == "\n\n"  # the first blank lines only
    assert events == []


def test_display_df_is_looked_up_before_the_missing_table(report_book, monkeypatch, capsys):
    path, frame = report_book
    monkeypatch.delattr(cfr_helper, "display_df")
    with pytest.raises(NameError, match="name 'display_df' is not defined"):
        cfr_helper.corr_helper(path, "target", FEATURES, fitted(LogisticRegression, frame))
    assert capsys.readouterr().out == "\n\n"


def test_report_calls_the_rebound_display_df_with_the_frame_alone(report_book, monkeypatch, capsys):
    path, frame = report_book
    calls = []
    monkeypatch.setattr(cfr_helper, "display_df", lambda *a, **k: calls.append((a, k)))
    cfr_helper.corr_helper(path, "target", ["strong", "noise"], fitted(GradientBoostingClassifier, frame, ["strong", "noise"]))
    assert len(calls) == 1
    (table,), keywords = calls[0]
    assert keywords == {}
    assert list(table.columns) == REPORT_COLUMNS
    assert table["Importance"].is_monotonic_decreasing
    assert sorted(table["Feature"]) == ["noise", "strong"]
    assert capsys.readouterr().out == "\n\n\n\n"


class ImportancesRaise:
    """A classifier whose importances cannot be read."""

    def __init__(self, error):
        self.error = error

    @property
    def feature_importances_(self):
        raise self.error


@pytest.mark.parametrize("error", [RuntimeError("boom"), ValueError("not fitted"), KeyError("k"), AttributeError("a")])
def test_any_failure_to_read_importances_counts_as_absence(report_book, events, capsys, error):
    path, _ = report_book
    with pytest.raises(UnboundLocalError, match="df_feature_importances"):
        cfr_helper.corr_helper(path, "target", FEATURES, {"clf": ImportancesRaise(error)})
    assert capsys.readouterr().out == "\n\n"
    assert events == []


def test_importances_of_any_classifier_object_are_shown(report_book, events):
    class Fixed:
        feature_importances_ = [0.2, 0.5, 0.3]

    path, _ = report_book
    cfr_helper.corr_helper(path, "target", FEATURES, {"clf": Fixed()})
    rows = body_rows(events[0][1].data)
    assert [(r[0], r[1], r[2]) for r in rows] == [("1", "weak", "0.5"), ("2", "strong", "0.3"), ("0", "noise", "0.2")]


def test_report_failures_in_order(report_book, events, capsys, tmp_path):
    path, frame = report_book
    model_info = fitted(GradientBoostingClassifier, frame)
    cases = [
        # (train_file, selected_columns, outcome, model_info, error, text)
        (str(tmp_path / "none.xlsx"), FEATURES, "target", model_info, FileNotFoundError, "none.xlsx"),
        # The feature column before the outcome column, features in list order.
        (path, ["noise", "gone", "later"], "no outcome", model_info, KeyError, "no outcome"),
        (path, ["gone", "noise"], "no outcome", model_info, KeyError, "gone"),
        (path, FEATURES, "target", {}, KeyError, "clf"),
        # Two importances for three features: the table cannot be made.
        (path, FEATURES, "target", fitted(GradientBoostingClassifier, frame, ["noise", "weak"]), ValueError, "length"),
    ]
    for train_file, selected, outcome, info, error, text in cases:
        with pytest.raises(error, match=text):
            cfr_helper.corr_helper(train_file, outcome, selected, info)
        assert capsys.readouterr().out == ""
    assert events == []


def test_report_prints_with_the_builtin_fetched_at_import(report_book, events, capsys, monkeypatch):
    path, frame = report_book
    replaced = []
    monkeypatch.setattr(builtins, "print", lambda *a, **k: replaced.append(a))
    cfr_helper.corr_helper(path, "target", FEATURES, fitted(GradientBoostingClassifier, frame))
    monkeypatch.undo()
    assert replaced == []
    assert events[0][0] == "\n\n" and capsys.readouterr().out == "\n\n"


def test_report_escapes_a_feature_label_from_the_workbook(workbook, events):
    label = '<img src=x onerror="alert(1)">'
    frame = report_data().rename(columns={"strong": label})
    path = workbook(frame)
    features = ["noise", label]
    cfr_helper.corr_helper(path, "target", features, fitted(GradientBoostingClassifier, pd.read_excel(path), features))
    table = parse(events[0][1].data)
    assert {tag for tag, _ in table.tags} <= TABLE_TAGS
    assert sorted(r[1] for r in table.rows[1:]) == sorted(features)


# ---------------------------------------------------------------------------------
# display_df

def notes_frame(n):
    return pd.DataFrame({
        "id": range(n),
        "note": [f"line one {i}\nline two {i}" for i in range(n)],
        "score": np.linspace(0.0, 1.0, n),
    })


def test_whole_frame_without_insight_column(workbook, displayed):
    df = pd.read_excel(workbook(notes_frame(25)))
    before = df.copy()
    assert cfr_helper.display_df(df) is None
    assert len(displayed) == 1 and isinstance(displayed[0], HTML)
    assert displayed[0].data == df.to_html()
    rows = body_rows(displayed[0].data)
    assert [r[0] for r in rows] == [str(i) for i in range(25)]
    pd.testing.assert_frame_equal(df, before)


def test_first_ten_rows_with_insight_column(workbook, displayed):
    df = pd.read_excel(workbook(notes_frame(25)))
    original = df["note"].tolist()
    assert cfr_helper.display_df(df, insight_col="note") is None

    # The caller's frame is changed in place, in every row, not only the shown ones.
    assert df["note"].tolist() == [t.replace("\n", "<br>") for t in original]
    assert len(displayed) == 1 and isinstance(displayed[0], HTML)
    table = parse(displayed[0].data)
    assert table.rows[0] == ["", "id", "note", "score"]
    rows = table.rows[1:]
    assert [r[0] for r in rows] == [str(i) for i in range(10)]
    # The newlines show as line breaks: one <br> per newline, the text around them intact.
    assert [r[2] for r in rows] == original[:10]
    assert sum(tag == "br" for tag, _ in table.tags) == 10


@pytest.mark.parametrize("insight_col", [None, "note"])
def test_short_frame_is_shown_whole(workbook, displayed, insight_col):
    df = pd.read_excel(workbook(notes_frame(4)))
    cfr_helper.display_df(df, insight_col)
    assert [r[0] for r in body_rows(displayed[0].data)] == ["0", "1", "2", "3"]


def test_falsy_labels_are_column_labels(displayed):
    df = pd.DataFrame({0: ["a\nb", "c"], 1: [1, 2]})
    cfr_helper.display_df(df, 0)
    assert df[0].tolist() == ["a<br>b", "c"]
    assert body_rows(displayed[0].data)[0][1] == "a\nb"
    with pytest.raises(KeyError):
        cfr_helper.display_df(df, "")
    with pytest.raises(KeyError):
        cfr_helper.display_df(df, insight_col=False)
    assert len(displayed) == 1


def test_carriage_return_stays_in_the_text(displayed):
    df = pd.DataFrame({"note": ["first\r\nsecond"]})
    cfr_helper.display_df(df, "note")
    assert df["note"].tolist() == ["first\r<br>second"]
    assert sum(tag == "br" for tag, _ in parse(displayed[0].data).tags) == 1


def test_display_failures(displayed, monkeypatch):
    df = pd.DataFrame({"note": ["a\nb"], "count": [3]})
    with pytest.raises(KeyError, match="missing"):
        cfr_helper.display_df(df, "missing")
    with pytest.raises(AttributeError, match=".str accessor"):
        cfr_helper.display_df(df, "count")
    assert displayed == []
    assert df["note"].tolist() == ["a\nb"] and df["count"].tolist() == [3]

    def failing_display(obj):
        raise RuntimeError("no front end")

    monkeypatch.setattr(cfr_helper, "display", failing_display)
    with pytest.raises(RuntimeError, match="no front end") as excinfo:
        cfr_helper.display_df(df, "note")
    assert package_entries(excinfo) == ["tarvix_cf.cfr_helper.display_df"]
    assert df["note"].tolist() == ["a<br>b"]  # changed before the display failed


def test_real_ipython_display_is_called(capsys):
    # Outside a notebook IPython's display prints the object's plain form.
    cfr_helper.display_df(pd.DataFrame({"a": [1]}))
    assert capsys.readouterr().out == "<IPython.core.display.HTML object>\n"


PAYLOADS = [
    "<script>alert('cell')</script>",
    '<img src=x onerror="alert(1)">',
    "literal <br> tag",
    "&lt;b&gt;entity&lt;/b&gt; & ampersand",
    "\ue000 private use",
    '<a href="javascript:alert(2)">link</a>',
]


@pytest.mark.parametrize("insight_col", [None, "<b>note</b>"])
def test_workbook_markup_is_shown_as_text(workbook, displayed, insight_col):
    """Markup in cells, labels and the free-text column of a workbook reaches the page as
    text; only the free-text column's newlines become live line breaks."""
    frame = pd.DataFrame({
        "<i>label</i>": PAYLOADS,
        "<b>note</b>": [f"{p}\nsecond line of {p}" for p in PAYLOADS],
        "other": ["<style>body{display:none}</style>"] * len(PAYLOADS),
    })
    df = pd.read_excel(workbook(frame))
    expected = df.copy()
    cfr_helper.display_df(df, insight_col)

    table = parse(displayed[0].data)
    tags = [tag for tag, _ in table.tags]
    assert set(tags) <= TABLE_TAGS | {"br"}
    # Only pandas' own table attributes.
    assert {name for _, attrs in table.tags for name, _ in attrs} <= {"border", "class", "style"}
    assert table.rows[0] == ["", "<i>label</i>", "<b>note</b>", "other"]
    rows = table.rows[1:]
    assert [r[1] for r in rows] == PAYLOADS
    assert [r[3] for r in rows] == expected["other"].tolist()
    if insight_col is None:
        assert "br" not in tags
        assert [r[2] for r in rows] == [t.replace("\n", "\\n") for t in expected["<b>note</b>"]]
    else:
        assert tags.count("br") == len(PAYLOADS)
        assert [r[2] for r in rows] == expected["<b>note</b>"].tolist()
        assert df["<b>note</b>"].tolist() == [t.replace("\n", "<br>") for t in expected["<b>note</b>"]]


def test_row_labels_are_escaped(displayed):
    df = pd.DataFrame({"v": [1, 2]}, index=["<script>x</script>", "ok"])
    df.index.name = "<u>name</u>"
    cfr_helper.display_df(df)
    table = parse(displayed[0].data)
    assert {tag for tag, _ in table.tags} <= TABLE_TAGS
    assert [r[0] for r in table.rows[2:]] == ["<script>x</script>", "ok"]
    assert table.rows[1][0] == "<u>name</u>"


def test_private_use_characters_elsewhere_stay_text(displayed):
    # The line breaks are placed through a private-use character; one that the table
    # holds in another column or a label must come through unchanged.
    df = pd.DataFrame({"\ue000": ["x\ue000y", "\ue001"], "note": ["a\nb", "c"]})
    cfr_helper.display_df(df, "note")
    table = parse(displayed[0].data)
    assert table.rows[0] == ["", "\ue000", "note"]
    assert [r[1:] for r in table.rows[1:]] == [["x\ue000y", "a\nb"], ["\ue001", "c"]]
    assert [tag for tag, _ in table.tags].count("br") == 1
