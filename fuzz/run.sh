#!/usr/bin/env bash
# Runs the fuzz targets for a while each, several at once, and prints what each did.
#   fuzz/run.sh [-t seconds] [-j parallel jobs] [target ...]
#   fuzz/run.sh -m [target ...]   merges the new inputs into the committed corpus,
#                                 keeping only those that add coverage
#   fuzz/run.sh -a [target ...]   every target through the whole Python API, bindings
#                                 included (fuzz_api.py): the package is built with
#                                 clang, AddressSanitizer and coverage into build-asan-clang
# New inputs go to build-fuzz/work/<target>, crashes to build-fuzz/artifacts/<target>;
# the committed corpus in fuzz/corpus/<corpus> is read, never written, except by -m.
set -euo pipefail
cd "$(dirname "$0")/.."
TIME=60 JOBS=4 PYTHON=${PYTHON:-python3} MERGE=0 ASAN=0
while getopts "t:j:ma" opt; do
  case $opt in t) TIME=$OPTARG ;; j) JOBS=$OPTARG ;; m) MERGE=1 ;; a) ASAN=1 ;; *) exit 2 ;; esac
done
shift $((OPTIND - 1))
ALL="container blob_archive face_data mp4_reader manifest patch_meta"
[ $ASAN = 1 ] && ALL="container blob_archive face_data mp4_reader patch_meta"
TARGETS=${*:-$ALL}
OUT=build-fuzz

# A build's output goes to a log, shown when it fails.
build() {
  local log=$1; shift
  mkdir -p "$(dirname "$log")"
  "$@" >"$log" 2>&1 || { tail -n 60 "$log"; echo "build failed; whole output in $log" >&2; exit 1; }
}
cmake -S fuzz -B $OUT -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= >/dev/null
build $OUT/logs/build.log cmake --build $OUT
if [ $ASAN = 1 ]; then
  # UBSan stays with `make test-asan`: clang 14's handlers differ from atheris' runtime.
  PKG=build-asan-clang/pkg
  rm -rf $PKG && mkdir -p $PKG && cp -a src/velatrix $PKG/ && find $PKG \( -name '*.so' -o -name _h5reader \) -delete
  cmake -S . -B build-asan-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DVELATRIX_OUTPUT_DIR="$PWD/$PKG" \
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,fuzzer-no-link -fno-omit-frame-pointer" \
    -DPython_EXECUTABLE="$("$PYTHON" -c 'import sys; print(sys.executable)')" \
    -Dpybind11_DIR="$("$PYTHON" -m pybind11 --cmakedir)" >/dev/null
  build $OUT/logs/build-asan-clang.log cmake --build build-asan-clang -j "$JOBS"
fi

corpus_of() { case $1 in manifest) echo container ;; *) echo "$1" ;; esac; }
# Where a target's new inputs, artifacts and log go.
name_of() { if [ $ASAN = 1 ]; then echo "api-$1"; else echo "$1"; fi; }

run_one() {
  local t=$1 corpus n; corpus=$(corpus_of "$t") n=$(name_of "$t")
  mkdir -p $OUT/work/$n $OUT/artifacts/$n $OUT/logs
  local opts=(-max_total_time="$TIME" -timeout=25 -rss_limit_mb=2560 -malloc_limit_mb=2048
              -print_final_stats=1 -artifact_prefix=$OUT/artifacts/$n/ $OUT/work/$n fuzz/corpus/$corpus)
  [ -f fuzz/$corpus.dict ] && opts=(-dict=fuzz/$corpus.dict "${opts[@]}")
  local env=()
  if [ "$t" = face_data ] && [ $ASAN = 0 ]; then
    # This target runs the system HDF5 library in-process, which crashes, hangs and
    # over-allocates on some malformed files by itself: separate processes keep the run
    # going; every artifact is kept, and replayed through the API below.
    env=(ASAN_OPTIONS=suppressions=fuzz/hdf5.supp:allocator_may_return_null=1
         LSAN_OPTIONS=suppressions=fuzz/hdf5-leaks.supp)
    opts=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 "${opts[@]}")
  fi
  if [ $ASAN = 1 ]; then
    local py; py=$("$PYTHON" -c 'import sys; print(sys.executable)')
    env VELATRIX_FUZZ_TARGET="$corpus" VELATRIX_FUZZ_PKG=$PKG PYTHONMALLOC=malloc \
      LD_PRELOAD="$("$PYTHON" -c 'import atheris; print(atheris.path())')/asan_with_fuzzer.so" \
      ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
      "$py" fuzz/fuzz_api.py "${opts[@]}" >$OUT/logs/$n.log 2>&1
  elif [ -x $OUT/fuzz_$t ]; then
    env "${env[@]}" $OUT/fuzz_$t "${opts[@]}" >$OUT/logs/$t.log 2>&1
  else
    # The extension modules are plain builds: Python-level faults are what this finds.
    env "${env[@]}" "$PYTHON" fuzz/fuzz_$t.py "${opts[@]}" >$OUT/logs/$t.log 2>&1
  fi
}

if [ $MERGE = 1 ]; then
  for t in $TARGETS; do
    corpus=$(corpus_of "$t") merged=$OUT/merged/$corpus
    [ -d $OUT/work/$t ] || continue
    rm -rf "$merged" && mkdir -p "$merged"
    if [ -x $OUT/fuzz_$t ]; then runner=($OUT/fuzz_$t); else runner=("$PYTHON" fuzz/fuzz_$t.py); fi
    [ "$t" = manifest ] && runner=($OUT/fuzz_container)  # the table's coverage decides
    env ASAN_OPTIONS=suppressions=fuzz/hdf5.supp:allocator_may_return_null=1 \
      LSAN_OPTIONS=suppressions=fuzz/hdf5-leaks.supp \
      "${runner[@]}" -merge=1 -timeout=25 "$merged" fuzz/corpus/$corpus $OUT/work/$t \
      >$OUT/logs/merge-$t.log 2>&1
    # Seeds and regression inputs stay; the coverage-adding finds join them.
    # (libFuzzer names a file by the SHA-1 of its content.)
    have=$(sha1sum fuzz/corpus/$corpus/* | cut -d' ' -f1)
    for f in "$merged"/*; do
      [ -e "$f" ] || continue
      grep -qx "$(basename "$f")" <<<"$have" || cp "$f" fuzz/corpus/$corpus/
    done
    echo "$t: $(ls fuzz/corpus/$corpus | wc -l) files in fuzz/corpus/$corpus"
  done
  exit 0
fi

status=0
pids=() names=() before=()
for t in $TARGETS; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 1; done
  n=$(name_of "$t")
  mkdir -p $OUT/artifacts/$n
  before+=("$(ls $OUT/artifacts/$n | wc -l)")
  run_one "$t" & pids+=($!) names+=("$n")
done
for i in "${!pids[@]}"; do
  n=${names[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED; fi
  log=$OUT/logs/$n.log
  runs=$(grep -ao 'number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  rate=$(grep -ao 'average_exec_per_sec: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  if [ -z "$runs" ] || [ "${rate:-0}" = 0 ]; then  # fork mode: the last status line
    runs=$(grep -ao '^#[0-9]*: cov' "$log" | tail -1 | tr -dc '0-9' || true)
    rate=$(( ${runs:-0} / TIME ))
  fi
  found=$(( $(ls $OUT/artifacts/$n | wc -l) - ${before[$i]} )) note=
  if [ "$n" = face_data ]; then
    # HDF5's own faults are expected in this in-process target (and make libFuzzer exit
    # non-zero). A find counts when its stack shows a fault of our code, or when the
    # package's reader process does not contain it: each is replayed both ways.
    contained=0
    if [ "$found" = 0 ]; then
      contained=1
    else
      new=$(ls -t $OUT/artifacts/$n | sed -n "1,${found}s|^|$OUT/artifacts/$n/|p")
      rm -rf $OUT/triage && mkdir -p $OUT/triage
      for f in $new; do
        ASAN_OPTIONS=allocator_may_return_null=1 $OUT/fuzz_face_data -timeout=5 \
          -rss_limit_mb=2560 -malloc_limit_mb=2048 "$f" >$OUT/triage/"$(basename "$f")".log 2>&1 || true
      done
      # shellcheck disable=SC2086
      "$PYTHON" fuzz/asan_reports.py --ours $OUT/triage/*.log >>"$log" &&
        PYTHONPATH=src "$PYTHON" fuzz/drive.py face_data $new >>"$log" 2>&1 && contained=1
    fi
    if [ $contained = 1 ]; then
      note=" ($found finds inside HDF5, each contained by the reader process)" found=0 result=ok
      grep -q 'fuzzed for\|Done [0-9]* runs' "$log" || result=FAILED
    fi
  fi
  [ "$found" -gt 0 ] && result=FOUND
  [ "$result" = ok ] || status=1
  printf '%-17s %-6s %6ss %10s runs %7s exec/s %3s new artifacts%s (log %s)\n' "$n" "$result" \
    "$TIME" "${runs:-?}" "${rate:-?}" "$found" "$note" "$log"
done
exit $status
