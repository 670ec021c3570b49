#!/usr/bin/env bash
# How much of the driver the tests reach: builds the tree with clang's source-based coverage in
# build-cov, runs the tests whose names match TESTS (a ctest regular expression; all by default),
# and prints llvm-cov's report of lines, regions and branches of driver/source/bda_capture.
#
#   scripts/coverage.sh                       # every test
#   scripts/coverage.sh '^fuzz_corpus_'       # what the fuzzers' corpora reach
#   HTML=1 scripts/coverage.sh                # also build-cov/coverage/index.html
set -euo pipefail
cd "$(dirname "$0")/.."
tests="${1:-.}"
jobs="${JOBS:-$(nproc)}"
scripts/install-deps.sh fuzz
llvm_version=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p')
profdata=$(command -v "llvm-profdata-$llvm_version" || command -v llvm-profdata)
cov=$(command -v "llvm-cov-$llvm_version" || command -v llvm-cov)

CC=clang CXX=clang++ cmake -S . -B build-cov -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVESK_COVERAGE=ON \
    -DVESK_BUILD_BENCH=OFF ${CMAKE_FLAGS:-} > /dev/null
ninja -C build-cov -j"$jobs"

rm -rf build-cov/profiles && mkdir -p build-cov/profiles
# One raw profile per process (%p) and binary (%m): tests run in parallel.
(cd build-cov && LLVM_PROFILE_FILE="$PWD/profiles/%p-%m.profraw" \
    ctest -j"$jobs" -R "$tests" --output-on-failure > profiles/ctest.log) ||
    { tail -30 build-cov/profiles/ctest.log; exit 1; }
grep -E "tests passed|tests failed" build-cov/profiles/ctest.log
"$profdata" merge -sparse build-cov/profiles/*.profraw -o build-cov/profiles/merged.profdata

objects=()
# Every test binary of the tree that ran is an object of the report (not the scripts' interpreters).
for binary in $(cd build-cov && ctest -N -V -R "$tests" | sed -n 's/.*Test command: \([^ ]*\).*/\1/p' | sort -u); do
  case "$binary" in "$PWD"/build-cov/*) objects+=(-object "$binary") ;; esac
done
# Only the driver's own files: everything else the binaries hold is left out by name (a path given
# as a filter would have to match the spelling the compiler recorded, which a compiler launcher such
# as ccache makes relative).
others='(^|/)(platform|host|sim|wire|formats|fuzz|tests|bench|tools|usr)/'
"$cov" report "${objects[@]:1}" -instr-profile build-cov/profiles/merged.profdata \
    -show-branch-summary -ignore-filename-regex="$others"
if [ -n "${HTML:-}" ]; then
  "$cov" show "${objects[@]:1}" -instr-profile build-cov/profiles/merged.profdata \
      -show-branches=count -format=html -output-dir build-cov/coverage -ignore-filename-regex="$others"
  echo "build-cov/coverage/index.html"
fi
