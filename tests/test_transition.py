"""tq_transition_plot: the choice and order of the records, the transition table, the
prompt per record, the modelling_type rule and the curve at the end."""
import io

import numpy as np
import pandas as pd
import pytest

from tarvix_cf import cfr_helper

FEATURES = ["mean radius", "mean texture", "mean smoothness", "mean concavity", "worst area"]
PRED = "Predicted target"
COLUMNS = ["test_point_idx", "Predicted target - Actual", "Probability - Acutal",
           "Predicted target - Optimal", "Probability - Optimal"]
PROMPT = "Enter the invariant feature names of columns: "


def base_config(**changes):
    config = {
        "unfavorable_outcome": 1,
        "modelling_type": "sklearn",
        "lower_quantile": 0.05,
        "upper_quantile": 0.95,
        "p": 20,
        "M": 2,
        "N": 100,
        "invariant_features": ["mean texture"],
        "continuous_percent": 10,
        "categorical_percent": 10,
        "global_range_for_continuous": False,
        "best_among_local_optimums": False,
        "no_of_random_initial_seed": 0,
    }
    config.update(changes)
    return config


def copy_with_predictions(labels, predicted):
    """The caller's test frame: row labels of the test workbook and a predicted class."""
    return pd.DataFrame({PRED: predicted}, index=pd.Index(labels))


@pytest.fixture
def run(cancer_workbooks, cancer_model, shown_figures):
    train_path, test_path = cancer_workbooks

    def call(config, test_df_copy, selected_columns=FEATURES):
        return cfr_helper.tq_transition_plot(train_path, test_path, "target", config,
                                             selected_columns, test_df_copy, cancer_model)

    return call


@pytest.fixture
def no_stdin(monkeypatch):
    """Any prompt would fail: standard input is at its end."""
    monkeypatch.setattr("sys.stdin", io.StringIO(""))


@pytest.fixture
def optima(monkeypatch):
    """Wraps the module's initialize_helper (the real one) to keep what it returns."""
    real = cfr_helper.initialize_helper
    results = []

    def recording(*args, **kwargs):
        result = real(*args, **kwargs)
        results.append(result)
        return result

    monkeypatch.setattr(cfr_helper, "initialize_helper", recording)
    return results


def test_all_unfavourable_records_in_row_order(run, cancer_frames, cancer_model, optima, shown_figures,
                                               capsys, no_stdin):
    _, test = cancer_frames
    clf = cancer_model["clf"]
    df_copy = copy_with_predictions([7, 3, 14, 5, 40], [1, 0, 1, 1, 0])

    table = run(base_config(), df_copy)

    assert list(table.columns) == COLUMNS
    assert list(table.index) == [0, 1, 2]
    assert list(table["test_point_idx"]) == [7, 14, 5]
    for row, label, (optimal_point, _, _) in zip(table.itertuples(index=False), [7, 14, 5], optima):
        record = test.loc[label, FEATURES].values
        assert row[1] == clf.predict([record])[0]
        assert row[2] == np.round(clf.predict_proba([record])[0][1], 3)
        assert len(optimal_point) == len(FEATURES)
        assert row[3] == clf.predict([optimal_point])[0]
        assert row[4] == np.round(clf.predict_proba([optimal_point])[0][1], 3)

    # The curve comes last, from the returned table.
    (fig,) = shown_figures
    (ax,) = fig.axes
    assert sum(len(c.get_offsets()) for c in ax.collections) == 3
    diff = table["Probability - Acutal"] - table["Probability - Optimal"]
    out = capsys.readouterr().out
    assert out == (f"Mean Difference: {np.mean(diff):.3f}\n"
                   f"Variance of Difference: {np.var(diff):.3f}\n\n\n\n")


def test_records_where_the_search_stays_at_the_start_keep_their_rows(flat_region, optima, shown_figures, capsys,
                                                                     no_stdin):
    """Test rows 0 and 2 lie where the classifier's probability is flat: their optimiser
    stops at the start, and the analysis carries on with a row for each of them."""
    train_file, test_file, model_info, test = flat_region
    clf = model_info["clf"]
    df_copy = test.copy()
    df_copy["Predicted outcome"] = clf.predict(test[["dose", "stage"]])
    assert list(df_copy["Predicted outcome"]) == [1, 1, 1, 0]

    table = cfr_helper.tq_transition_plot(train_file, test_file, "outcome", base_config(invariant_features=[]),
                                          ["dose", "stage"], df_copy, model_info)

    assert [len(path) == 0 for _, _, path in optima] == [True, False, True]
    assert list(table.index) == [0, 1, 2] and list(table["test_point_idx"]) == [0, 1, 2]
    actual, optimal = table["Probability - Acutal"], table["Probability - Optimal"]
    assert list(actual[[0, 2]]) == list(optimal[[0, 2]]) == [1.0, 1.0]
    assert list(table["Predicted outcome - Optimal"][[0, 2]]) == [1, 1]
    assert optimal[1] < actual[1]
    (fig,) = shown_figures
    assert sum(len(c.get_offsets()) for c in fig.axes[0].collections) == 3
    assert capsys.readouterr().out.startswith(f"Mean Difference: {np.mean(actual - optimal):.3f}\n")


def test_sampled_records_in_sample_order_and_stable(run, cancer_frames, cancer_model, no_stdin):
    _, test = cancer_frames
    clf = cancer_model["clf"]
    df_copy = test[FEATURES].copy()
    df_copy[PRED] = clf.predict(df_copy[FEATURES].values)
    expected = list(df_copy[df_copy[PRED] == 1].index.to_series().sample(n=4, random_state=42))
    assert expected != sorted(expected)  # the sample order is not the row order

    config = base_config(no_of_test_points=4)
    first = run(config, df_copy)
    second = run(config, df_copy)
    assert list(first["test_point_idx"]) == expected
    assert list(first.index) == [0, 1, 2, 3]
    pd.testing.assert_frame_equal(first, second)


@pytest.mark.parametrize("predicted, changes", [
    ([0, 0, 0], {}),                       # no unfavourable record
    ([1, 1, 0], {"no_of_test_points": 0}),  # a sample of none
])
def test_no_record_gives_empty_table_and_still_draws(run, shown_figures, capsys, no_stdin, predicted, changes):
    # Only the keys read before the records are needed.
    config = {"unfavorable_outcome": 1, **changes}
    table = run(config, copy_with_predictions([0, 1, 2], predicted))
    assert list(table.columns) == COLUMNS
    assert len(table) == 0
    (fig,) = shown_figures
    assert [len(c.get_offsets()) for c in fig.axes[0].collections] == [0, 0]
    out = capsys.readouterr().out
    assert PROMPT not in out
    assert out == "Mean Difference: nan\nVariance of Difference: nan\n\n\n\n"


def test_prompt_once_per_record_after_its_surrogate(run, monkeypatch, capsys):
    events = []
    real_fit = cfr_helper.calculate_N_helper

    def fit(*args, **kwargs):
        events.append("fit")
        return real_fit(*args, **kwargs)

    class Console(io.StringIO):
        def readline(self, *args):
            events.append("prompt")
            return super().readline(*args)

    monkeypatch.setattr(cfr_helper, "calculate_N_helper", fit)
    monkeypatch.setattr("sys.stdin", Console("mean texture, worst area\n\nmean radius\n"))
    config = base_config()
    del config["invariant_features"]

    table = run(config, copy_with_predictions([2, 9, 4], [1, 1, 1]))

    assert len(table) == 3
    assert events == ["fit", "prompt"] * 3
    out = capsys.readouterr().out
    assert out.count(PROMPT) == 3
    assert out.index("Mean Difference: ") > out.rindex(PROMPT)


@pytest.mark.parametrize("kind", ["Sklearn", "sklearn ", "keras"])
def test_other_modelling_type_fails_after_first_minimisation(run, optima, shown_figures, capsys, no_stdin, kind):
    with pytest.raises(UnboundLocalError) as info:
        run(base_config(modelling_type=kind), copy_with_predictions([2, 9], [1, 1]))
    assert str(info.value) == "local variable 'prob_test_point_model_rounded' referenced before assignment"
    assert len(optima) == 1
    assert shown_figures == []
    assert capsys.readouterr().out == ""
    assert "tarvix_cf.cfr_helper.tq_transition_plot" in [e.name for e in info.traceback]


def test_configuration_read_again_for_every_record(run, no_stdin):
    class Config(dict):
        def __init__(self, *args):
            super().__init__(*args)
            self.log = []

        def __getitem__(self, key):
            self.log.append(key)
            return super().__getitem__(key)

        def __contains__(self, key):
            self.log.append(("in", key))
            return super().__contains__(key)

    config = Config(base_config())
    run(config, copy_with_predictions([2, 9], [1, 1]))

    log = config.log
    assert log[:2] == ["unfavorable_outcome", ("in", "no_of_test_points")]
    per_record = ["unfavorable_outcome", "modelling_type", "lower_quantile", "upper_quantile", "p", "M"]
    starts = [k for k in range(len(log)) if log[k:k + len(per_record)] == per_record]
    assert len(starts) == 2
    for start in starts:
        rest = log[start + len(per_record):]
        # the vicinities read nothing; then the surrogate, invariant and budget steps
        assert rest[:6] == [("in", "N"), "N", ("in", "invariant_features"), "invariant_features",
                            "continuous_percent", "categorical_percent"]
    assert "tolerable_error_threshold" not in log


def test_missing_threshold_without_N_fails_before_any_sampling(run, monkeypatch, no_stdin):
    calls = []
    monkeypatch.setattr(cfr_helper, "random_generation_helper", lambda *a: calls.append(a))
    config = base_config()
    del config["N"]
    with pytest.raises(KeyError, match="tolerable_error_threshold"):
        run(config, copy_with_predictions([2], [1]))
    assert calls == []


@pytest.mark.parametrize("config, df_copy, error", [
    ({}, copy_with_predictions([2], [1]), KeyError),                                # no unfavourable class
    (base_config(), pd.DataFrame({"other": [1]}), KeyError),                         # no prediction column
    (base_config(no_of_test_points=5), copy_with_predictions([2, 3], [1, 1]), ValueError),  # sample too large
])
def test_failures_before_any_record(run, shown_figures, capsys, no_stdin, config, df_copy, error):
    with pytest.raises(error):
        run(config, df_copy)
    assert shown_figures == []
    assert capsys.readouterr().out == ""


def test_label_missing_from_test_workbook_fails_at_its_record(run, optima, shown_figures, no_stdin):
    with pytest.raises(KeyError):
        run(base_config(), copy_with_predictions([2, 10_000], [1, 1]))
    assert len(optima) == 1  # the first record ran in full
    assert shown_figures == []


def test_wrong_argument_count():
    with pytest.raises(TypeError, match=r"tq_transition_plot\(\) takes exactly 7 positional arguments \(6 given\)"):
        cfr_helper.tq_transition_plot(1, 2, 3, 4, 5, 6)


def test_sample_size_search_when_N_is_absent(run, monkeypatch, no_stdin):
    sizes = []
    real_get_N = cfr_helper.get_N

    def get_N(*args):
        sizes.append(args)
        return real_get_N(*args)

    monkeypatch.setattr(cfr_helper, "get_N", get_N)
    config = base_config(tolerable_error_threshold=1.0)
    del config["N"]
    table = run(config, copy_with_predictions([2, 9], [1, 1]))
    assert list(table["test_point_idx"]) == [2, 9]
    # the search runs again for every record, from the first candidate, with the feature count
    assert sizes[0] == (2, 5, 5)
    assert sizes.count((2, 5, 5)) == 2
