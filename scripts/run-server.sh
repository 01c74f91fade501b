#!/usr/bin/env bash
# Builds vn_dore2 and starts it on the example configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVN_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target vn_dore2 -j"$(nproc)"
cd examples
exec ../build/release/vn_dore2 vn_dore2.conf
