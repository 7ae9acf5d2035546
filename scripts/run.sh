#!/usr/bin/env bash
# Builds tessel-mcp (after setting up the machine) and runs it on stdio.
# Arguments are passed to tessel-mcp.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh" >&2
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_TESTS=OFF >&2
cmake --build "$here/build/release" --target tessel-mcp >&2
exec "$here/build/release/tessel-mcp" "$@"
