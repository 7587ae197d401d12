"""transition_curve_plot: the figure it shows and the two statistics it prints."""
import builtins
import math

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.colors import to_rgba

from tarvix_cf import cfr_helper

X, Y, C = "Probability - Acutal", "Probability - Optimal", "Predicted target - Optimal"
TICKS = [round(0.05 * k, 2) for k in range(21)]


def table(rows):
    return pd.DataFrame(rows, columns=[X, Y, C])


def test_figure_layout_and_points(shown_figures, capsys):
    df = table([
        [0.9, 0.4, 1],
        [0.8, 0.2, 0],
        [0.7, 0.75, 1.0],   # 1.0 equals 1: red
        [0.6, 0.1, 2],      # neither 0 nor 1: not drawn
        [0.5, 0.3, np.nan], # missing: not drawn
        [0.95, 0.05, 0],
    ])
    assert cfr_helper.transition_curve_plot(df, X, Y, C) is None

    (fig,) = shown_figures
    assert tuple(fig.get_size_inches()) == (12, 8)
    (ax,) = fig.axes
    assert ax.get_xlabel() == "Actual probability"
    assert ax.get_ylabel() == "Optimal probability"
    assert ax.get_title() == "Transition curve - Probability of unfavorable outcome"

    red, blue = ax.collections
    assert red.get_label() == "Unfavorable outcome"
    assert blue.get_label() == "Favorable outcome"
    assert [tuple(p) for p in red.get_offsets()] == [(0.9, 0.4), (0.7, 0.75)]
    assert [tuple(p) for p in blue.get_offsets()] == [(0.8, 0.2), (0.95, 0.05)]
    assert tuple(red.get_facecolor()[0]) == to_rgba("red", 0.7)
    assert tuple(blue.get_facecolor()[0]) == to_rgba("blue", 0.7)
    assert list(red.get_sizes()) == [20] and list(blue.get_sizes()) == [20]

    (line,) = ax.get_lines()
    assert list(line.get_xdata()) == [0, 1] and list(line.get_ydata()) == [0, 1]
    assert line.get_color() == "green" and line.get_linestyle() == "--"
    assert line.get_linewidth() == 1 and line.get_label() == "y=x line"

    for ticks in (ax.get_xticks(), ax.get_yticks()):
        assert len(ticks) == 21
        np.testing.assert_allclose(ticks, TICKS)
    assert ax.xaxis.get_gridlines()[0].get_visible()

    legend = ax.get_legend()
    assert [t.get_text() for t in legend.get_texts()] == [
        "Unfavorable outcome", "Favorable outcome", "y=x line"]

    # Every row enters the statistics, also those left out of the plot.
    diff = df[X] - df[Y]
    out = capsys.readouterr().out
    assert out == (f"Mean Difference: {np.mean(diff):.3f}\n"
                   f"Variance of Difference: {np.var(diff):.3f}\n\n\n\n")


@pytest.mark.parametrize("diffs, mean_text, var_text", [
    ([0.12345], "0.123", "0.000"),
    ([0.12345 + math.sqrt(0.0024), 0.12345 - math.sqrt(0.0024)], "0.123", "0.002"),
    ([-0.5, -0.25], "-0.375", "0.016"),
])
def test_statistics_three_decimals(shown_figures, capsys, diffs, mean_text, var_text):
    df = table([[0.5 + d, 0.5, 0] for d in diffs])
    cfr_helper.transition_curve_plot(df, X, Y, C)
    assert capsys.readouterr().out == (
        f"Mean Difference: {mean_text}\nVariance of Difference: {var_text}\n\n\n\n")


def test_variance_divides_by_count(shown_figures, capsys):
    df = table([[0.3, 0.1, 0], [0.5, 0.1, 1]])  # diffs 0.2 and 0.4: population variance 0.01
    cfr_helper.transition_curve_plot(df, X, Y, C)
    assert "Variance of Difference: 0.010\n" in capsys.readouterr().out


def test_empty_table_still_draws_and_prints_nan(shown_figures, capsys):
    # The transition analysis hands over its table as built: object columns, no rows.
    df = pd.DataFrame(columns=["test_point_idx", "Predicted target - Actual", X, C, Y])
    cfr_helper.transition_curve_plot(df, X, Y, C)
    (fig,) = shown_figures
    (ax,) = fig.axes
    assert [len(col.get_offsets()) for col in ax.collections] == [0, 0]
    assert len(ax.get_lines()) == 1
    assert [t.get_text() for t in ax.get_legend().get_texts()] == [
        "Unfavorable outcome", "Favorable outcome", "y=x line"]
    assert len(ax.get_xticks()) == 21
    assert capsys.readouterr().out == "Mean Difference: nan\nVariance of Difference: nan\n\n\n\n"


def test_nothing_printed_before_show(monkeypatch, capsys):
    seen = []

    def show(*args, **kwargs):
        seen.append(capsys.readouterr().out)
        plt.close("all")

    monkeypatch.setattr(plt, "show", show)
    cfr_helper.transition_curve_plot(table([[0.6, 0.2, 0]]), X, Y, C)
    assert seen == [""]
    assert capsys.readouterr().out.startswith("Mean Difference: 0.400\n")


def test_prints_with_the_builtin_fetched_at_import(shown_figures, capsys, monkeypatch):
    calls = []
    monkeypatch.setattr(builtins, "print", lambda *a, **k: calls.append(a))
    cfr_helper.transition_curve_plot(table([[0.6, 0.2, 0]]), X, Y, C)
    assert calls == []
    assert "Mean Difference: 0.400" in capsys.readouterr().out


def test_missing_colour_column_fails_after_figure_before_show(shown_figures, capsys):
    plt.close("all")
    df = table([[0.6, 0.2, 0]]).drop(columns=[C])
    with pytest.raises(KeyError) as info:
        cfr_helper.transition_curve_plot(df, X, Y, C)
    assert shown_figures == []
    assert len(plt.get_fignums()) == 1  # the figure was made, not shown
    assert capsys.readouterr().out == ""
    names = [entry.name for entry in info.traceback]
    assert "tarvix_cf.cfr_helper.transition_curve_plot" in names


def test_columns_that_cannot_be_subtracted_fail_before_show(shown_figures, capsys):
    df = table([["a", "b", 0]])
    with pytest.raises(TypeError):
        cfr_helper.transition_curve_plot(df, X, Y, C)
    assert shown_figures == []
    assert capsys.readouterr().out == ""
