#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer, UndefinedBehaviorSanitizer,
# coverage instrumentation of all of keldrun's code; preset "fuzz", into build-fuzz/) and runs
# each for a given time. Seed corpora come from fuzz/seeds/, the test fixtures and the captured
# VirtualBox outputs of testdata/vbox-samples/; what a run finds stays in
# build-fuzz/corpus/<target>/ for the next run, crashes in build-fuzz/artifacts/<target>/.
#
#   scripts/fuzz.sh [-t SECONDS] [-j PARALLEL] [-b] [TARGET...]
#     -t SECONDS   how long each target runs (default 60)
#     -j PARALLEL  how many targets run at once (default 1)
#     -b           build only, run nothing
#     -c           check only whether clang can build the targets (exit 0) or not (exit 2)
#     -d DIR       build and work in DIR instead of build-fuzz (e.g. a long run beside test.sh)
#     TARGET       names as in fuzz/<name>_fuzz.cpp (default: all of them)
# Ends with a table of executions, coverage and crashes per target; exits 1 when any crashed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
parallel=1
build_only=0
check_only=0
build_dir=build-fuzz
while getopts "t:j:bcd:h" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    b) build_only=1 ;;
    c) check_only=1 ;;
    d) build_dir=$OPTARG ;;
    *) sed -n '2,17p' "$0"; exit 0 ;;
  esac
done
shift $((OPTIND - 1))
case $build_dir in /*) ;; *) build_dir=$PWD/$build_dir ;; esac

# clang with its libFuzzer runtime: a trivial target must build with the same flags.
can_build_fuzzers() {
  command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1 || return 1
  local probe
  probe=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1
  local rc=$?
  rm -rf "$probe"
  return $rc
}
if ! can_build_fuzzers; then
  echo "fuzz.sh: clang with libFuzzer (clang, libclang-rt-dev) is missing: no fuzz targets built" >&2
  exit 2
fi
[ "$check_only" = 1 ] && exit 0

cmake --preset fuzz -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$(( $(nproc 2>/dev/null || echo 2) < 8 ? $(nproc 2>/dev/null || echo 2) : 8 ))" \
  --target fuzzers >"$build_dir/build.log" 2>&1 || { tail -30 "$build_dir/build.log" >&2; exit 1; }
[ "$build_only" = 1 ] && { echo "fuzz.sh: fuzz targets built in $build_dir/fuzz"; exit 0; }

all_targets=$(ls fuzz/*_fuzz.cpp | sed 's|fuzz/||; s|_fuzz.cpp||')
targets=${*:-$all_targets}

S=testdata/vbox-samples
# The seed files of a target: its own under fuzz/seeds/ plus fixtures of the same kind.
seeds_of() {
  case $1 in
    xml_reader) ls job/testdata/* records/testdata/* fuzz/seeds/job_file/* fuzz/seeds/checkpoint_file/* ;;
    job_file | create_vm) ls job/testdata/vbox_job.xml fuzz/seeds/job_file/* ;;
    init_data) ls records/testdata/* ;;
    vbox_version) ls $S/version-* ;;
    host_info) ls $S/list-hostinfo-* $S/list-systemproperties-* ;;
    extension_packs) ls $S/list-extpacks-* ;;
    vm_info) ls $S/showvminfo-* $S/list-runningvms-* ;;
    snapshot_list) ls $S/snapshot-* ;;
    statistics) ls $S/debugvm-* $S/vboxlog-statistics-* ;;
    error_text) ls $S/*error-* $S/controlvm-* $S/startvm-* $S/createvm-* ;;
    vm_logs | vm_log_follow) ls $S/vboxlog-* $S/vboxsvclog-* ;;
  esac 2>/dev/null || true
  [ -d "fuzz/seeds/$1" ] && ls -d "fuzz/seeds/$1"/* 2>/dev/null || true
}

max_len_of() {
  case $1 in
    floppy_image) echo 32768 ;;
    vm_logs | vm_log_follow | init_data | create_vm | job_file) echo 16384 ;;
    *) echo 8192 ;;
  esac
}

run_target() {
  local t=$1
  # Absolute paths: the targets work in a scratch directory of their own.
  local corpus=$build_dir/corpus/$t artifacts=$build_dir/artifacts/$t
  mkdir -p "$corpus" "$artifacts" "$build_dir/logs"
  for f in $(seeds_of "$t"); do cp -n "$f" "$corpus/seed-$(basename "$f")" 2>/dev/null || true; done
  # -close_fd_mask=3: keldrun's own log lines go nowhere; libFuzzer and the sanitizers still
  # report on their own copy of standard error.
  "$build_dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -max_len="$(max_len_of "$t")" -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" >"$build_dir/logs/$t.log" 2>&1 || true
  echo "fuzz.sh: $t done"
}
# The targets' scratch directories go into the build directory and away after the run.
export TMPDIR=$build_dir/scratch
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
export -f run_target seeds_of max_len_of
export seconds S build_dir

echo "fuzz.sh: running $(echo $targets | wc -w) targets for ${seconds}s each, $parallel at a time"
printf '%s\n' $targets | xargs -P "$parallel" -I{} bash -c 'run_target {}'

rm -rf "$TMPDIR"
crashed=0
# cov: code edges of keldrun (and the target) covered; pcs: instrumented edges linked into the
# target's program, so cov/pcs is the share of the code the target can reach at all.
printf '%-18s %12s %8s %8s %8s %8s %s\n' target executions cov pcs ft corpus crashes
for t in $targets; do
  log=$build_dir/logs/$t.log
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2}' || true)
  pcs=$(grep -o 'PC tables ([0-9]* PCs)' "$log" | grep -o '[0-9][0-9]*' | head -1 || true)
  corpus=$(ls "$build_dir/corpus/$t" | wc -l)
  crashes=$(ls "$build_dir/artifacts/$t" 2>/dev/null | wc -l)
  if grep -q 'ERROR: \(AddressSanitizer\|LeakSanitizer\|libFuzzer\)\|runtime error:\|FUZZ_CHECK failed\|no interesting inputs' "$log"; then
    crashes=$((crashes > 0 ? crashes : 1))
  fi
  [ "$crashes" -gt 0 ] && crashed=1
  printf '%-18s %12s %8s %8s %8s %8s %s\n' "$t" "${execs:-?}" "${cov:-?}" "${pcs:-?}" "${ft:-?}" \
    "$corpus" "$crashes"
done
if [ "$crashed" = 1 ]; then
  echo "fuzz.sh: crashes found: see $build_dir/logs/<target>.log and $build_dir/artifacts/" >&2
  exit 1
fi
echo "fuzz.sh: no crashes"
