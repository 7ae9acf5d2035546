#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: the unit tests (plain and
# under ASan+UBSan), the format check, a short fuzz run and the end-to-end tests.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
jobs="$(nproc)"
"$here/scripts/setup.sh" --with-e2e

echo "== format check"
# A source tree without git (an unpacked archive) is searched instead.
if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$here" ]; then
  git ls-files -z '*.cpp' '*.hpp'
else
  dirs=()
  for d in src tests bench fuzz; do if [ -d "$d" ]; then dirs+=("$d"); fi; done
  find "${dirs[@]}" \( -name build -o -name node_modules \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0
fi | xargs -0 -r clang-format --dry-run -Werror

echo "== unit tests"
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_WERROR=ON -DTESSEL_BENCH=ON
cmake --build build/ci -j "$jobs"
ctest --test-dir build/ci --output-on-failure -j "$jobs" -LE e2e

echo "== unit tests under ASan+UBSan"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSEL_WERROR=ON -DTESSEL_SANITIZE=ON
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -LE e2e

if [ -d fuzz ] && ls fuzz/*.cpp >/dev/null 2>&1; then
  echo "== fuzz (short run)"
  CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSEL_TESTS=OFF -DTESSEL_FUZZ=ON
  cmake --build build/fuzz -j "$jobs"
  for f in build/fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    corpus="$here/build/fuzz/corpus/$(basename "$f")"; mkdir -p "$corpus"
    seeds="$here/fuzz/seeds/$(basename "$f")"; [ -d "$seeds" ] || seeds=""
    "$f" -max_total_time="${TESSEL_FUZZ_SECONDS:-30}" "$corpus" $seeds 2>&1 | tail -n 3
  done
fi

if [ -f tests/e2e/package.json ]; then
  echo "== end-to-end tests"
  ctest --test-dir build/ci --output-on-failure -L e2e
fi
