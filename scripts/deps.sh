#!/usr/bin/env bash
# Installs, on Debian, whatever the build and the tests need and is missing.
set -euo pipefail
need=()
for pkg in cmake g++ clang make libexpat1-dev libc-ares-dev libgtest-dev libgmock-dev libbenchmark-dev curl ffmpeg rtmpdump strace ezstream icecast2 python3; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${need[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
fi
