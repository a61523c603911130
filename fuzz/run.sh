#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one for a while, starting from its seed corpus.
#
#   fuzz/run.sh [seconds-per-target] [target ...]      (default 30 s, every target)
#
# Seeds: fuzz/corpus/<target>, plus fuzz/deep/<target> (deeply nested documents, each run once).
# New inputs go to <build>/corpus/<target> (kept between runs, never into the seeds); a crashing
# input is saved as <build>/artifacts/<target>/crash-* and makes the script fail after the others
# have run. Environment: QEL_FUZZ_BUILD_DIR (default build/fuzz), QEL_FUZZ_JOBS (build jobs).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
build=${QEL_FUZZ_BUILD_DIR:-build/fuzz}
jobs=${QEL_FUZZ_JOBS:-$(nproc)}

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" >/dev/null
cmake --build "$build" -j"$jobs"

if (($#)); then
  targets=("$@")
else
  mapfile -t targets < "$build/fuzz_targets.txt"
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
summary=()
for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  log="$build/logs/$target.log"
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  echo "== $target: ${seconds}s"
  rc=0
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
  executions=$(awk '/stat::number_of_executed_units:/ {print $2}' "$log" | tail -n 1)
  corpus=$(find "$work" -type f | wc -l)
  if ((rc != 0)); then
    status=1
    tail -n 60 "$log"
    summary+=("$(printf '%-24s FAILED (exit %d) after %s executions; see %s' "$target" "$rc" "${executions:-?}" "$log")")
  else
    summary+=("$(printf '%-24s %12s executions in %ss, %s new inputs kept' "$target" "${executions:-?}" "$seconds" "$corpus")")
  fi
done

echo
echo "fuzzing summary"
printf '%s\n' "${summary[@]}"
exit $status
