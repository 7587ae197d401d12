"""How often a first import of the package from several threads at once goes wrong.

Run by hand from the repository root with an interpreter that has the package installed
(a `.venv-test-3.X` of scripts/test-matrix, say), from another folder than the source tree:

    cd bench && ../.venv-test-3.11/bin/python concurrent_import.py [--runs 40] [--only hand-over]

Each run is a fresh interpreter. The cases:

- `same moment, 2 threads` / `8 threads`: threads released together by a barrier, half of
  them running `from tarvix_cf.cfr_helper import tq_cf_inference` (started first), half
  `import tarvix_cf`;
- `same moment, all one form`: 8 threads released together, all `import tarvix_cf.cfr_helper`;
- `handed during the hand-over`: the three threads of tests/test_package_import.py's
  HANDED_DURING_THE_HAND_OVER; a third thread is handed a module while __init__.py lets a
  thread that imports the analysis module have the package first, and reads one of the
  package's names.

A run counts as failed when any thread's import or read raised; the errors met are counted
by their first line.
"""
import argparse
import collections
import os
import subprocess
import sys
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from test_package_import import HANDED_DURING_THE_HAND_OVER  # noqa: E402

SAME_MOMENT = """
import sys, threading
threads_count, mixed = int(sys.argv[1]), sys.argv[2] == "mixed"
barrier = threading.Barrier(threads_count)
errors = []

def package():
    barrier.wait()
    try:
        import tarvix_cf
        tarvix_cf.tq_cf_inference
    except BaseException as exc:
        errors.append(exc)

def submodule():
    barrier.wait()
    try:
        from tarvix_cf.cfr_helper import tq_cf_inference
    except BaseException as exc:
        errors.append(exc)

# The submodule's threads start first: a package import started first mostly wins the race.
targets = [package if mixed and i % 2 == 1 else submodule for i in range(threads_count)]
threads = [threading.Thread(target=t) for t in targets]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(repr(errors[0]).splitlines()[0] if errors else "ok")
"""

CASES = [
    ("same moment, 2 threads", SAME_MOMENT, ["2", "mixed"]),
    ("same moment, 8 threads", SAME_MOMENT, ["8", "mixed"]),
    ("same moment, all one form", SAME_MOMENT, ["8", "one"]),
    ("handed during the hand-over", HANDED_DURING_THE_HAND_OVER, []),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--only", default="", help="run only the cases whose label holds this text")
    args = parser.parse_args()
    print(f"CPython {sys.version.split()[0]}, {args.runs} runs per case")
    for label, script, arguments in CASES:
        if args.only not in label:
            continue
        outcomes = collections.Counter()
        for _ in range(args.runs):
            proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *arguments],
                                  capture_output=True, text=True, timeout=300)
            output = proc.stdout.strip()
            if output == "True True True":
                output = "ok"
            outcomes[output or "no output: " + proc.stderr.strip()[-200:]] += 1
        failed = args.runs - outcomes["ok"]
        print(f"{label}: {failed} of {args.runs} failed")
        for outcome, count in outcomes.most_common():
            if outcome != "ok":
                print(f"    {count} x {outcome}")


if __name__ == "__main__":
    main()
