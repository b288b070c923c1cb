# The set-up the whole-task benchmarks share; sourced from the project root, after bench_name
# (for messages and the work folder) and B (the build folder) are set.
#   - builds the release preset into build-release when keldrun, the call stamp or the
#     stand-ins are missing from $B;
#   - makes $work, removed at the end unless KEEP_WORK is set, after the background processes
#     listed in bench_pids are ended;
#   - puts the call stamp first on PATH as VBoxManage: every call of the stand-in's VBoxManage
#     goes through it (KELDRUN_BENCH_VBOXMANAGE) and is noted when it starts and ends;
#   - now: the time in seconds, with nanoseconds;
#   - keldrun_pid CLIENT_PID [TRIES]: the keldrun the client started, looked for TRIES times
#     (default 200) 50 ms apart.

if [ ! -x "$B/keldrun" ] || [ ! -x "$B/bench/keldrun_call_stamp" ] || [ ! -x "$B/sim/bin/VBoxManage" ]; then
  echo "$bench_name: building the release preset into build-release" >&2
  cmake --preset release >/dev/null
  cmake --build build-release -j4 >/dev/null
  B=$root/build-release
fi

work=$(mktemp -d "/tmp/keldrun-$bench_name.XXXXXX")
bench_pids=()
bench_cleanup() {
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${KEEP_WORK:-}" ]; then echo "$bench_name: kept $work" >&2; else rm -rf "$work"; fi
}
trap bench_cleanup EXIT

mkdir -p "$work/bin"
ln -s "$B/bench/keldrun_call_stamp" "$work/bin/VBoxManage"
export KELDRUN_BENCH_VBOXMANAGE="$B/sim/bin/VBoxManage"
export PATH="$work/bin:$B/sim/bin:$PATH"

now() { date +%s.%N; }

keldrun_pid() {
  for _ in $(seq 1 "${2:-200}"); do
    p=$(pgrep -P "$1" -x keldrun || true)
    [ -n "$p" ] && { echo "$p"; return 0; }
    sleep 0.05
  done
  return 1
}
