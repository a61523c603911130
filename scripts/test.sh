#!/usr/bin/env bash
# Builds and runs every test: once optimised (g++), once with AddressSanitizer + UndefinedBehaviorSanitizer
# (clang), then a short smoke run of each fuzz target from that same clang build.
#
# The tests mostly wait on real processes, so each suite's tests run while the next build goes on at
# a lower priority: the tests get the processor whenever they need it, the build takes the rest.
# Environment: QEL_SKIP_SANITIZERS=1 skips the sanitizer suite, QEL_SKIP_FUZZ=1 the fuzz smoke run,
# QEL_FUZZ_SECONDS (30) sets how long each fuzz target runs.
set -euo pipefail
cd "$(dirname "$0")/.."

# Another user than root runs the cgroup tests in a cgroup delegated to it: a scope of the user's
# systemd, where one answers (the README's Development section says more).
if [[ $(id -u) != 0 && -z ${QEL_TEST_SCOPE:-} ]] && systemd-run --user --scope -p Delegate=yes --quiet true 2>/dev/null; then
  QEL_TEST_SCOPE=1 exec systemd-run --user --scope -p Delegate=yes --quiet --setenv=QEL_TEST_SCOPE=1 "$0" "$@"
fi

skip_sanitizers=${QEL_SKIP_SANITIZERS:-0}
skip_fuzz=${QEL_SKIP_FUZZ:-0}
deps=(--with-peers)
[[ $skip_fuzz == 1 && $skip_sanitizers == 1 ]] || deps+=(--with-fuzz)
scripts/install-deps.sh "${deps[@]}"

jobs=$(nproc)
# Tests mostly wait on their servers, and each end-to-end test runs in a /tmp and loopback of its own
# (tests/support/isolated.sh): twice as many tests as cores at once.
test_jobs=$((jobs * 2))
started=$SECONDS
failed=()

# Unity builds: the sources of each target compile in a few batches, so that the templates every file
# instantiates (Asio's coroutine machinery, JSON, GoogleTest) are compiled once per batch instead of
# once per file: a clean build takes a third of the processor time. A developer's build keeps one file
# per unit.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)

build_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "${unity[@]}" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

# Runs in the background; the outcome is read back by finish_tests. The long tests start first:
# tests/ctest-costs.txt holds their durations under the sanitizers, in CTest's own record of them.
start_tests() {
  local dir=$1
  mkdir -p "$dir/Testing/Temporary"
  [[ -f $dir/Testing/Temporary/CTestCostData.txt ]] || cp tests/ctest-costs.txt "$dir/Testing/Temporary/CTestCostData.txt"
  # errexit holds in the subshell too: a failing ctest must not end it before its status is written.
  (cd "$dir" && { status=0; ctest --output-on-failure --timeout 300 -j"$test_jobs" >ctest.log 2>&1 || status=$?; echo $status >ctest.status; }) &
}

finish_tests() {
  local dir=$1 pid=$2
  wait "$pid" || true
  cat "$dir/ctest.log"
  [[ $(cat "$dir/ctest.status") == 0 ]] || failed+=("tests in $dir")
  echo "== $dir: tests done at $((SECONDS - started)) s"
}

# Optimised without debug information: the same code paths as a release build, in a quarter less
# compile time. g++, since its coroutine code is what ships. Configured as the Debian package is
# (hardening flags, shared libraries, /usr), so that the package made from these very binaries is
# checked among the tests.
mapfile -t package_options < <(scripts/package.sh --cmake-options)
build_suite build/release-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  "${package_options[@]}" -DQEL_PACKAGE_TEST=ON
echo "== build/release-tests: built at $((SECONDS - started)) s"
start_tests build/release-tests
optimised_tests=$!

# One clang build serves the sanitizer suite and the fuzz targets. -O0: with the sanitizers and the
# fuzzer's instrumentation, -O1 costs 70% more compile time, more than it saves in running the tests
# and fuzzers for a smoke run. Line tables are enough for stack traces.
sanitize_build_ok=0
if [[ $skip_sanitizers != 1 || $skip_fuzz != 1 ]]; then
  fuzz=ON; [[ $skip_fuzz != 1 ]] || fuzz=OFF
  tests=ON; [[ $skip_sanitizers != 1 ]] || tests=OFF
  if nice -n 15 cmake -S . -B build/sanitize -G Ninja "${unity[@]}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
       -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only" -DQEL_SANITIZE=ON -DQEL_FUZZ=$fuzz -DQEL_TESTS=$tests \
       >/dev/null && nice -n 15 cmake --build build/sanitize -j"$jobs"; then
    sanitize_build_ok=1
  else
    failed+=("build of build/sanitize")
  fi
  echo "== build/sanitize: built at $((SECONDS - started)) s"
fi
finish_tests build/release-tests "$optimised_tests"

if [[ $skip_sanitizers != 1 && $sanitize_build_ok == 1 ]]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 start_tests build/sanitize
  sanitizer_tests=$!
fi

if [[ $skip_fuzz != 1 && $sanitize_build_ok == 1 ]]; then
  QEL_FUZZ_BUILD_DIR=build/sanitize nice -n 15 fuzz/run.sh "${QEL_FUZZ_SECONDS:-30}" || failed+=("fuzz smoke run")
  echo "== fuzz: done at $((SECONDS - started)) s"
fi

[[ -z ${sanitizer_tests:-} ]] || finish_tests build/sanitize "$sanitizer_tests"

if ((${#failed[@]})); then
  printf 'FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "all passed in $((SECONDS - started)) s"
