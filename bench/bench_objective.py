"""Times objective_function on the native path against the object path.

Run by hand from the repository root after a build:

    PYTHONPATH=$PWD python bench/bench_objective.py

The native path takes the minimiser's arguments as they come (a float64 array x, the
regression's coef_ array, its float64 intercept, int n and M). Passing n as a NumPy
integer instead sends the same values through the object path, term by term in the
interpreter's arithmetic. Both give the same value bit for bit; the script checks that
before timing.
"""
import math
import timeit

import numpy as np

from tarvix_cf import cfr_helper


def main():
    rng = np.random.default_rng(0)
    f = cfr_helper.objective_function
    print(f"{'n':>3} {'M':>2} {'terms':>6} {'native (us)':>12} {'object (us)':>12} {'speed-up':>9}")
    for M in (2, 3):
        for n in (4, 10, 20):
            x = rng.uniform(-1, 1, n)
            coeffs = rng.normal(size=math.comb(n + M, M))
            intercept = np.float64(rng.normal())
            generic_n = np.int64(n)
            native_value = f(x, coeffs, intercept, n, M)
            object_value = f(x, coeffs, intercept, generic_n, M)
            assert native_value.tobytes() == object_value.tobytes()

            def best(call):
                timer = timeit.Timer(call)
                number, _ = timer.autorange()
                return min(timer.repeat(repeat=5, number=number)) / number * 1e6

            native = best(lambda: f(x, coeffs, intercept, n, M))
            generic = best(lambda: f(x, coeffs, intercept, generic_n, M))
            print(f"{n:>3} {M:>2} {len(coeffs):>6} {native:>12.2f} {generic:>12.1f} {generic / native:>8.0f}x")


if __name__ == "__main__":
    main()
