#!/usr/bin/env python3
"""Quality of the challenge's baseline partition.

For each instance (hyperedge count x seed) this generates the instance with `kav-host generate`, writes
it as an hMETIS file, and scores three 64-part partitions with `kav-host evaluate` (so every metric is
the challenge's own connectivity metric, and every partition is checked against its rules):

  - the generator's baseline partition (its metric comes with the instance);
  - a random balanced partition (a random order of the nodes dealt out to the parts in turn);
  - Mt-KaHyPar's partition of the same hMETIS file, default preset, all cores, with the instance's
    part-size cap as every block's maximum weight.

Target: at 100 000 hyperedges the baseline's metric is below 0.5x the random partition's (mean of the
per-seed ratios). Exit status 0 when every measured target holds, 1 when one is missed, 2 on a failure.

Mt-KaHyPar comes from PyPI into a virtual environment under the build folder, made on first use.
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
NUM_PARTS = 64

# Runs in the virtual environment: partitions an hMETIS file and writes the partition file.
MTKAHYPAR_RUNNER = r"""
import json, sys, time
import mtkahypar
path, parts, cap, threads, seed, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
mtk = mtkahypar.initialize(threads)
context = mtk.context_from_preset(mtkahypar.PresetType.DEFAULT)
context.set_partitioning_parameters(parts, 0.03, mtkahypar.Objective.KM1)
context.set_individual_target_block_weights([cap] * parts)
context.logging = False
mtkahypar.set_seed(seed)
hypergraph = mtk.hypergraph_from_file(path, context, mtkahypar.FileFormat.HMETIS)
start = time.perf_counter()
partitioned = hypergraph.partition(context)
seconds = time.perf_counter() - start
partitioned.write_partition_to_file(out)
print(json.dumps({"seconds": seconds, "km1": partitioned.km1()}))
"""


class BenchError(Exception):
    pass


def common_arguments(description):
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=Path, default=REPO / "build", help="build folder (default: %(default)s)")
    parser.add_argument("--sizes", default="10000,100000,1000000", help="hyperedge counts, comma-separated (default: %(default)s)")
    parser.add_argument("--seeds", default="1,2,3", help="instance seeds, comma-separated (default: %(default)s)")
    parser.add_argument("--threads", type=int, default=os.cpu_count(), help="Mt-KaHyPar threads (default: all cores, %(default)s)")
    parser.add_argument("--no-mtkahypar", action="store_true", help="skip Mt-KaHyPar and the targets that need it")
    return parser


def numbers(text):
    return [int(x) for x in text.split(",") if x.strip()]


class Host:
    """kav-host of a build, with the simulated driver found as a real one is: on the library search path."""

    def __init__(self, build):
        self.binary = build / "host" / "kav-host"
        if not self.binary.exists():
            raise BenchError(f"{self.binary} does not exist: build first (cmake --build {build})")
        self.env = dict(os.environ)
        simgpu = build / "simgpu" / "lib"
        if simgpu.is_dir():
            self.env["LD_LIBRARY_PATH"] = f"{simgpu}:{self.env['LD_LIBRARY_PATH']}" if self.env.get("LD_LIBRARY_PATH") else str(simgpu)

    def run(self, *args):
        result = subprocess.run([str(self.binary), *map(str, args), "--json", "--quiet"], env=self.env,
                                capture_output=True, text=True)
        try:
            record = json.loads(result.stdout)
        except json.JSONDecodeError:
            record = {}
        if result.returncode != 0:
            raise BenchError(f"kav-host {' '.join(map(str, args))} exited with {result.returncode}: "
                             f"{record.get('error') or result.stderr.strip()}")
        return record


def mtkahypar_python(build):
    venv = build / "bench-venv"
    python = venv / "bin" / "python"
    if not python.exists():
        print(f"making {venv} with Mt-KaHyPar from PyPI...", file=sys.stderr)
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    if subprocess.run([str(python), "-c", "import mtkahypar"], capture_output=True).returncode != 0:
        subprocess.run([str(python), "-m", "pip", "install", "--quiet", "mtkahypar"], check=True)
    return python


class Instance:
    def __init__(self, host, work, size, seed):
        self.size, self.seed = size, seed
        self.hmetis = work / f"instance_{size}_{seed}.hgr"
        start = time.perf_counter()
        self.record = host.run("generate", "--seed", seed, "--hyperedges", size, "--hmetis", self.hmetis)
        self.generate_seconds = time.perf_counter() - start
        self.num_nodes = self.record["num_nodes"]
        self.max_part_size = self.record["max_part_size"]
        self.baseline = self.record["baseline_connectivity_metric"]

    def evaluate(self, host, partition_file):
        # The file stands for the instance, so it is not generated again.
        record = host.run("evaluate", "--instance", self.hmetis, "--partition", partition_file)
        return record["connectivity_metric"]


def random_metric(host, instance, work):
    """A random order of the nodes dealt out to the parts in turn: part sizes differ by at most one."""
    order = list(range(instance.num_nodes))
    random.Random(instance.seed * 1_000_003 + instance.size).shuffle(order)
    parts = [0] * instance.num_nodes
    for rank, node in enumerate(order):
        parts[node] = rank % NUM_PARTS
    path = work / f"random_{instance.size}_{instance.seed}.part"
    path.write_text("".join(f"{p}\n" for p in parts))
    return instance.evaluate(host, path)


def mtkahypar_metric(host, python, instance, work, threads):
    """Mt-KaHyPar's metric as the challenge scores it, and its partitioning time in seconds."""
    out = work / f"mtkahypar_{instance.size}_{instance.seed}.part"
    result = subprocess.run([str(python), "-c", MTKAHYPAR_RUNNER, str(instance.hmetis), str(NUM_PARTS),
                             str(instance.max_part_size), str(threads), str(instance.seed), str(out)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise BenchError(f"Mt-KaHyPar failed on {instance.hmetis}: {result.stderr.strip()[-2000:]}")
    run = json.loads(result.stdout.strip().splitlines()[-1])
    return instance.evaluate(host, out), run["seconds"]


def ratio(a, b):
    return a / b if b else float("nan")


def print_table(columns, rows):
    """columns: (title, format); rows: lists of values (None prints as '-')."""
    cells = [[title for title, _ in columns]]
    for row in rows:
        cells.append(["-" if v is None else fmt.format(v) for (_, fmt), v in zip(columns, row)])
    widths = [max(len(r[i]) for r in cells) for i in range(len(columns))]
    for n, r in enumerate(cells):
        print("  ".join(c.rjust(w) for c, w in zip(r, widths)))
        if n == 0:
            print("  ".join("-" * w for w in widths))


class Targets:
    def __init__(self):
        self.lines, self.missed = [], False

    def check(self, text, value, limit, holds):
        if value is None:
            self.lines.append(f"  {text}: not measured")
            return
        ok = holds(value, limit)
        self.missed |= not ok
        self.lines.append(f"  {text}: {value:.3f} -> {'met' if ok else 'MISSED'}")

    def report(self):
        print("\ntargets (mean of the per-seed ratios):")
        print("\n".join(self.lines))
        return 1 if self.missed else 0


def mean_at(rows_by_size, size, key):
    values = [r[key] for r in rows_by_size.get(size, []) if r.get(key) is not None]
    return statistics.mean(values) if values else None


def main():
    parser = common_arguments(__doc__)
    args = parser.parse_args()
    work = args.build / "bench-quality"
    work.mkdir(parents=True, exist_ok=True)
    host = Host(args.build)
    python = None if args.no_mtkahypar else mtkahypar_python(args.build)

    rows, by_size = [], {}
    for size in numbers(args.sizes):
        for seed in numbers(args.seeds):
            print(f"instance: {size} hyperedges, seed {seed}...", file=sys.stderr)
            inst = Instance(host, work, size, seed)
            rand = random_metric(host, inst, work)
            mtk, mtk_s = mtkahypar_metric(host, python, inst, work, args.threads) if python else (None, None)
            r = {"baseline_random": ratio(inst.baseline, rand),
                 "baseline_mtk": ratio(inst.baseline, mtk) if mtk else None}
            by_size.setdefault(size, []).append(r)
            rows.append([size, seed, inst.num_nodes, inst.max_part_size, inst.generate_seconds, inst.baseline, rand,
                         mtk, mtk_s, r["baseline_random"], r["baseline_mtk"]])

    print_table([("hyperedges", "{}"), ("seed", "{}"), ("nodes", "{}"), ("max part", "{}"), ("generate s", "{:.2f}"),
                 ("baseline", "{}"), ("random", "{}"), ("Mt-KaHyPar", "{}"), ("Mt-KaHyPar s", "{:.2f}"),
                 ("baseline/random", "{:.3f}"), ("baseline/Mt-KaHyPar", "{:.3f}")], rows)
    print("\nmetrics: connectivity metric of 64-part partitions as kav-host evaluates them; times in seconds")
    targets = Targets()
    targets.check("baseline < 0.5x random at 100000 hyperedges",
                  mean_at(by_size, 100000, "baseline_random"), 0.5, lambda v, l: v < l)
    return targets.report()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as e:
        print(f"quality: {e}", file=sys.stderr)
        sys.exit(2)
