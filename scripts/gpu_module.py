#!/usr/bin/env python3
"""Checks the GPU module that the build made (build/kernels/kav_kernels.fatbin) without a GPU.

Usage: python3 scripts/gpu_module.py [build folder, default build]

Prints, for each architecture of the build's KAV_GPU_ARCHS, every kernel's registers, stack frame,
spill stores and loads and static shared memory (from the `ptxas -v` figures the build kept), so that a
change which adds spills is seen. Fails (exit 1) when the module's kernels are not exactly the ones the
host fetches, or when a kernel cannot be launched with the largest block the host gives it: its launch
bound is below that block, its registers for the block exceed the multiprocessor's register file, or its
shared memory exceeds what a block may have.
"""

import pathlib
import re
import sys

# The largest block each kernel is launched with, and its dynamic shared memory in bytes.
#  - device layer: the fuel finalize step runs finalize_kernel as 1 x 1;
#  - challenge (kav-challenges/src/hypergraph/generate.cpp, evaluate.cpp): blocks of 1024 threads, one
#    thread for finalize_hyperedge_sizes, 400 bytes of dynamic shared memory for greedy_bipartition;
#  - solver (kav-algorithms/src/hypergraph/hyper_improved/): block_size_for caps the block at 256
#    (geometry.cpp); the three sequential steps run one thread.
LAUNCHES = {
    "finalize_kernel": (1, 0),
    "generate_node_weights": (1024, 0),
    "generate_hyperedge_sizes": (1024, 0),
    "finalize_hyperedge_sizes": (1, 0),
    "generate_hyperedges": (1024, 0),
    "finalize_hyperedges": (1024, 0),
    "initialize_partitioning": (1024, 0),
    "greedy_bipartition": (1024, 400),
    "finalize_bipartition": (1024, 0),
    "shuffle_nodes": (1024, 0),
    "finalize_shuffle": (1024, 0),
    "calc_connectivity_metric": (1024, 0),
    "validate_partition": (1024, 0),
    "count_nodes_in_part": (1024, 0),
    "hyperedge_clustering": (256, 0),
    "compute_node_preferences": (256, 0),
    "execute_node_assignments": (1, 0),
    "compute_refinement_moves": (256, 0),
    "execute_refinement_moves": (1, 0),
    "balance_final": (1, 0),
}

# What a block may use on every architecture from sm_80 on: the multiprocessor's 64 Ki registers,
# handed out to each warp in units of 256, and 48 KiB of shared memory without opting in to more.
REGISTER_FILE = 65536
REGISTER_UNIT = 256
WARP = 32
SHARED_PER_BLOCK = 48 * 1024


def entries(ptx_text):
    """The PTX's kernels, each with the thread count of its launch bound (None without one)."""
    found = {}
    for match in re.finditer(r"^\.visible \.entry (\w+)\(.*?\)\s*((?:\.\w+[^\n]*\n\s*)*)\{", ptx_text, re.M | re.S):
        bound = re.search(r"\.maxntid (\d+), (\d+), (\d+)", match.group(2))
        found[match.group(1)] = None if bound is None else int(bound[1]) * int(bound[2]) * int(bound[3])
    return found


def figures(log_text):
    """Per function of a `ptxas -v` log: entry or not, registers, stack, spills and static shared memory."""
    functions = {}
    entry_names = set(re.findall(r"Compiling entry function '(\w+)'", log_text))
    current = None
    for line in log_text.splitlines():
        if m := re.search(r"Function properties for (\w+)", line):
            current = functions.setdefault(m[1], {"entry": m[1] in entry_names, "registers": None, "smem": 0,
                                                  "stack": None, "spill_stores": None, "spill_loads": None})
        elif current is not None and (m := re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, "
                                                     r"(\d+) bytes spill loads", line)):
            current.update(stack=int(m[1]), spill_stores=int(m[2]), spill_loads=int(m[3]))
        elif current is not None and (m := re.search(r"Used (\d+) registers", line)):
            current["registers"] = int(m[1])
            if s := re.search(r"(\d+) bytes smem", line):
                current["smem"] = int(s[1])
    return functions


def block_registers(registers, threads):
    per_warp = -(-registers * WARP // REGISTER_UNIT) * REGISTER_UNIT
    return per_warp * -(-threads // WARP)


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    kernels = build / "kernels"
    ptx, module = kernels / "kav_kernels.ptx", kernels / "kav_kernels.fatbin"
    cache = build / "CMakeCache.txt"
    archs = re.search(r"^KAV_GPU_ARCHS:\w+=(.*)$", cache.read_text(), re.M) if cache.is_file() else None
    logs = [kernels / f"kav_kernels.sm_{a}.ptxas.txt" for a in archs[1].split(";")] if archs else []
    if not module.is_file() or not ptx.is_file() or not logs or not all(log.is_file() for log in logs):
        print(f"gpu_module: no GPU module in {kernels} (build the target kav_kernels_gpu first)", file=sys.stderr)
        return 1
    problems = []
    bounds = entries(ptx.read_text())
    if set(bounds) != set(LAUNCHES):
        missing, extra = sorted(set(LAUNCHES) - set(bounds)), sorted(set(bounds) - set(LAUNCHES))
        problems.append(f"{ptx.name}: kernels missing {missing}, not expected {extra}")

    for log in logs:
        arch = log.name.split(".")[1]
        functions = figures(log.read_text())
        print(f"== {module.name}, {arch}")
        print(f"{'kernel':<26} {'regs':>4} {'stack':>6} {'spill st':>8} {'spill ld':>8} {'smem':>6} "
              f"{'block':>5} {'regs/block':>10}")
        for name, f in sorted(functions.items(), key=lambda item: (not item[1]["entry"], item[0])):
            if not f["entry"]:
                print(f"  called by a kernel: {name}: stack {f['stack']}, spill stores {f['spill_stores']}, "
                      f"spill loads {f['spill_loads']}")
                continue
            if None in (f["registers"], f["stack"]):
                problems.append(f"{log.name}: no register or stack figures for {name}")
                continue
            threads, dynamic = LAUNCHES.get(name, (1, 0))
            used = block_registers(f["registers"], threads)
            print(f"{name:<26} {f['registers']:>4} {f['stack']:>6} {f['spill_stores']:>8} {f['spill_loads']:>8} "
                  f"{f['smem']:>6} {threads:>5} {used:>10}")
            bound = bounds.get(name)
            if bound is not None and bound < threads:
                problems.append(f"{arch} {name}: launch bound of {bound} threads, launched with {threads}")
            if used > REGISTER_FILE:
                problems.append(f"{arch} {name}: {f['registers']} registers a thread make {used} for a block of "
                                f"{threads}, more than the {REGISTER_FILE} a multiprocessor has")
            if f["smem"] + dynamic > SHARED_PER_BLOCK:
                problems.append(f"{arch} {name}: {f['smem']} + {dynamic} bytes of shared memory, more than "
                                f"{SHARED_PER_BLOCK} a block may have")
        absent = sorted(set(LAUNCHES) - {n for n, f in functions.items() if f["entry"]})
        if absent:
            problems.append(f"{arch}: ptxas assembled no {absent}")
    for p in problems:
        print(f"gpu_module: {p}", file=sys.stderr)
    if problems:
        return 1
    print(f"gpu_module: {module.name} holds the {len(LAUNCHES)} kernels, each within its launch limits on "
          f"{', '.join(log.name.split('.')[1] for log in logs)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
