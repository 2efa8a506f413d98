#!/usr/bin/env bash
# Runs the fuzz targets for a while each, several at once, and prints what each did.
#   fuzz/run.sh [-t seconds] [-j parallel jobs] [target ...]
# New inputs go to build-fuzz/work/<target>, crashes to build-fuzz/artifacts/<target>;
# the committed seeds in fuzz/corpus/<corpus> are read, never written.
set -euo pipefail
cd "$(dirname "$0")/.."
TIME=60 JOBS=4 PYTHON=${PYTHON:-python3}
while getopts "t:j:" opt; do
  case $opt in t) TIME=$OPTARG ;; j) JOBS=$OPTARG ;; *) exit 2 ;; esac
done
shift $((OPTIND - 1))
ALL="container blob_archive face_data mp4_reader manifest patch_meta"
TARGETS=${*:-$ALL}
OUT=build-fuzz

cmake -S fuzz -B $OUT -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= >/dev/null
cmake --build $OUT >/dev/null

corpus_of() { case $1 in manifest) echo container ;; *) echo "$1" ;; esac; }

run_one() {
  local t=$1 corpus; corpus=$(corpus_of "$t")
  mkdir -p $OUT/work/$t $OUT/artifacts/$t $OUT/logs
  local opts=(-max_total_time="$TIME" -timeout=25 -rss_limit_mb=2560 -malloc_limit_mb=2048
              -print_final_stats=1 -artifact_prefix=$OUT/artifacts/$t/ $OUT/work/$t fuzz/corpus/$corpus)
  local env=()
  if [ "$t" = face_data ]; then
    env=(ASAN_OPTIONS=suppressions=fuzz/hdf5.supp LSAN_OPTIONS=suppressions=fuzz/hdf5-leaks.supp)
  fi
  if [ -x $OUT/fuzz_$t ]; then
    env "${env[@]}" $OUT/fuzz_$t "${opts[@]}" >$OUT/logs/$t.log 2>&1
  else
    # The extension modules are plain builds: Python-level faults are what this finds.
    env "${env[@]}" "$PYTHON" fuzz/fuzz_$t.py "${opts[@]}" >$OUT/logs/$t.log 2>&1
  fi
}

status=0
pids=() names=()
for t in $TARGETS; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 1; done
  run_one "$t" & pids+=($!) names+=("$t")
done
for i in "${!pids[@]}"; do
  t=${names[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; status=1; fi
  log=$OUT/logs/$t.log
  runs=$(grep -o 'number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  rate=$(grep -o 'average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  printf '%-13s %-6s %8ss %10s runs %7s exec/s  (log %s)\n' "$t" "$result" "$TIME" \
    "${runs:-?}" "${rate:-?}" "$log"
done
exit $status
