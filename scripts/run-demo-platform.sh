#!/usr/bin/env bash
# Starts the local demo platform (already built into build/bin) with the demo
# scenario. Its state (generated media, bindings) lives in build/demo-state.
#
#   scripts/run-demo-platform.sh [--scenario demo|week|<file.json>] [platform arguments]
#
# A scenario name means tools/demoplatform/scenarios/<name>.json: "demo" (the
# default) or "week" (another mix each weekday, to watch the days ahead
# arrive); TONVALE_DEMO_SCENARIO chooses it too. Other arguments go to the
# platform, e.g. --http-port 9080 or --no-speech.
# TONVALE_DEMO_AUTO_BIND=0 leaves new players unbound, to try the register page.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TONVALE_BUILD_DIR:-$root/build}"
program="$build/bin/tonvale-demo-platform"

if [ ! -x "$program" ]; then
  echo "run-demo-platform: $program is missing; build the target tonvale-demo-platform first" >&2
  exit 1
fi

scenario=${TONVALE_DEMO_SCENARIO:-demo}
rest=()
while [ $# -gt 0 ]; do
  case "$1" in
    --scenario)
      [ $# -ge 2 ] || { echo "run-demo-platform: --scenario needs a name or a file" >&2; exit 2; }
      scenario=$2
      shift 2 ;;
    --scenario=*)
      scenario=${1#--scenario=}
      shift ;;
    *)
      rest+=("$1")
      shift ;;
  esac
done
case "$scenario" in
  */* | *.json) ;;
  *) scenario="$root/tools/demoplatform/scenarios/$scenario.json" ;;
esac
if [ ! -f "$scenario" ]; then
  echo "run-demo-platform: no scenario $scenario (the shipped ones: $(cd "$root/tools/demoplatform/scenarios" && ls -- *.json | sed 's/\.json$//' | tr '\n' ' '))" >&2
  exit 2
fi

args=(--scenario "$scenario" --state "$build/demo-state")
if [ "${TONVALE_DEMO_AUTO_BIND:-1}" != "0" ]; then
  args+=(--auto-bind)
fi

exec "$program" "${args[@]}" ${rest[@]+"${rest[@]}"}
