"""The quickstart notebook, executed by a real Jupyter kernel (nbclient with ipykernel): what a
notebook user sees. The kernel imports whichever tarvix_cf the test interpreter can import:
the installed package under scripts/test, the built source tree with PYTHONPATH."""
import math
import re
import struct
from html.parser import HTMLParser
from pathlib import Path

import nbformat
import pytest
from nbclient import NotebookClient

NOTEBOOK = Path(__file__).resolve().parent.parent / "examples" / "quickstart.ipynb"
FEATURES = ["mean radius", "mean texture", "mean smoothness", "mean concavity", "worst area"]
REPORT_COLUMNS = ["Feature", "Importance", "Correlation coefficient", "P-value"]
DETAIL_KEYS = ["Feature", "Test Point", "Optimal Point", "Percentage Change", "Absolute Change"]
SUMMARY_KEYS = ["Actual Test Point Unfavorable Outcome Probability", "Optimal Point Unfavorable Outcome Probability"]
TRANSITION_COLUMNS = [
    "test_point_idx",
    "Predicted diagnosis - Actual",
    "Probability - Acutal",
    "Predicted diagnosis - Optimal",
    "Probability - Optimal",
]


class Table(HTMLParser):
    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.rows, self.cell = [], None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append([])
        elif tag in ("th", "td"):
            self.cell = ""

    def handle_endtag(self, tag):
        if tag in ("th", "td"):
            self.rows[-1].append(self.cell.strip())
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def png_size(encoded):
    import base64

    data = base64.b64decode(encoded)
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    return width, height


@pytest.fixture(scope="module")
def executed(tmp_path_factory):
    """Runs the notebook once in a fresh kernel whose working folder is a temporary one (the
    notebook writes its workbooks there). No standard input is offered, so a console prompt
    would fail the run."""
    nb = nbformat.read(NOTEBOOK, as_version=4)
    folder = tmp_path_factory.mktemp("quickstart")
    client = NotebookClient(
        nb, timeout=300, kernel_name="python3", allow_errors=False, resources={"metadata": {"path": str(folder)}}
    )
    client.execute()
    return nb, folder


def tagged(nb, tag):
    (cell,) = [c for c in nb.cells if tag in c.metadata.get("tags", [])]
    return cell


def stdout(cell):
    return "".join(o.text for o in cell.outputs if o.output_type == "stream" and o.name == "stdout")


def images(cell):
    return [o.data["image/png"] for o in cell.outputs if "image/png" in o.get("data", {})]


def test_committed_without_outputs():
    nb = nbformat.read(NOTEBOOK, as_version=4)
    nbformat.validate(nb)
    code = [c for c in nb.cells if c.cell_type == "code"]
    assert code and all(c.outputs == [] and c.execution_count is None for c in code)
    assert "%matplotlib inline" in code[0].source


def test_every_cell_runs_and_writes_no_error_text(executed):
    nb, folder = executed
    for cell in nb.cells:
        if cell.cell_type == "code":
            assert cell.execution_count is not None
            kinds = {o.output_type for o in cell.outputs}
            assert "error" not in kinds
            # warnings are switched off once the package is imported: nothing on stderr
            assert not [o for o in cell.outputs if o.output_type == "stream" and o.name == "stderr"], cell.source
    assert (folder / "quickstart_workbooks" / "train.xlsx").is_file()
    assert (folder / "quickstart_workbooks" / "test.xlsx").is_file()


def test_feature_report_is_an_html_display_between_empty_lines(executed):
    nb, _ = executed
    cell = tagged(nb, "feature-report")
    kinds = [(o.output_type, getattr(o, "name", None)) for o in cell.outputs]
    assert kinds == [("stream", "stdout"), ("display_data", None), ("stream", "stdout")]
    assert cell.outputs[0].text == "\n\n" and cell.outputs[2].text == "\n\n"
    html = cell.outputs[1].data["text/html"]
    for header in REPORT_COLUMNS:
        assert f"<th>{header}</th>" in html
    header, *rows = Table(html).rows
    assert header == [""] + REPORT_COLUMNS
    assert sorted(r[1] for r in rows) == sorted(FEATURES)
    # row labels are the features' positions in selected_columns; rows sorted by importance
    assert all(FEATURES[int(r[0])] == r[1] for r in rows)
    importances = [float(r[2]) for r in rows]
    assert importances == sorted(importances, reverse=True) and math.isclose(sum(importances), 1.0, abs_tol=1e-3)


def result_table(cell):
    """The rows of the HTML table that the cell's last expression shows."""
    (html,) = [o.data["text/html"] for o in cell.outputs if o.output_type == "execute_result"]
    return Table(html).rows


def number(text):
    return float("nan") if text == "NaN" else float(text)


def shown_result(nb):
    """The summary and the change table as the notebook shows them, as numbers."""
    header, *rows = result_table(tagged(nb, "counterfactual"))
    assert header == ["", "probability"]
    summary = {key: float(value) for key, value in rows}
    header, *rows = result_table(tagged(nb, "change-table"))
    assert header == [""] + DETAIL_KEYS
    details = [dict(zip(DETAIL_KEYS, [row[1]] + [number(v) for v in row[2:]])) for row in rows]
    return summary, details


def test_counterfactual_shows_the_optimiser_path_then_the_summary_table(executed):
    nb, _ = executed
    cell = tagged(nb, "counterfactual")
    assert stdout(cell) == ""
    assert [o.output_type for o in cell.outputs] == ["display_data", "display_data", "execute_result"]
    shown = images(cell)
    assert len(shown) == 2  # the objective per iteration, then one panel per feature
    (w1, h1), (w2, h2) = (png_size(p) for p in shown)
    assert w1 / h1 < 2 < w2 / h2  # 8 x 6 inches, then a row of four 20 x 4 panels per row

    summary, _ = shown_result(nb)
    assert list(summary) == SUMMARY_KEYS
    actual, optimal = summary.values()
    assert 0.5 <= actual <= 1.0 and 0.0 <= optimal < actual


def test_change_table_is_shown_as_a_table(executed):
    nb, _ = executed
    _, details = shown_result(nb)
    assert [d["Feature"] for d in details] == FEATURES
    for d in details:
        assert d["Absolute Change"] == pytest.approx(round(d["Optimal Point"] - d["Test Point"], 2))
    texture = details[FEATURES.index("mean texture")]  # invariant in the notebook's config
    assert texture["Optimal Point"] == texture["Test Point"] and texture["Absolute Change"] == 0
    assert any(d["Absolute Change"] != 0 for d in details)


def test_plain_words_reading_matches_the_tables(executed):
    nb, _ = executed
    cell = tagged(nb, "plain-words")
    (text,) = [o.data["text/markdown"] for o in cell.outputs if o.output_type == "execute_result"]
    summary, details = shown_result(nb)
    for d in details:
        change = d["Absolute Change"]
        if change == 0:
            continue
        percent = "" if math.isnan(d["Percentage Change"]) else f", {d['Percentage Change']:+.2f}%"
        direction = "rises" if change > 0 else "falls"
        assert (
            f"**{d['Feature']}** {direction} from {d['Test Point']:.2f} to {d['Optimal Point']:.2f} "
            f"({change:+.2f}{percent})" in text
        )
    kept = [d["Feature"] for d in details if d["Absolute Change"] == 0]
    assert "Unchanged: " in text and "mean texture (invariant)" in text
    assert all(feature in text.split("Unchanged: ")[1] for feature in kept)
    actual, optimal = summary.values()
    assert f"falls from {actual:.3f} at the record to {optimal:.3f} at the optimal point" in text
    assert ("would call the changed record benign" in text) == (optimal < 0.5)


def test_transition_shows_the_curve_prints_statistics_and_returns_the_table(executed):
    nb, _ = executed
    cell = tagged(nb, "transition")
    assert len(images(cell)) == 1
    assert re.fullmatch(r"Mean Difference: -?\d+\.\d{3}\nVariance of Difference: \d+\.\d{3}\n\n\n\n", stdout(cell))
    (table,) = [o.data["text/html"] for o in cell.outputs if o.output_type == "execute_result"]
    header, *rows = Table(table).rows
    assert header == [""] + TRANSITION_COLUMNS
    assert len(rows) == 12  # no_of_test_points
    for row in rows:
        actual, optimal = float(row[3]), float(row[5])
        assert float(row[2]) == 1.0 and 0 <= optimal <= 1 and 0 <= actual <= 1
