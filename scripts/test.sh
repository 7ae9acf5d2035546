#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: the format check, the unit
# tests (plain, under ASan+UBSan, and under ThreadSanitizer in a clang build that
# also proves the lock annotations), a short fuzz run and the end-to-end tests.
# Every stage runs even when an earlier one failed; the script fails at the end
# if any did, and names them.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
jobs="$(nproc)"
"$here/scripts/setup.sh" --with-e2e || exit 1

format_check() {
  # A source tree without git (an unpacked archive) is searched instead.
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$here" ]; then
    git ls-files -z '*.cpp' '*.hpp'
  else
    dirs=()
    for d in src tests bench fuzz; do if [ -d "$d" ]; then dirs+=("$d"); fi; done
    find "${dirs[@]}" \( -name build -o -name node_modules \) -prune -o \
      -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0
  fi | xargs -0 -r clang-format --dry-run -Werror
}

unit_tests() {
  cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_WERROR=ON \
    -DTESSEL_BENCH=ON &&
    cmake --build build/ci -j "$jobs" &&
    ctest --test-dir build/ci --output-on-failure --no-tests=error -j "$jobs" -LE e2e
}

asan_tests() {
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSEL_WERROR=ON \
    -DTESSEL_SANITIZE=ON &&
    cmake --build build/asan -j "$jobs" &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs" -LE e2e
}

# clang with -Wthread-safety -Werror: a lock rule broken anywhere fails the build.
tsan_tests() {
  CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSEL_WERROR=ON -DTESSEL_TSAN=ON &&
    cmake --build build/tsan -j "$jobs" &&
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$here/tests/tsan.supp" \
      ctest --test-dir build/tsan --output-on-failure --no-tests=error -j "$jobs" -LE e2e
}

fuzz() {
  CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSEL_TESTS=OFF -DTESSEL_FUZZ=ON &&
    cmake --build build/fuzz -j "$jobs" || return 1
  local status=0
  for f in build/fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    corpus="$here/build/fuzz/corpus/$(basename "$f")"
    mkdir -p "$corpus"
    seeds="$here/fuzz/seeds/$(basename "$f")"
    [ -d "$seeds" ] || seeds=""
    "$f" -max_total_time="${TESSEL_FUZZ_SECONDS:-30}" "$corpus" $seeds 2>&1 | tail -n 3 || status=1
  done
  return "$status"
}

e2e_tests() {
  ctest --test-dir build/ci --output-on-failure --no-tests=error -L e2e
}

failed=()
stage() {
  local name="$1" start="$SECONDS"
  shift
  echo "== $name"
  if "$@"; then
    echo "== $name: passed in $((SECONDS - start)) s"
  else
    echo "== $name: FAILED after $((SECONDS - start)) s"
    failed+=("$name")
  fi
}

stage "format check" format_check
stage "unit tests" unit_tests
stage "unit tests under ASan+UBSan" asan_tests
stage "unit tests under TSan (clang, lock annotations checked)" tsan_tests
if [ -d fuzz ] && ls fuzz/*.cpp >/dev/null 2>&1; then stage "fuzz (short run)" fuzz; fi
if [ -f tests/e2e/package.json ]; then stage "end-to-end tests" e2e_tests; fi

echo "== all stages in $SECONDS s"
if ((${#failed[@]})); then
  printf '== FAILED: %s\n' "${failed[@]}"
  exit 1
fi
