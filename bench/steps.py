"""Inclusive wall time of each module-level function that an entry calls, package side.

Run by hand from the repository root after a build:

    PYTHONPATH=$PWD python bench/steps.py [--features 10] [--entry cf|transition] [--search] [--multi]

The analysis functions look each other up in the module's namespace at every call, so
wrapping them there times every step without a profiler. The remainder ("entry's own
steps") is what the entry does inline: workbook reads, scoring, vicinity dictionaries,
tables.
"""
import argparse
import statistics
import time

import matplotlib.pyplot as plt

import cases
from tarvix_cf import cfr_helper

STEPS = ["quantile_helper", "vicinity_helper", "calculate_N_helper", "random_generation_helper",
         "sklearn_pred_helper", "polynomial_model_helper", "calculate_mse", "get_N",
         "optimizer_range_helper", "initialize_helper", "transition_curve_plot"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--features", type=int, default=10)
    parser.add_argument("--entry", choices=["cf", "transition"], default="transition")
    parser.add_argument("--search", action="store_true")
    parser.add_argument("--multi", action="store_true")
    parser.add_argument("--records", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    spent = {}
    originals = {name: getattr(cfr_helper, name) for name in STEPS}

    def wrap(name, real):
        def timed(*a, **k):
            start = time.perf_counter()
            try:
                return real(*a, **k)
            finally:
                spent[name][-1] += time.perf_counter() - start
        return timed

    with cases.workbooks_folder() as folder:
        inputs = cases.Inputs(args.features, folder)
        cfg = inputs.config(not args.search, args.multi, args.records if args.entry == "transition" else None)
        idx = inputs.unfavourable[0]
        totals = []
        try:
            for name, real in originals.items():
                setattr(cfr_helper, name, wrap(name, real))
                spent[name] = []
            for r in range(args.repeat + 1):
                for name in STEPS:
                    spent[name].append(0.0)
                start = time.perf_counter()
                if args.entry == "cf":
                    cases.package_cf_inference(inputs, cfg, idx)
                else:
                    cases.package_transition(inputs, cfg)
                totals.append(time.perf_counter() - start)
                plt.close("all")
        finally:
            for name, real in originals.items():
                setattr(cfr_helper, name, real)
    total = statistics.median(totals[1:])
    print(f"{'step (inclusive, median ms)':<34} {'ms':>8}")
    for name in STEPS:
        print(f"{name:<34} {statistics.median(spent[name][1:]) * 1e3:>8.1f}")
    top = ["quantile_helper", "vicinity_helper", "calculate_N_helper", "optimizer_range_helper",
           "initialize_helper", "transition_curve_plot"]
    rest = statistics.median([t - sum(spent[n][i + 1] for n in top) for i, t in enumerate(totals[1:])])
    print(f"{'entry own steps':<34} {rest * 1e3:>8.1f}")
    print(f"{'total':<34} {total * 1e3:>8.1f}")


if __name__ == "__main__":
    main()
