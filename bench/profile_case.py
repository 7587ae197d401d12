"""Where the package's own time goes: cProfile of one case, package against floor.

Run by hand from the repository root after a build:

    PYTHONPATH=$PWD python bench/profile_case.py [--features 20] [--entry cf|transition]
                                            [--search] [--multi] [--records 5] [--top 25]

The package's functions are native: cProfile sees no frame of their own, so every
library call they make shows up as called directly from the benchmark's `package_run`,
and `package_run`'s own time is the time spent in the package's native code (argument
binding, name lookups, object arithmetic, the objective, and the C functions it calls
without an interpreter frame, such as the generator's draws on the fast path). The
table groups the calls made from `package_run` (and from the floor's own code) by the
library they enter, so that the two sides can be compared row by row; then the top
entries of the package's profile follow, by own time.
"""
import argparse
import cProfile
import pstats

import matplotlib.pyplot as plt

import cases

GROUPS = [
    ("random (draws, seed)", ("random.py",)),
    ("pandas: read_excel", ("pandas/io/excel",)),
    ("pandas: frames and series", ("pandas/",)),
    ("scikit-learn", ("sklearn/",)),
    ("scipy: minimize", ("scipy/",)),
    ("matplotlib", ("matplotlib/",)),
    ("numpy", ("numpy/",)),
]


def group_of(path):
    for name, needles in GROUPS:
        if any(n in path for n in needles):
            return name
    return "other"


def breakdown(stats, is_root):
    """Inclusive time of the calls made from the root functions, by library, plus the
    roots' own time."""
    totals = {}
    own = 0.0
    for key, (cc, nc, tt, ct, callers) in stats.stats.items():
        if is_root(key):
            own += tt
        for caller, edge in callers.items():
            if is_root(caller) and not is_root(key):
                group = group_of(key[0]) if key[0] != "~" else group_of(key[2])
                if key[0] == "~":
                    group = "builtins (" + key[2].strip("<>") + ")"
                totals[group] = totals.get(group, 0.0) + edge[3]
    return own, totals


def package_run(inputs, entry, cfg, idx):
    if entry == "cf":
        return cases.package_cf_inference(inputs, cfg, idx)
    return cases.package_transition(inputs, cfg)


def floor_run(floor, entry, cfg, idx):
    if entry == "cf":
        return floor.cf_inference(cfg, idx)
    return floor.transition(cfg)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--features", type=int, default=20)
    parser.add_argument("--entry", choices=["cf", "transition"], default="transition")
    parser.add_argument("--search", action="store_true", help="no N: the sample-size search")
    parser.add_argument("--multi", action="store_true", help="multi-start")
    parser.add_argument("--records", type=int, default=5)
    parser.add_argument("--top", type=int, default=25)
    parser.add_argument("--repeat", type=int, default=3, help="runs per side, profiles summed")
    args = parser.parse_args()

    with cases.workbooks_folder() as folder:
        inputs = cases.Inputs(args.features, folder)
        floor = cases.Floor(inputs)
        cfg = inputs.config(not args.search, args.multi, args.records if args.entry == "transition" else None)
        idx = inputs.unfavourable[0]
        # Warm-up.
        floor_run(floor, args.entry, cfg, idx)
        package_run(inputs, args.entry, cfg, idx)
        plt.close("all")

        profiles = {}
        for _ in range(args.repeat):
            for side, call in (("floor", lambda: floor_run(floor, args.entry, cfg, idx)),
                               ("package", lambda: package_run(inputs, args.entry, cfg, idx))):
                profile = cProfile.Profile()
                profile.enable()
                call()
                profile.disable()
                plt.close("all")
                if side in profiles:
                    profiles[side].add(profile)
                else:
                    profiles[side] = pstats.Stats(profile)

    def floor_root(key):
        return key[0].endswith("cases.py") and key[2] not in ("__call__", "value", "__init__")

    def package_root(key):
        return key[2] in ("package_run", "package_cf_inference", "package_transition")

    floor_own, floor_groups = breakdown(profiles["floor"], floor_root)
    package_own, package_groups = breakdown(profiles["package"], package_root)
    # The floor's objective is the package's work: shown apart, not in the floor.
    objective = sum(tt for key, (cc, nc, tt, ct, callers) in profiles["floor"].stats.items()
                    if key[2] in ("__call__", "value") and key[0].endswith("cases.py"))

    print(f"{args.repeat} runs per side, summed")
    print(f"case: {args.entry} k={args.features} {'search' if args.search else 'N'} "
          f"{'multi' if args.multi else 'single'} (cProfile times, inflated by the profiler)")
    print(f"{'calls into':<36} {'floor ms':>9} {'package ms':>11} {'diff ms':>8}")
    names = sorted(set(floor_groups) | set(package_groups),
                   key=lambda g: -(package_groups.get(g, 0) - floor_groups.get(g, 0)))
    for g in names:
        f, p = floor_groups.get(g, 0.0), package_groups.get(g, 0.0)
        print(f"{g:<36} {f * 1e3:>9.1f} {p * 1e3:>11.1f} {(p - f) * 1e3:>8.1f}")
    print(f"{'own code (floor: Python glue)':<36} {floor_own * 1e3:>9.1f} {package_own * 1e3:>11.1f} "
          f"{(package_own - floor_own) * 1e3:>8.1f}")
    print(f"{'floor objective (not in the floor)':<36} {objective * 1e3:>9.1f}")
    total_f = profiles["floor"].total_tt
    total_p = profiles["package"].total_tt
    print(f"{'total':<36} {total_f * 1e3:>9.1f} {total_p * 1e3:>11.1f} {(total_p - total_f) * 1e3:>8.1f}")
    print()
    print("the package's calls into the libraries, by inclusive time (ms, calls):")
    edges = []
    for key, (cc, nc, tt, ct, callers) in profiles["package"].stats.items():
        for caller, edge in callers.items():
            if package_root(caller) and not package_root(key):
                edges.append((edge[3], edge[1], key))
    edges.sort(reverse=True)
    for ct, n, key in edges[:args.top]:
        where = key[0].split("site-packages/")[-1] if key[0] != "~" else ""
        print(f"{ct * 1e3:>9.1f} {n:>7}  {key[2]}  {where}:{key[1]}")
    print()
    print("package profile, by own time:")
    profiles["package"].sort_stats("tottime").print_stats(args.top)


if __name__ == "__main__":
    main()
