"""Package against its library floor, per case: prints a table of medians and ratios.

Run by hand from the repository root after a build:

    PYTHONPATH=$PWD python bench/run.py [--repeat 5] [--features 4 10 20] [--records 5]

Cases: tq_cf_inference with N configured and without N (the sample-size search with a
generous tolerable_error_threshold, so that it accepts its first candidate), and
tq_transition_plot over a fixed sample of records with N configured and without N;
each with and without multi-start (3 random starts); for 4, 10 and 20 features of the
breast-cancer data. Floor and package runs alternate; the table shows the medians of
the runs and the ratio of the medians, then the fastest runs and their ratio (steadier
on a busy machine). Before timing, every case checks that floor and
package reach the same probabilities at the same optimal points.
"""
import argparse
import statistics
import time

import warnings

import matplotlib.pyplot as plt

import cases

# The package switches every warning off when it is imported; the floor runs under the
# same filter.
warnings.simplefilter("ignore")


def timed_floor(floor, call):
    floor.objective_time = 0.0
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start - floor.objective_time, result


def timed_package(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def case_list(inputs, records):
    idx = inputs.unfavourable[0]
    for entry in ("cf", "transition"):
        for with_N in (True, False):
            for multi in (False, True):
                cfg = inputs.config(with_N, multi, records if entry == "transition" else None)
                yield entry, with_N, multi, cfg, idx


def calls(inputs, floor, entry, cfg, idx):
    if entry == "cf":
        return (lambda: floor.cf_inference(cfg, idx)), (lambda: cases.package_cf_inference(inputs, cfg, idx))
    return (lambda: floor.transition(cfg)), (lambda: cases.package_transition(inputs, cfg))


def same_answers(entry, floor_result, package_result):
    if entry == "cf":
        summary = list(package_result["summary"].values())
        return [float(v) for v in summary] == [float(v) for v in floor_result]
    table = package_result
    ours = [(r[0], float(r[2]), float(r[4])) for r in floor_result]
    theirs = [(r[0], float(r[2]), float(r[4])) for r in table.itertuples(index=False)]
    return ours == theirs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--features", type=int, nargs="+", default=[4, 10, 20])
    parser.add_argument("--records", type=int, default=5, help="records of the transition cases")
    args = parser.parse_args()

    header = (f"{'case':<34} {'floor ms':>9} {'package ms':>11} {'ratio':>6}   "
              f"{'floor min':>9} {'package min':>11} {'ratio':>6}")
    print(header)
    print("-" * len(header))
    ratios = []
    with cases.workbooks_folder() as folder:
        for k in args.features:
            inputs = cases.Inputs(k, folder)
            floor = cases.Floor(inputs)
            for entry, with_N, multi, cfg, idx in case_list(inputs, args.records):
                floor_call, package_call = calls(inputs, floor, entry, cfg, idx)
                # Warm-up, and the check that both do the same work.
                _, floor_result = timed_floor(floor, floor_call)
                _, package_result = timed_package(package_call)
                plt.close("all")
                if not same_answers(entry, floor_result, package_result):
                    raise SystemExit(f"floor and package disagree on {entry} k={k} N={with_N} multi={multi}")
                floor_times, package_times = [], []
                for _ in range(args.repeat):
                    floor_times.append(timed_floor(floor, floor_call)[0])
                    plt.close("all")
                    package_times.append(timed_package(package_call)[0])
                    plt.close("all")
                f, p = statistics.median(floor_times), statistics.median(package_times)
                ratios.append(p / f)
                name = f"{'tq_cf_inference' if entry == 'cf' else 'tq_transition_plot'} k={k:<2} " \
                       f"{'N' if with_N else 'search'} {'multi' if multi else 'single'}"
                fm, pm = min(floor_times), min(package_times)
                print(f"{name:<34} {f * 1e3:>9.1f} {p * 1e3:>11.1f} {p / f:>6.3f}   "
                      f"{fm * 1e3:>9.1f} {pm * 1e3:>11.1f} {pm / fm:>6.3f}", flush=True)
    print("-" * len(header))
    print(f"{'highest ratio':<34} {'':>9} {'':>11} {max(ratios):>6.3f}")


if __name__ == "__main__":
    main()
