"""Failed allocations during __init__.py, one at a time: what each leaves of the import locks.

Run by hand with an interpreter that has the package installed and `_testcapi` (a
`.venv-test-3.X` of scripts/test-matrix, say), from the tests folder:

    cd tests && ../.venv-test-3.12/bin/python ../bench/import_lock_sweep.py [start] [first] [last] [stride]

`start` is where the numbering of allocations begins: "start_of_file" (the first line of
__init__.py, the default) or "end_of_body" (the package's body complete); allocations are
failed up to the end of __init__.py. Both find those points with a trace function, which
on 3.12 and 3.13 can itself fail inside the import system (SystemError "Missing frame when
calling trace function", or an error between the import system's taking of its global
lock and the `try` that releases it, after which every import waits): there,
"whole_import" numbers the allocations of the whole import statement with no trace
function. One forked child per number n in range(first, last,
stride) (default 0 to 8000, every one) fails its n-th allocation, then reports whether its
import failed, which of the package's import locks are left taken, and what a later import
of the package from another thread gives (a child still stuck after 90 s is killed). Prints
the children counted by outcome, and the numbers of every outcome but the import's own
error followed by a working later import.
"""
import collections
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from allocation_sweep import run_sweep  # noqa: E402
from test_import_retry import END_OF_INIT_SWEEP  # noqa: E402


def main():
    start = sys.argv[1] if len(sys.argv) > 1 else "start_of_file"
    first, last, stride = (int(a) for a in (sys.argv[2:5] + ["0", "8000", "1"][len(sys.argv[2:5]):]))
    # A child whose import or later import never returns is killed by an alarm.
    script = END_OF_INIT_SWEEP.replace("def attempt(n, report):\n",
                                       "def attempt(n, report):\n    import signal; signal.alarm(90)\n")
    began = time.time()
    outcomes = run_sweep(script, start, first, last, stride, timeout=10**6)
    groups = collections.defaultdict(list)
    for n, outcome in sorted(outcomes.items()):
        error = outcome.get("error", "?")
        if error not in (None, "MemoryError", "?"):
            error += ": " + outcome.get("message", "")
        killed = " (killed by signal %d)" % outcome["signal"] if "signal" in outcome else ""
        groups[(error, tuple(outcome.get("taken", ["?"])), outcome.get("later", "?")[:70] + killed)].append(n)
    print(f"CPython {sys.version.split()[0]}: {len(outcomes)} children from {start}, "
          f"{time.time() - began:.0f} s")
    for (error, taken, later), numbers in sorted(groups.items(), key=lambda item: -len(item[1])):
        print(f"{len(numbers):6d}  first import: {error or 'no error'}; locks taken: {list(taken)}; "
              f"later import: {later}")
        if not (error in (None, "MemoryError") and not taken and later == "75"):
            print("        at", numbers[:30], "..." if len(numbers) > 30 else "")


if __name__ == "__main__":
    main()
