#!/usr/bin/env bash
# Builds tessel-mcp (after setting up the machine) and runs it on stdio; arguments
# are passed to tessel-mcp. The first run shows the set-up, the configure step and
# the build; a later run shows the build's output only when it rebuilt something
# or failed, so a run with nothing to build prints nothing before tessel-mcp.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="$here/build/release"
"$here/scripts/setup.sh" >&2  # quiet when nothing is missing
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_TESTS=OFF >&2
fi
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! cmake --build "$build" --target tessel-mcp >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
grep -q '^ninja: no work to do\.$' "$log" || cat "$log" >&2
rm -f "$log"
trap - EXIT
exec "$build/tessel-mcp" "$@"
