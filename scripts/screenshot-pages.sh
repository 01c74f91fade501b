#!/usr/bin/env bash
# Starts vn_dore2 on a free loopback port with one legacy encoder feeding it,
# then takes screenshots of the public and admin pages with headless
# Chromium, to check by eye that they render readably.
# Usage: scripts/screenshot-pages.sh [output folder]   (default /tmp/vn_dore2_screens)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-/tmp/vn_dore2_screens}"
mkdir -p "$out"

bash scripts/deps.sh
if ! command -v chromium >/dev/null 2>&1; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq chromium
fi
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVN_BUILD_TESTS=OFF -DVN_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --target vn_dore2 -j"$(nproc)" >/dev/null

work="$(mktemp -d)"
server_pid=""
source_pid=""
listener_pid=""
cleanup() {
  [ -n "$source_pid" ] && kill "$source_pid" 2>/dev/null || true
  [ -n "$listener_pid" ] && kill "$listener_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(( 20000 + RANDOM % 20000 ))
cat > "$work/vn_dore2.conf" <<CONF
portbase=$port
password=srcpass
adminpassword=adminpass
publicserver=never
logfile=$work/vn_dore2.log
screenlog=0
w3clog=$work/w3c.log
banfile=$work/vn.ban
ripfile=$work/vn.rip
CONF
build/release/vn_dore2 "$work/vn_dore2.conf" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

# A legacy encoder: password line, a few headers, then filler audio.
(
  exec 3<>"/dev/tcp/127.0.0.1/$((port + 1))"
  printf 'srcpass\r\n' >&3
  sleep 0.3
  printf 'icy-name:Screenshot Radio\r\nicy-genre:Test\r\nicy-url:http://example.org/\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n' >&3
  for _ in $(seq 200); do head -c 16000 /dev/zero >&3 || break; sleep 0.1; done
) &
source_pid=$!
sleep 1
curl -s -o /dev/null "http://127.0.0.1:$port/admin.cgi?pass=srcpass&mode=updinfo&song=Artist%20-%20Screenshot%20Song" || true
# One listener, so the pages have counts and a row to show.
(
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /stream/1/ HTTP/1.0\r\nUser-Agent: Screenshot Player\r\n\r\n' >&3
  timeout 30 cat <&3 >/dev/null
) &
listener_pid=$!
sleep 0.5

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$work/chromium" --window-size=1100,900)
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
shot() {
  chromium "${flags[@]}" --screenshot="$out/$1.png" "$2" >/dev/null 2>&1 || echo "screenshot of $2 failed"
}
shot index   "http://127.0.0.1:$port/index.html?sid=1"
shot played  "http://127.0.0.1:$port/played?sid=1"
shot summary "http://127.0.0.1:$port/index.html"
# The admin pages log in with HTTP Basic, as a browser would.
admin="http://admin:adminpass@127.0.0.1:$port/admin.cgi"
curl -s -o /dev/null -u admin:adminpass "$admin?sid=1&mode=bandst&bandst=127.0.0.99&banmsk=255" || true
shot adminsummary "$admin"
shot adminstatus  "$admin?sid=1"
shot adminban     "$admin?sid=1&mode=viewban"
echo "screenshots in $out"
