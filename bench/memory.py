"""Peak resident memory of a transition analysis, package against floor.

Run by hand from the repository root after a build:

    PYTHONPATH=$PWD python bench/memory.py [--features 10] [--records 10 25 50]

Each measurement runs in a fresh interpreter: it imports everything, builds the inputs,
runs one record as a warm-up (so that both sides have loaded the same library code),
notes the peak so far, runs the transition analysis over the given number of records
and notes the peak again (resource.getrusage, ru_maxrss). The table shows the peak
after the run and what the run added to the warm-up's peak, for the floor and the
package, and the ratio of the peaks.
"""
import argparse
import json
import os
import resource
import subprocess
import sys


def peak_mb():
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return rss / (1024 * 1024) if sys.platform == "darwin" else rss / 1024


def child(side, features, records, folder):
    import matplotlib.pyplot as plt

    import cases
    from tarvix_cf import cfr_helper  # noqa: F401 - both sides load the same libraries

    inputs = cases.Inputs(features, folder)
    floor = cases.Floor(inputs)

    def run(n):
        cfg = inputs.config(True, False, n)
        if side == "floor":
            floor.transition(cfg)
        else:
            cases.package_transition(inputs, cfg)
        plt.close("all")

    run(1)
    before = peak_mb()
    run(records)
    after = peak_mb()
    print(json.dumps({"before": before, "after": after}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--features", type=int, default=10)
    parser.add_argument("--records", type=int, nargs="+", default=[10, 25, 50])
    parser.add_argument("--child", nargs=3, metavar=("SIDE", "RECORDS", "FOLDER"))
    args = parser.parse_args()
    if args.child:
        side, records, folder = args.child
        child(side, args.features, int(records), folder)
        return

    import cases

    here = os.path.dirname(os.path.abspath(__file__))
    print(f"transition analysis, {args.features} features, N configured, one start; peak RSS in MB")
    print(f"{'records':>7} {'floor peak':>11} {'package peak':>13} {'ratio':>6} {'floor run adds':>15} "
          f"{'package run adds':>17}")
    with cases.workbooks_folder() as folder:
        for records in args.records:
            result = {}
            for side in ("floor", "package"):
                out = subprocess.run([sys.executable, os.path.join(here, "memory.py"), "--features",
                                      str(args.features), "--child", side, str(records), folder],
                                     check=True, capture_output=True, text=True, env=os.environ.copy())
                result[side] = json.loads(out.stdout.strip().splitlines()[-1])
            f, p = result["floor"], result["package"]
            print(f"{records:>7} {f['after']:>11.1f} {p['after']:>13.1f} {p['after'] / f['after']:>6.3f} "
                  f"{f['after'] - f['before']:>15.1f} {p['after'] - p['before']:>17.1f}", flush=True)


if __name__ == "__main__":
    main()
