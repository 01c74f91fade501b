#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test; beside that, checks the lock annotations with clang
# (scripts/check-thread-safety.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs="$(nproc)"

# The lock check runs at the lowest priority: it gets little of the cores
# while the main build uses them, and takes those the tests leave idle while
# they wait on sockets, so it adds little time. Job control gives it a
# process group of its own, so that it can be stopped whole; a session of its
# own would not do, as the scheduler shares the cores out evenly between
# sessions, whatever their priority.
mkdir -p build
set -m
nice -n 19 bash scripts/check-thread-safety.sh "$jobs" </dev/null >build/clang-tsa.log 2>&1 &
tsa=$!
set +m
trap 'kill -- -"$tsa" 2>/dev/null || true' EXIT

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DVN_SANITIZE=ON >/dev/null
cmake --build build/test -j"$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
(cd build/test && ctest --output-on-failure -j"$jobs" --timeout 300) || status=$?

if wait "$tsa"; then
  echo "clang thread-safety check passed"
else
  grep -E "error|warning" build/clang-tsa.log || tail -n 40 build/clang-tsa.log
  echo "clang thread-safety check failed (build/clang-tsa.log)"
  status=1
fi
trap - EXIT
exit "$status"
