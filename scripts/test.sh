#!/usr/bin/env bash
# Builds Pelmo and runs every test: the GoogleTest suites in a warnings-as-
# errors build, again under AddressSanitizer + UndefinedBehaviorSanitizer and
# under ThreadSanitizer, then a short bounded run of every libFuzzer target.
# The suites run with the test servers up (a throwaway Dovecot POP3 server,
# scripts/with-test-servers.sh), which the scripts install and start; here
# a test whose peer (Dovecot, curl, fetchmail, python3) is missing fails
# instead of skipping (PELMO_REQUIRE_PEERS=1), so the run cannot pass
# without them.
# FUZZ_SECONDS sets the time per fuzz target (default 20). An input that
# makes a fuzz target fail is kept in build/fuzz/artifacts/ and its path
# printed, to be replayed with build/fuzz/bin/fuzz_<name> FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh test
export PELMO_REQUIRE_PEERS=1

jobs=2
build() {  # build DIR [cmake options...]
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== build (warnings are errors) and test"
build build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMO_WERROR=ON -DPELMO_BUILD_BENCH=ON
scripts/with-test-servers.sh ctest --test-dir build/test --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build/asan -DCMAKE_BUILD_TYPE=Debug -DPELMO_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  scripts/with-test-servers.sh ctest --test-dir build/asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer"
build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMO_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1 scripts/with-test-servers.sh ctest --test-dir build/tsan --output-on-failure -j "$jobs"

echo "== fuzz targets, ${FUZZ_SECONDS:-20} s each"
build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DPELMO_BUILD_FUZZ=ON \
  -DPELMO_BUILD_TESTS=ON
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The inputs libFuzzer writes (crash-, leak-, timeout-, oom-, slow-unit-...)
# outlive the run, in the build tree.
artifacts=$root/build/fuzz/artifacts
mkdir -p "$artifacts"
kept_inputs() {  # kept_inputs NAME FUZZER MARKER: prints the inputs written since MARKER
  local input found=1
  while IFS= read -r input; do
    echo "input kept: $input"
    echo "  replay:   $2 $input"
    found=0
  done < <(find "$artifacts" -maxdepth 1 -type f -name "$1-*" -newer "$3" | sort)
  return $found
}
for fuzzer in build/fuzz/bin/fuzz_*; do
  name=${fuzzer##*/fuzz_}
  mkdir -p "$work/$name"
  seeds=tests/fuzz/corpus/$name
  [ -d "$seeds" ] || seeds=
  echo "-- $name"
  : >"$work/$name.start"
  if ! TMPDIR="$work" "$fuzzer" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name-" "$work/$name" $seeds >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log"
    kept_inputs "$name" "$root/$fuzzer" "$work/$name.start" >&2 ||
      echo "no input was written; see the log above" >&2
    echo "fuzz target $name failed" >&2
    exit 1
  fi
  kept_inputs "$name" "$root/$fuzzer" "$work/$name.start" || true
  grep -E '^stat::number_of_executed_units' "$work/$name.log" || true
done

echo "== all tests passed"
