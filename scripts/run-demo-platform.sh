#!/usr/bin/env bash
# Starts the local demo platform (already built into build/bin) with the demo
# scenario. Its state (generated media, bindings) lives in build/demo-state.
# Extra arguments go to the platform, e.g. --http-port 9080 or --no-speech.
# TONVALE_DEMO_AUTO_BIND=0 leaves new players unbound, to try the register page.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TONVALE_BUILD_DIR:-$root/build}"
program="$build/bin/tonvale-demo-platform"

if [ ! -x "$program" ]; then
  echo "run-demo-platform: $program is missing; build the target tonvale-demo-platform first" >&2
  exit 1
fi

args=(--scenario "$root/tools/demoplatform/scenarios/demo.json" --state "$build/demo-state")
if [ "${TONVALE_DEMO_AUTO_BIND:-1}" != "0" ]; then
  args+=(--auto-bind)
fi

exec "$program" "${args[@]}" "$@"
