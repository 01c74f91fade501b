#!/usr/bin/env bash
# Builds the libraries and the server with clang's thread-safety analysis
# (src/runtime/threadSafety.h): touching a GUARDED_BY field without its
# lock, or calling a REQUIRES function without holding what it names, fails
# the build. No tests, no optimisation, no debug information: only the
# analysis matters here. Usage: check-thread-safety.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${1:-$(nproc)}"
cmake -S . -B build/clang-tsa -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=None -DVN_THREAD_SAFETY=ON \
  -DVN_BUILD_TESTS=OFF -DVN_BUILD_BENCH=OFF >/dev/null
cmake --build build/clang-tsa -j"$jobs"
