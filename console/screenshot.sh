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
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${KEEP_WORK:-}" ] && echo "work folder kept: $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/etc" "$work/run" "$work/config"

# Two ports that were free a moment ago; another program may take one first on a busy
# machine, so the server gets a few tries.
free_ports() {
  python3 - <<'PY'
import socket
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
t = socket.socket(); t.bind(("127.0.0.1", 0))
print(u.getsockname()[1], t.getsockname()[1])
PY
}
started=""
for attempt in 1 2 3; do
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
  cat "$work/server.err" >&2
  kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true
done
[ -n "$started" ] || { cat "$work/server.err" >&2; exit 1; }

sim() { "$devsim" --server "127.0.0.1:$udp" --quiet --duration-s 60 "$@" & pids+=($!); }
sim --count 3 --model PT41 --id-prefix "ЛТВ41-" --model-numbers 1,0 --version 2.3 --options 7
sim --count 2 --model RK21 --id-prefix "RK-" --options 17 --version 1.5
sim --count 2 --model PT45,LV34 --id-prefix "Узел-" --options 48 --period-ms 500 --payload-bytes 400
for _ in $(seq 50); do [ "$(grep -c "Подключен прибор" "$work/server.err")" -ge 7 ] && break; sleep 0.1; done

# A data client that identifies itself and links with a device, and one that never identifies.
# Each request goes out in one write: the server reads whole messages from one read.
( printf '\x10ZELTAR\x02\x01\x00\x07'; sleep 0.5; printf '\x03RK-1\0\0\0\0\0\0\0\0\0\0\0\0'; sleep 60 ) |
  socat -u - "TCP:127.0.0.1:$tcp" > /dev/null & pids+=($!)
( sleep 60 ) | socat -u - "TCP:127.0.0.1:$tcp" > /dev/null & pids+=($!)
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
