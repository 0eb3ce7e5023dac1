#!/usr/bin/env python3
"""Quality and time of the solver hyper_improved against the baseline, a random balanced partition and
Mt-KaHyPar.

For each instance (hyperedge count x seed): the instance and the three reference partitions as in
bench/challenge/quality.py (the same hMETIS file and part-size cap for Mt-KaHyPar), then
`kav-host solve` with the plug-in: its metric as the challenge evaluates it, its time in seconds, and
its kernel launches when the simulated driver counts them (fuel finalize launches included), and the
refinement rounds they imply.

Targets (means of the per-seed ratios):
  - solver <= 0.6x baseline at 100 000 hyperedges;
  - solver <= 1.15x Mt-KaHyPar at every measured size;
  - baseline < 0.5x random at 100 000 hyperedges.
Exit status 0 when every measured target holds, 1 when one is missed, 2 on a failure.
"""

import importlib.util
import sys
from pathlib import Path

_spec = importlib.util.spec_from_file_location("challenge_quality", Path(__file__).resolve().parents[1] / "challenge" / "quality.py")
q = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(q)


def refinement_rounds(launches):
    """Rounds of the refinement loop from a fuel-checked solve's launch count: every solver launch is
    followed by a fuel finalize launch, and a solve is 3 initial launches, one compute launch per round,
    an apply launch for every round the loop does not leave early, and the final balancing."""
    if launches is None:
        return None
    return (launches // 2 - 3) // 2


def main():
    parser = q.common_arguments(__doc__)
    parser.add_argument("--plugin", type=Path, help="plug-in to load (default: kav-host's, the build's libkav_hyper_improved.so)")
    args = parser.parse_args()
    work = args.build / "bench-quality"
    work.mkdir(parents=True, exist_ok=True)
    host = q.Host(args.build)
    python = None if args.no_mtkahypar else q.mtkahypar_python(args.build)
    plugin = ["--plugin", args.plugin] if args.plugin else []

    rows, by_size, failures = [], {}, []
    for size in q.numbers(args.sizes):
        for seed in q.numbers(args.seeds):
            print(f"instance: {size} hyperedges, seed {seed}...", file=sys.stderr)
            inst = q.Instance(host, work, size, seed)
            rand = q.random_metric(host, inst, work)
            mtk, mtk_s = q.mtkahypar_metric(host, python, inst, work, args.threads) if python else (None, None)
            try:
                solved = host.run("solve", "--instance", inst.hmetis,
                                  "--partition", work / f"solver_{size}_{seed}.part", *plugin)
            except q.BenchError as e:
                # The other instances are still worth measuring; a failed solve misses every target.
                failures.append(f"{size} hyperedges, seed {seed}: {e}")
                solved = {}
            metric = solved.get("connectivity_metric")
            launches = solved.get("launches")
            r = {"solver_baseline": q.ratio(metric, inst.baseline) if metric is not None else None,
                 "solver_mtk": q.ratio(metric, mtk) if metric is not None and mtk else None,
                 "baseline_random": q.ratio(inst.baseline, rand)}
            by_size.setdefault(size, []).append(r)
            rows.append([size, seed, inst.baseline, rand, mtk, mtk_s, metric, solved.get("seconds"), launches,
                         refinement_rounds(launches), solved.get("fuel_used"), r["solver_baseline"], r["solver_mtk"], r["baseline_random"]])

    q.print_table([("hyperedges", "{}"), ("seed", "{}"), ("baseline", "{}"), ("random", "{}"), ("Mt-KaHyPar", "{}"),
                   ("Mt-KaHyPar s", "{:.2f}"), ("solver", "{}"), ("solver s", "{:.2f}"), ("launches", "{}"),
                   ("rounds", "{}"), ("fuel", "{}"), ("solver/baseline", "{:.3f}"), ("solver/Mt-KaHyPar", "{:.3f}"),
                   ("baseline/random", "{:.3f}")], rows)
    print("\nmetrics: connectivity metric of 64-part partitions as kav-host evaluates them; times in seconds "
          "(solver: the entry_point call; Mt-KaHyPar: its partition call); fuel: the plug-in's fuel used;\n"
          "launches: every kernel launch of the solve, each solver launch followed by its fuel finalize launch; "
          "rounds: refinement rounds (compute_refinement_moves launches) they imply")
    targets = q.Targets()
    targets.check("solver <= 0.6x baseline at 100000 hyperedges", q.mean_at(by_size, 100000, "solver_baseline"), 0.6,
                  lambda v, l: v <= l)
    for size in sorted(by_size):
        targets.check(f"solver <= 1.15x Mt-KaHyPar at {size} hyperedges", q.mean_at(by_size, size, "solver_mtk"), 1.15,
                      lambda v, l: v <= l)
    targets.check("baseline < 0.5x random at 100000 hyperedges", q.mean_at(by_size, 100000, "baseline_random"), 0.5,
                  lambda v, l: v < l)
    status = targets.report()
    if failures:
        print("\nsolver failures (every target missed):")
        print("\n".join(f"  {f}" for f in failures))
        status = 1
    return status


if __name__ == "__main__":
    try:
        sys.exit(main())
    except q.BenchError as e:
        print(f"quality: {e}", file=sys.stderr)
        sys.exit(2)
