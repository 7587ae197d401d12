"""Leaks: every function of tarvix_cf.cfr_helper (and the two nested ones) called in a loop,
once with valid arguments and once with arguments that make it fail part-way. Memory
that the interpreter traces (tracemalloc, which sees NumPy's buffers too) and resident
memory stay flat, and the reference counts of the arguments (and of the configuration's
values) are the same after the loop as before it."""
import gc
import sys
import tracemalloc
import warnings

import pytest

from test_reliability_support import (  # noqa: F401 - fixtures
    CONFIG, FEATURES, MODULE_FUNCTIONS, NESTED_FUNCTIONS, SANITIZED, _one_blas_thread, call_guarded,
    not_implemented, quiet, resident_kib, world)

# How many calls a loop makes: the cheap functions many times, the ones that read
# workbooks, train, search or draw fewer.
LOOPS = {
    "sk_feature_selection": 30, "sk_model_building": 4, "tq_cf_inference": 12,
    "tq_transition_plot": 10, "display_df": 300, "sklearn_helper": 4,
    "check_categorical_helper": 600, "quantile_helper": 600, "vicinity_helper": 600,
    "calculate_mse": 600, "get_N": 3000, "random_generation_helper": 200,
    "sklearn_pred_helper": 200, "polynomial_model_helper": 150, "calculate_N_helper": 30,
    "objective_function": 3000, "optimizer_range_helper": 600, "initialize_helper": 20,
    "plot_optimization_helper": 4, "corr_helper": 20, "transition_curve_plot": 8,
    "enforce_integer_constraint": 2000, "callback_func": 600,
}

# The workbook reader keeps a cache of the XML names it has seen; it is the reader's.
LIBRARY_CACHES = [tracemalloc.Filter(False, "*/openpyxl/*"), tracemalloc.Filter(False, "*/xml/etree/*"),
                  tracemalloc.Filter(False, tracemalloc.__file__)]


def clear_bounded_library_caches():
    """Empties the bounded caches of the libraries that would otherwise count as growth.
    Matplotlib (3.7 to 3.10) caches text metrics per renderer, up to 4,096 entries, and
    every new figure has a new renderer."""
    import matplotlib.text

    metrics_cache = getattr(matplotlib.text, "_get_text_metrics_with_cache_impl", None)
    if hasattr(metrics_cache, "cache_clear"):
        metrics_cache.cache_clear()


def without(key):
    return {k: v for k, v in CONFIG.items() if k != key}


def failing_arguments(function):
    """Arguments with one value replaced so that the call fails part-way, late where
    that is cheap (the whole search, then a missing last key)."""
    w = world()
    replace = {
        "sk_feature_selection": ("config", {}),
        "sk_model_building": ("config", without("sklearn_classifier")),
        "tq_cf_inference": ("config", without("plot_optimization_flag")),
        "tq_transition_plot": ("config", {**CONFIG, "modelling_type": "other"}),
        "display_df": ("insight_col", "no such column"),
        "sklearn_helper": ("config", without("sklearn_classifier")),
        "check_categorical_helper": ("column_name", "no such column"),
        "quantile_helper": ("column_name", "no such column"),
        "vicinity_helper": ("a", "text"),
        "calculate_mse": ("list2", [0.1]),
        "get_N": ("M", -1),
        "random_generation_helper": ("vicinity_dict", {**w.vicinity_dict, "worst area": None}),
        "sklearn_pred_helper": ("model_info", {}),
        "polynomial_model_helper": ("M", -1),
        "calculate_N_helper": ("new_outcome", "no such column"),
        "objective_function": ("x", [1.0]),
        "optimizer_range_helper": ("config", {}),
        "initialize_helper": ("config", without("no_of_random_initial_seed")),
        "plot_optimization_helper": ("callback_df", w.callback_df.drop(columns=FEATURES[-1])),
        "corr_helper": ("model_info", w.model_info),  # no importances: UnboundLocalError
        "transition_curve_plot": ("color_column", "no such column"),
        "enforce_integer_constraint": ("x", None),
        "callback_func": ("xk", None),
    }[function]
    args = w.args(function)
    args[[p for p, _ in w.base(function)].index(replace[0])] = replace[1]
    return args


def watched(args):
    """The arguments and, one level down, the values of the dictionaries among them."""
    objects = list(args)
    for a in args:
        if isinstance(a, dict):
            objects.extend(a.values())
    # Small ints, interned texts and singletons are shared with the whole interpreter.
    return [o for o in objects if not isinstance(o, (bool, int, str, float, type(None)))]


DRAWING = {"tq_transition_plot", "plot_optimization_helper", "transition_curve_plot"}
FIGURES = {}


@pytest.mark.parametrize("outcome", ["succeeds", "fails"])
@pytest.mark.parametrize("function", MODULE_FUNCTIONS + NESTED_FUNCTIONS)
def test_memory_and_reference_counts_stay_flat(function, outcome, quiet):
    w = world()
    if not_implemented(function):
        pytest.skip(f"{function} is not implemented yet")
    target = w.function(function)
    args = w.args(function) if outcome == "succeeds" else failing_arguments(function)
    loops = LOOPS[function]
    expected = "ok" if outcome == "succeeds" else "raised"

    if function == "callback_func":
        # Each call records one more row in its run's path table; with the counter set back
        # to 0 every call records (and overwrites) the same row instead.
        def call(*a):
            target.iteration = 0
            return target(*a)
    else:
        call = target

    def run(times):
        # The libraries' warnings (the classifier is given values without column names) are
        # silenced by the module; pytest's own recording of them would be memory that grows.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for _ in range(times):
                status, result = call_guarded(call, args)
                assert status == expected, result

    run(max(3, loops // 4))  # caches of the libraries, first-use imports
    gc.collect()
    objects = watched(args)
    refs = [sys.getrefcount(o) for o in objects]

    # Resident memory, without tracing.
    rss_before = resident_kib()
    run(loops)
    gc.collect()
    rss_growth = resident_kib() - rss_before

    # Traced memory: a first traced round takes what is allocated once when tracing
    # starts; the second round's growth is what the calls keep. Blocks allocated by the
    # library itself (and the C functions it calls directly) are traced at the calling
    # line of call_guarded, as the library adds no Python frames.
    tracemalloc.start()
    try:
        run(max(2, loops // 4))
        clear_bounded_library_caches()
        gc.collect()
        before = tracemalloc.take_snapshot().filter_traces(LIBRARY_CACHES)
        if hasattr(tracemalloc, "reset_peak"):  # 3.9 and later; 3.8 reports the peak since the start
            tracemalloc.reset_peak()
        traced_before, _ = tracemalloc.get_traced_memory()
        run(loops)
        clear_bounded_library_caches()
        gc.collect()
        _, traced_peak = tracemalloc.get_traced_memory()
        after = tracemalloc.take_snapshot().filter_traces(LIBRARY_CACHES)
    finally:
        tracemalloc.stop()
    changes = after.compare_to(before, "lineno")
    growth = sum(c.size_diff for c in changes)
    call_sites = ("test_reliability_support.py", "test_reliability_leaks.py")
    own_blocks = sum(c.count_diff for c in changes if c.traceback[0].filename.endswith(call_sites))
    peak = traced_peak - traced_before
    FIGURES[(function, outcome)] = (loops, peak, growth, rss_growth)
    print(f"\n{function} {outcome}: {loops} calls, traced peak +{peak / 1024:.0f} KiB, "
          f"traced growth {growth} B ({own_blocks} blocks of the library), resident growth {rss_growth} KiB")

    assert [sys.getrefcount(o) for o in objects] == refs
    # A leaked object per call would grow the traced memory by its size times the loops;
    # what the libraries keep (a grown cache, a freelist) stays well below this.
    # Blocks of the library itself: the interpreter's free lists keep some small tuples and
    # floats alive (traced where they were first made; up to about a hundred of them on
    # 3.12 and later), a leak keeps one or more per call.
    assert own_blocks < 100 + loops // 2
    assert growth < 64 * 1024 + 256 * loops
    if not SANITIZED:
        # Drawing grows the allocator's arenas by a few MiB before they settle.
        assert rss_growth < (16384 if function in DRAWING else 4096)
