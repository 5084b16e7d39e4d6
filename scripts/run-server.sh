#!/usr/bin/env bash
# Installs what is needed, builds quarnet and runs it in the foreground with its default settings.
# The settings store lives inside the checkout (var/etc), so no root is needed; the log lines are
# printed on standard error. Stop it with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target quarnet
mkdir -p var/etc var/log
export QUARNET_SYSCONFDIR="$PWD/var/etc"
cd var/log
exec ../../build/server/quarnet "$@"
