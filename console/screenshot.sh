#!/usr/bin/env bash
# Takes the README's picture of Quview: starts the real quarnet on 127.0.0.1, a few simulated
# devices and two clients (one linked with a device), connects quview and saves its window as
# help/quview.png once the first refresh cycle is shown.
# Usage: console/screenshot.sh [BUILD_DIR] [OUTPUT.png]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-console}"
out="${2:-$root/help/quview.png}"
quarnet="$build/server/quarnet"
devsim="$build/tools/quarnet-devsim"
quview="$build/console/quview"
for p in "$quarnet" "$devsim" "$quview"; do
  [ -x "$p" ] || { echo "missing $p: build the targets quarnet, quarnet-devsim and quview first" >&2; exit 1; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for f in "$work"/*.pid; do [ -f "$f" ] && pids+=("$(cat "$f")"); done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${KEEP_WORK:-}" ] && echo "work folder kept: $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/etc" "$work/run" "$work/config"

# Ports picked at random from the dynamic range; when one is taken the server says so
# (EXCEPTION on its standard error) and the next try picks others.
free_ports() { echo $((20000 + RANDOM % 20000)) $((40000 + RANDOM % 20000)); }
started=""
for attempt in 1 2 3 4 5; do
  read -r udp tcp < <(free_ports)
  cat > "$work/etc/GprsService.toml" <<TOML
UdpIpAddress = "127.0.0.1"
ClientIpAddress = "127.0.0.1"
UdpPort = "$udp"
TcpClientPort = "$tcp"
TOML
  QUARNET_SYSCONFDIR="$work/etc" LC_ALL=C.UTF-8 "$quarnet" 2> "$work/server.err" &
  server=$!
  for _ in $(seq 50); do grep -q "Сервер запущен" "$work/server.err" 2>/dev/null && break; sleep 0.1; done
  if grep -q "Сервер запущен" "$work/server.err" && ! grep -q "EXCEPTION" "$work/server.err"; then
    pids+=("$server"); started=1; break
  fi
  kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true
done
[ -n "$started" ] || { cat "$work/server.err" >&2; exit 1; }

sim() { "$devsim" --server "127.0.0.1:$udp" --quiet --duration-s 60 "$@" & pids+=($!); }
sim --count 3 --model PT41 --id-prefix "ЛТВ41-" --model-numbers 1,0 --version 2.3 --options 7
sim --count 2 --model RK21 --id-prefix "RK-" --options 17 --version 1.5
sim --count 2 --model PT45,LV34 --id-prefix "Узел-" --options 48 --period-ms 500 --payload-bytes 400
for _ in $(seq 50); do [ "$(grep -c "Подключен прибор" "$work/server.err")" -ge 7 ] && break; sleep 0.1; done

# A data client that identifies itself and links with a device (both requests in one write:
# the server parses whole messages out of each read), and one that never identifies. Each
# feeder keeps its connection open for a minute and is stopped by its recorded pid.
feed() {
  local name="$1" bytes="$2"
  ( echo "$BASHPID" > "$work/$name.pid"; printf "$bytes"; exec sleep 60 ) |
    socat -u - "TCP:127.0.0.1:$tcp" > /dev/null &
  pids+=($!)
}
feed zeltar '\x10ZELTAR\x02\x01\x00\x07\x03RK-1\0\0\0\0\0\0\0\0\0\0\0\0'
feed silent ''
sleep 1

run=("$quview" --connect "127.0.0.1:$tcp" --screenshot "$out")
if command -v xvfb-run > /dev/null; then run=(xvfb-run -a -s "-screen 0 1024x768x24" "${run[@]}"); else export QT_QPA_PLATFORM=offscreen; fi
XDG_CONFIG_HOME="$work/config" "${run[@]}" &
viewer=$!
# A device that turns up while the console watches gives the log pane its event lines.
sleep 1.5
sim --count 1 --model PT47 --id-prefix "Новый-" --options 3
wait "$viewer"
echo "saved $out"
