#!/usr/bin/env bash
# What a whole task costs the machine, on the stand-ins (release build): one task alone, then
# N tasks at once against one VirtualBox home. Every VBoxManage call goes through
# keldrun_call_stamp, which notes when it starts and ends.
#
#   bench/task_costs.sh                 one 150 s task, then 16 tasks at once
#   TASK_SECONDS=90 TASKS=8 bench/task_costs.sh
#   KELDRUN=/path/to/older/keldrun bench/task_costs.sh   the same for another keldrun binary
#   KEEP_WORK=1 bench/task_costs.sh      keeps the slots, logs and call stamps (stamps.txt)
#
# Prints, for the steady watching (from 5 s after the VM is online until 5 s before the guest
# completes): VBoxManage calls per minute, keldrun's own CPU and its children's (the VBoxManage
# runs) as a share of one core, keldrun's wake-ups per second (voluntary and involuntary
# context switches of all its threads), its peak memory (VmHWM), the start-up latency, and for
# the N tasks the most calls that started in any 50 ms window. Each figure is checked against
# its target. Needs bash, awk and procps (pgrep); builds build-release when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
task_seconds=${TASK_SECONDS:-150}
tasks=${TASKS:-16}
B=${BUILD_DIR:-$root/build-release}
# KELDRUN=path runs another keldrun binary (an older build, to compare) on the same stand-ins.
K=${KELDRUN:-$B/keldrun}

bench_name=task_costs
# shellcheck source=bench/task_bench_setup.sh
. bench/task_bench_setup.sh
tick=$(getconf CLK_TCK)

# make_task DIR HOME: the job files of one task that completes after task_seconds of guest time.
make_task() {
  mkdir -p "$1" "$2"
  cat >"$1/vbox_job.xml" <<'XML'
<vbox_job>
  <os_name>Linux26_64</os_name>
  <memory_size_mb>256</memory_size_mb>
  <enable_shared_directory/>
  <completion_trigger_file>completion</completion_trigger_file>
</vbox_job>
XML
  head -c 1048576 /dev/zero >"$1/vm_image.vdi"
  printf 'cpu_load 0.01\nat %s complete 0 0 done\n' "$task_seconds" >"$2/guest-scenario.txt"
}

# start_task DIR HOME N: runs the task under the client stand-in in the background.
start_task() {
  VBOX_USER_HOME="$2" "$B/sim/bin/cirro-client" --no-stdin --slot-dir "$1/slot" \
    --result "costs_task_$3" --slot "$3" --timeout $((task_seconds + 300)) \
    --file "$1/vbox_job.xml" --file "$1/vm_image.vdi" -- "$K" >"$1/client.txt" 2>&1 &
  bench_pids+=($!)
}

online_line="VM state change detected. (old = 'poweroff', new = 'running')"
wait_online() {  # wait_online DIR: until keldrun's log shows the VM running (at most 120 s)
  for _ in $(seq 1 1200); do
    grep -qF "$online_line" "$1/slot/stderr.txt" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "task_costs: $1 did not come online" >&2
  cat "$1/client.txt" >&2
  return 1
}

# sample PID: "utime stime cutime cstime context_switches run_ns": clock ticks from
# /proc/PID/stat, the switches and the time on a CPU (nanoseconds, /proc/PID/task/*/schedstat,
# 0 where the kernel keeps none) summed over all threads.
sample() {
  local cs=0 ns=0 f v
  for f in /proc/"$1"/task/*/status; do
    v=$(awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s + 0}' "$f" 2>/dev/null || echo 0)
    cs=$((cs + v))
  done
  for f in /proc/"$1"/task/*/schedstat; do
    [ -r "$f" ] && { read -r v _ <"$f" || v=0; ns=$((ns + v)); }
  done
  awk -v cs="$cs" -v ns="$ns" '{ sub(/^.*\) /, ""); print $12, $13, $14, $15, cs, ns }' /proc/"$1"/stat
}

calls_between() { awk -v a="$2" -v b="$3" '$1 >= a && $1 <= b' "$1" | wc -l; }
max_in_50ms() {  # max_in_50ms STAMPS FROM TO
  awk -v a="$2" -v b="$3" '$1 >= a && $1 <= b {print $1}' "$1" | sort -n |
    awk '{t[NR] = $1} END {j = 1; m = 0; for (i = 1; i <= NR; i++) {while (t[i] - t[j] >= 0.05) j++; if (i - j + 1 > m) m = i - j + 1} print m}'
}
# startup STAMPS: "startvm-to-online first-call-to-online" in seconds: online is the end of the
# second state query after startvm (the wait's own and the one that logs the running state).
startup() {
  sort -n "$1" | awk '
    NR == 1 {first = $1}
    $4 == "startvm" && !s {s = $1; next}
    s && $4 == "showvminfo" && ++q == 2 {printf "%.3f %.3f\n", $2 - s, $2 - first; exit}'
}
check() {  # check LABEL VALUE OP LIMIT
  if awk -v v="$2" -v l="$4" -v op="$3" 'BEGIN {exit !((op == "<=") ? v <= l : v >= l)}'; then
    printf '  %-58s %10s   target %s %s: met\n' "$1" "$2" "$3" "$4"
  else
    printf '  %-58s %10s   target %s %s: NOT MET\n' "$1" "$2" "$3" "$4"
  fi
}

echo "task_costs: one ${task_seconds} s task, then ${tasks} at once (work dir $work)"

# ---- one task ----
t="$work/one"
make_task "$t" "$t/vbox"
export KELDRUN_BENCH_STAMPS="$t/stamps.txt"
start_task "$t" "$t/vbox" 1
kpid=$(keldrun_pid "${bench_pids[-1]}" 100)
wait_online "$t"
sleep 5
ta=$(now)
read -r u0 s0 cu0 cs0 x0 n0 < <(sample "$kpid")
sleep $((task_seconds - 20 > 10 ? task_seconds - 20 : 10))
tb=$(now)
read -r u1 s1 cu1 cs1 x1 n1 < <(sample "$kpid")
hwm=$(awk '/^VmHWM/ {print $2}' /proc/"$kpid"/status)
wait "${bench_pids[-1]}" || true
read -r startvm_online first_online < <(startup "$t/stamps.txt") || true
window=$(awk -v a="$ta" -v b="$tb" 'BEGIN {print b - a}')
calls=$(calls_between "$t/stamps.txt" "$ta" "$tb")
per_minute=$(awk -v c="$calls" -v w="$window" 'BEGIN {printf "%.2f", c * 60 / w}')
per_second=$(awk -v c="$calls" -v w="$window" 'BEGIN {printf "%.3f", c / w}')
if [ "$n1" -gt 0 ]; then
  own=$(awk -v d=$((n1 - n0)) -v w="$window" 'BEGIN {printf "%.4f", d / 1e9 / w * 100}')
else
  own=$(awk -v d=$((u1 + s1 - u0 - s0)) -v w="$window" -v t="$tick" 'BEGIN {printf "%.4f", d / t / w * 100}')
fi
kids=$(awk -v d=$((cu1 + cs1 - cu0 - cs0)) -v w="$window" -v t="$tick" 'BEGIN {printf "%.4f", d / t / w * 100}')
wakeups=$(awk -v d=$((x1 - x0)) -v w="$window" 'BEGIN {printf "%.2f", d / w}')
peak=$(awk -v k="$hwm" 'BEGIN {printf "%.2f", k / 1024}')
echo
echo "One task (${window%.*} s of steady watching):"
printf '  %-58s %10s\n' "VBoxManage calls per minute while watching" "$per_minute"
check "VBoxManage calls per second while watching" "$per_second" "<=" 0.1
check "keldrun's own CPU, % of one core" "$own" "<=" 0.05
printf '  %-58s %10s\n' "its children's CPU (the VBoxManage runs), % of one core" "$kids"
check "keldrun's wake-ups per second (all threads)" "$wakeups" "<=" 3
check "keldrun's peak memory (VmHWM), MiB" "$peak" "<=" 4
check "start-up: startvm to VM online, s" "$startvm_online" "<=" 0.2
printf '  %-58s %10s\n' "start-up: first VBoxManage call to VM online, s" "$first_online"

# ---- N tasks at once ----
m="$work/many"
home="$m/vbox"
mkdir -p "$home"
export KELDRUN_BENCH_STAMPS="$m/stamps.txt"
first=${#bench_pids[@]}
make_task "$m/t1" "$home"
for i in $(seq 1 "$tasks"); do
  [ "$i" = 1 ] || { mkdir -p "$m/t$i"; cp "$m/t1/vbox_job.xml" "$m/t1/vm_image.vdi" "$m/t$i/"; }
done
t0=$(now)
for i in $(seq 1 "$tasks"); do start_task "$m/t$i" "$home" "$i"; done
for i in $(seq 1 "$tasks"); do wait_online "$m/t$i"; done
sleep 5
ma=$(now)
sleep $((task_seconds - 30 > 10 ? task_seconds - 30 : 10))
mb=$(now)
for p in "${bench_pids[@]:$first}"; do wait "$p" || true; done
mend=$(now)
mwindow=$(awk -v a="$ma" -v b="$mb" 'BEGIN {print b - a}')
mcalls=$(calls_between "$m/stamps.txt" "$ma" "$mb")
mper=$(awk -v c="$mcalls" -v w="$mwindow" -v n="$tasks" 'BEGIN {printf "%.2f", c * 60 / w / n}')
burst=$(max_in_50ms "$m/stamps.txt" "$ma" "$mb")
burst_all=$(max_in_50ms "$m/stamps.txt" "$t0" "$mend")
echo
echo "${tasks} tasks at once (${mwindow%.*} s with all of them watching):"
printf '  %-58s %10s\n' "VBoxManage calls per minute and task while watching" "$mper"
check "most calls started in any 50 ms window while watching" "$burst" "<=" 4
printf '  %-58s %10s\n' "the same over the whole run, start-ups and ends included" "$burst_all"
