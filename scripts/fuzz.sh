#!/usr/bin/env bash
# Runs the fuzz target NAME for SECONDS in JOBS processes over one shared corpus
# (build-fuzz/corpus/NAME, a copy of fuzz/corpus/NAME that keeps what earlier runs found), each
# process pinned to a processor of its own, then says how many inputs they ran and how fast.
#
#   scripts/fuzz.sh NAME SECONDS JOBS [libFuzzer flags...]
#
# Pinned, because a fuzzed machine's threads hand work to each other all the time, and they do it
# by yielding: on one processor that is a plain switch, across two it is a wake-up through the
# kernel, which on a virtual machine costs more than the work. The processes pick up each other's
# finds (-reload). Crashes (crash-*, timeout-*, leak-*) and each process's log (fuzz-N.log) go to
# build-fuzz/findings/NAME. A NICE above 0 in the environment runs the fuzzers on spare time only.
#
# ASan keeps 16 MB of freed memory poisoned instead of 256 MB, and no stack of each allocation
# instead of 30 frames: a receiver's life allocates and frees at every transfer. The smaller
# quarantine cut an execution's time by a sixth, the stacks left out another 8 %. A use after free
# within an execution is still caught; reproduce a finding with the binary alone for the stacks of
# the allocation and the free. ASAN_OPTIONS in the environment replaces these.
set -euo pipefail
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:malloc_context_size=0}
if [ $# -lt 3 ]; then
  echo "usage: $0 NAME SECONDS JOBS [libFuzzer flags...]" >&2
  exit 2
fi
name=$1 seconds=$2 jobs=$3
shift 3
cd "$(dirname "$0")/../build-fuzz"
binary=$PWD/fuzz/fuzz_$name
corpus=$PWD/corpus/$name
mkdir -p "$corpus" "findings/$name"
cp -n ../fuzz/corpus/"$name"/* "$corpus"/
cd "findings/$name"
cpus=$(nproc)
pids=()
for ((job = 0; job < jobs; ++job)); do
  nice -n "${NICE:-0}" taskset -c $((job % cpus)) "$binary" "$corpus" -max_total_time="$seconds" \
      -timeout=120 -reload=1 -print_final_stats=1 "$@" > "fuzz-$job.log" 2>&1 &
  pids+=($!)
done
trap 'kill -INT "${pids[@]}" 2> /dev/null || true' INT TERM
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=$?; done

total=0 elapsed=0
for ((job = 0; job < jobs; ++job)); do
  log=fuzz-$job.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  seconds_run=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  echo "job $job: ${runs:-?} inputs, ${seconds_run:-?} per second ($PWD/$log)"
  total=$((total + ${runs:-0}))
  if grep -q "^==[0-9]*==ERROR\|^SUMMARY: \|deadly signal\|ALARM: working on the last Unit" "$log"; then
    echo "job $job found something: see $log and the crash-*, timeout-*, leak-* files here" >&2
    status=1
  fi
done
echo "$name: $total inputs in all, $jobs jobs of $seconds s"
exit "$status"
