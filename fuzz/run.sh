#!/usr/bin/env bash
# Builds the fuzz targets with clang (the sanitizer build, see QEL_FUZZ) and runs each one for a while,
# starting from its seed corpus.
#
#   fuzz/run.sh [seconds-per-target] [target ...]      (default 30 s, every target)
#
# Seeds: fuzz/corpus/<target>, plus fuzz/deep/<target> (deeply nested documents, each run once).
# New inputs go to <build>/corpus/<target> (kept between runs, never into the seeds); a crashing
# input is saved as <build>/artifacts/<target>/crash-* and makes the script fail after the others
# have run. Environment: QEL_FUZZ_BUILD_DIR (default build/fuzz), QEL_FUZZ_JOBS (build jobs),
# QEL_FUZZ_PARALLEL (targets run at once, default one per core).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
build=${QEL_FUZZ_BUILD_DIR:-build/fuzz}
jobs=${QEL_FUZZ_JOBS:-$(nproc)}

# A build directory that scripts/test.sh configured already keeps its settings (and its tests).
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="${CXX:-clang++}" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DQEL_FUZZ=ON -DQEL_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target fuzz_targets -j"$jobs"

if (($#)); then
  targets=("$@")
else
  mapfile -t targets < "$build/fuzz_targets.txt"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# One target's run; its summary line goes to $build/logs/<target>.summary, its exit status is the outcome.
fuzz_target() {
  local target=$1
  local work="$build/corpus/$target" artifacts="$build/artifacts/$target" log="$build/logs/$target.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  local rc=0
  # The documents nested a hundred thousand levels deep are far longer than what is worth mutating:
  # each runs once, whole, before the fuzzing starts.
  if [[ -d "fuzz/deep/$target" ]]; then
    "$build/$target" -timeout=60 -rss_limit_mb=4096 -artifact_prefix="$artifacts/" "fuzz/deep/$target"/* \
      >"$log.deep" 2>&1 || { rc=$?; cat "$log.deep" >"$log"; }
  fi
  if ((rc == 0)); then
    "$build/$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=4096 \
      -max_len=65536 -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$target" >"$log" 2>&1 || rc=$?
  fi
  local executions corpus
  executions=$(awk '/stat::number_of_executed_units:/ {print $2}' "$log" | tail -n 1)
  corpus=$(find "$work" -type f | wc -l)
  if ((rc != 0)); then
    tail -n 60 "$log"
    printf '%-24s FAILED (exit %d) after %s executions; see %s\n' "$target" "$rc" "${executions:-?}" "$log" \
      >"$build/logs/$target.summary"
  else
    printf '%-24s %12s executions in %ss, %s new inputs kept\n' "$target" "${executions:-?}" "$seconds" "$corpus" \
      >"$build/logs/$target.summary"
  fi
  return $rc
}

# Each target uses one core; as many run at once as there are cores (QEL_FUZZ_PARALLEL).
parallel=${QEL_FUZZ_PARALLEL:-$(nproc)}
status=0
running=0
for target in "${targets[@]}"; do
  echo "== $target: ${seconds}s"
  fuzz_target "$target" &
  if ((++running >= parallel)); then
    wait -n || status=1
    ((running--))
  fi
done
while ((running > 0)); do
  wait -n || status=1
  ((running--))
done

echo
echo "fuzzing summary"
for target in "${targets[@]}"; do cat "$build/logs/$target.summary"; done
exit $status
