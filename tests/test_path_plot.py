"""plot_optimization_helper: the objective figure and the panel figure of the
optimiser's path, captured at plt.show under the Agg backend."""
import traceback

import numpy as np
import pandas as pd
import pytest

from tarvix_cf import cfr_helper


def path_frame(columns, T=4):
    """A path table with labels 0..T, as the search hands it to the plot."""
    rng = np.random.default_rng(3)
    data = {"objective value": np.linspace(0.9, 0.1, T + 1)}
    for c in columns:
        data[c] = rng.uniform(0, 5, T + 1)
    return pd.DataFrame(data, index=range(T + 1))


def vicinity(columns):
    return {c: {"feature_type": "categorical" if i % 2 else "continuous"} for i, c in enumerate(columns)}


def test_objective_figure(shown_figures):
    columns = ["a", "b"]
    df = path_frame(columns)
    assert cfr_helper.plot_optimization_helper(vicinity(columns), columns, df) is None
    assert len(shown_figures) == 2
    figure = shown_figures[0]
    assert tuple(figure.get_size_inches()) == (8, 6)
    (ax,) = figure.axes
    (line,) = ax.get_lines()
    assert list(line.get_xdata()) == [0, 1, 2, 3, 4]
    assert list(line.get_ydata()) == df["objective value"].tolist()
    assert ax.get_xlabel() == "Iteration" and ax.get_ylabel() == "Objective Value"
    assert all(g.get_visible() for g in ax.get_xgridlines() + ax.get_ygridlines())


@pytest.mark.parametrize("n, rows", [(1, 1), (4, 1), (5, 2), (8, 2)])
def test_panel_grid(shown_figures, n, rows):
    columns = [f"feature {i}" for i in range(n)]
    df = path_frame(columns, T=6)
    vicinity_dict = vicinity(columns)
    cfr_helper.plot_optimization_helper(vicinity_dict, columns, df)
    assert len(shown_figures) == 2
    figure = shown_figures[1]
    assert tuple(figure.get_size_inches()) == (20, 4 * rows)
    axes = figure.axes
    assert len(axes) == 4 * rows
    # Panels in row-major order; the ones after the last feature are switched off.
    for position, ax in enumerate(axes):
        spec = ax.get_subplotspec()
        assert (spec.rowspan.start, spec.colspan.start) == divmod(position, 4)
        if position >= n:
            assert not ax.axison and not ax.get_lines()
            continue
        column = columns[position]
        assert ax.axison
        (line,) = ax.get_lines()
        assert list(line.get_xdata()) == list(range(7))
        assert list(line.get_ydata()) == df[column].tolist()
        assert ax.get_title() == column
        assert ax.get_xlabel() == "Iteration" and ax.get_ylabel() == "Feature Value"
        assert [t.get_text() for t in ax.get_legend().get_texts()] == [vicinity_dict[column]["feature_type"]]
        assert list(ax.get_xticks()) == list(range(7))


def test_ticks_follow_the_labels_and_titles_are_texts(shown_figures):
    columns = [7, 2.5]
    df = path_frame(columns, T=3)
    df.index = [0, 1, 2, 11]  # labels need not be consecutive
    cfr_helper.plot_optimization_helper(vicinity(columns), columns, df)
    panels = shown_figures[1].axes
    assert [panels[0].get_title(), panels[1].get_title()] == ["7", "2.5"]
    assert list(panels[0].get_xticks()) == list(range(12))


def test_no_feature_fails_after_the_first_figure(shown_figures):
    with pytest.raises(ValueError) as info:
        cfr_helper.plot_optimization_helper({}, [], path_frame([]))
    assert len(shown_figures) == 1
    assert traceback.extract_tb(info.value.__traceback__)[1].name == "tarvix_cf.cfr_helper.plot_optimization_helper"


def test_missing_column_and_record(shown_figures):
    columns = ["a", "b"]
    df = path_frame(["a"])
    with pytest.raises(KeyError, match="'b'"):
        cfr_helper.plot_optimization_helper(vicinity(columns), columns, df)
    df = path_frame(columns)
    with pytest.raises(KeyError, match="'b'"):
        cfr_helper.plot_optimization_helper({"a": {"feature_type": "continuous"}}, columns, df)
    with pytest.raises(KeyError, match="objective value"):
        cfr_helper.plot_optimization_helper(vicinity(columns), columns, df.drop(columns="objective value"))


def test_uses_the_module_plt(monkeypatch, shown_figures):
    import matplotlib.pyplot as plt

    calls = []

    class Recorder:
        def __getattr__(self, name):
            calls.append(name)
            return getattr(plt, name)

    monkeypatch.setattr(cfr_helper, "plt", Recorder())
    columns = ["a"]
    cfr_helper.plot_optimization_helper(vicinity(columns), columns, path_frame(columns))
    assert calls == ["figure", "plot", "xlabel", "ylabel", "grid", "tight_layout", "show",
                     "subplots", "tight_layout", "show"]
