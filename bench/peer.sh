#!/usr/bin/env bash
# tessel-mcp and the TypeScript SDK peer (../shared/perf-peer) side by side, in one run,
# against one fake engine: medians, ratios, the limits and peak RSS per 5 MB result, for
# results shaped as a page, as search hits, as a subgraph and as graph hits with guidance
# in every item.
#
#   bench/peer.sh
#
# Builds the release benchmarks in build/bench, copies the peer to build/perf-peer and runs
# npm ci there (the shared copy may be read-only), writes the full and compact manifests
# and runs peer_bench. PERF_PEER names another copy of the peer.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
src="${PERF_PEER:-}"
for c in "$here/../shared/perf-peer" "$here/../../shared/perf-peer"; do
  [ -n "$src" ] || { [ -f "$c/server.mjs" ] && src="$c"; } || true
done
[ -n "$src" ] || { echo "perf-peer not found: set PERF_PEER" >&2; exit 1; }
cmake -S "$here" -B "$here/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSEL_TESTS=OFF \
  -DTESSEL_BENCH=ON >&2
cmake --build "$here/build/bench" --target tessel-mcp peer_bench -j 4 >&2
if [ ! -d "$here/build/perf-peer/node_modules" ]; then
  rm -rf "$here/build/perf-peer"
  cp -r "$src" "$here/build/perf-peer"
  chmod -R u+w "$here/build/perf-peer"
  (cd "$here/build/perf-peer" && npm ci --no-audit --no-fund >&2)
fi
bin="$here/build/bench/tessel-mcp"
"$bin" --manifest --profile full > "$here/build/manifest-full.json"
"$bin" --manifest --profile compact > "$here/build/manifest-compact.json"
"$here/build/bench/bench/peer_bench" "$bin" "$here/build/perf-peer/server.mjs" \
  "$here/build/manifest-full.json" "$here/build/manifest-compact.json"
