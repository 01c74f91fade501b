#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test; beside that, checks the lock annotations with clang
# (scripts/check-thread-safety.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs="$(nproc)"

# The lock check runs at the lowest priority, in its own process group: it
# gets little of the cores while the main build uses them, and takes those
# the tests leave idle while they wait on sockets, so it adds little time.
mkdir -p build
setsid -w nice -n 19 bash scripts/check-thread-safety.sh "$jobs" >build/clang-tsa.log 2>&1 &
tsa=$!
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
