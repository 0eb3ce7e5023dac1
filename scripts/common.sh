# Sourced by the scripts from the repository's root: the CUDA toolkit's nvcc, and configure and build
# steps that stay quiet unless something goes wrong.
# Environment: KAV_JOBS (parallel jobs, default: all cores), KAV_WERROR=1 (warnings are errors),
# KAV_GPU_ARCHS (the GPU module's architectures, e.g. "80;90;100").

# nvcc, found without the user editing PATH, in the order CMake searches for the toolkit
# (CUDAToolkit_ROOT, CUDA_PATH, nvcc on PATH, /usr/local/cuda); empty when there is none.
KAV_NVCC=""
for candidate in "${CUDAToolkit_ROOT:+$CUDAToolkit_ROOT/bin/nvcc}" "${CUDA_PATH:+$CUDA_PATH/bin/nvcc}" \
  "$(command -v nvcc || true)" /usr/local/cuda/bin/nvcc; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then
    KAV_NVCC=$candidate
    break
  fi
done

kav_jobs=${KAV_JOBS:-$(nproc)}
kav_cmake_args=(-G Ninja)
[ "${KAV_WERROR:-0}" = 1 ] && kav_cmake_args+=(-DKAV_WERROR=ON)
[ -n "${KAV_GPU_ARCHS:-}" ] && kav_cmake_args+=("-DKAV_GPU_ARCHS=$KAV_GPU_ARCHS")

kav_configure() {  # folder, extra cmake arguments...
  local dir=$1; shift
  cmake -S "$PWD" -B "$dir" "${kav_cmake_args[@]}" "$@" >/dev/null
}

kav_build() {  # folder, extra build arguments...: on a terminal Ninja's one updating line, else a log
  local dir=$1; shift
  if [ -t 1 ]; then
    cmake --build "$dir" -j "$kav_jobs" "$@"
  else
    local log="$dir/build.log"
    cmake --build "$dir" -j "$kav_jobs" "$@" >"$log" 2>&1 || { cat "$log"; echo "build failed: $dir (log: $log)" >&2; return 1; }
    # Compiler diagnostics are the lines that are not Ninja's own.
    grep -v -E '^\[[0-9]+/[0-9]+\] |^ninja: no work to do' "$log" || true
  fi
}
