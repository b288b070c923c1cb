#!/usr/bin/env bash
# What each phase of a task's life costs, under a realistic price for every VBoxManage run: the
# stand-in's call_cost rule makes each run spend 30 ms of CPU and last 50 ms (a real run starts
# VirtualBox's client libraries and asks its service; the stand-in alone costs about 2 ms).
# One task, then N tasks at once on one VirtualBox home; each task is watched for
# WATCH_SECONDS, takes a checkpoint every 60 s after the first (which waits keldrun's random
# offset), is suspended and resumed once by the client, and ends when its guest completes.
#
#   bench/task_phases.sh                            one task, then 16 at once, 900 s each
#   WATCH_SECONDS=600 TASKS=8 bench/task_phases.sh
#   REFERENCE=/path/to/older/keldrun bench/task_phases.sh
#        the same tasks of an older keldrun run side by side, in the same moment, on the same
#        stand-ins; its figures and the ratios follow
#   KEEP_WORK=1 bench/task_phases.sh                 keeps the slots, logs and call stamps
#
# Per phase, for one task and per task of the N: the VBoxManage calls, the CPU of keldrun
# itself and of its VBoxManage runs (measured: the call stamp takes each run's CPU from wait4),
# and the modelled wall time of the calls. Phases: start-up (first call until the VM is
# online), watching (per hour: every call between online and the end that belongs to no
# checkpoint and no suspension), each checkpoint (from "Creating new snapshot for VM." to the
# state query that follows "Checkpoint completed."), the suspension and the resumption (the
# pause or resume and the state query after it), and the clean-up (from "VM Completion File
# Detected." to the last call). Needs bash, python3 and procps; builds build-release when it is
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
watch_seconds=${WATCH_SECONDS:-900}
tasks=${TASKS:-16}
B=${BUILD_DIR:-$root/build-release}
K=${KELDRUN:-$B/keldrun}
R=${REFERENCE:-}
call_cost=${CALL_COST:-30 50}

bench_name=task_phases
# shellcheck source=bench/task_bench_setup.sh
. bench/task_bench_setup.sh

# make_task DIR HOME: the job of one task; its guest completes after watch_seconds of guest time.
make_task() {
  mkdir -p "$1" "$2"
  cat >"$1/vbox_job.xml" <<'XML'
<vbox_job>
  <os_name>Linux26_64</os_name>
  <memory_size_mb>256</memory_size_mb>
  <enable_shared_directory/>
  <minimum_checkpoint_interval>60</minimum_checkpoint_interval>
  <completion_trigger_file>completion</completion_trigger_file>
</vbox_job>
XML
  head -c 1048576 /dev/zero >"$1/vm_image.vdi"
  printf 'cpu_load 0.01\nat %s complete 0 0 done\n' "$watch_seconds" >"$2/guest-scenario.txt"
  printf 'call_cost %s\n' "$call_cost" >"$2/vbox-sim-faults.txt"
}

# watch_log DIR KPID: notes the moment of each marker line of keldrun's log, with keldrun's CPU
# seconds then (all its threads' time on a CPU, /proc/PID/task/*/schedstat), in DIR/marks.txt.
# It ends with keldrun.
watch_log() {
  local dir=$1 kpid=$2 line kind
  touch "$dir/slot/stderr.txt"
  tail -F -n +1 --pid="$kpid" "$dir/slot/stderr.txt" 2>/dev/null | while IFS= read -r line; do
    case $line in
      *"VM state change detected. (old = 'poweroff', new = 'running')"*) kind=online ;;
      *"Creating new snapshot for VM."*) kind=snap ;;
      *"Checkpoint completed."*) kind=snapdone ;;
      *"VM Completion File Detected."*) kind=end ;;
      *) continue ;;
    esac
    echo "$(now) $kind $(cat /proc/"$kpid"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.6f", s / 1e9 }')"
  done >>"$dir/marks.txt"
}

# start_task DIR HOME N LABEL KELDRUN: the task under the client stand-in, in the background.
start_task() {
  local dir=$1 home=$2 n=$3 suspend_at=$((watch_seconds / 3))
  VBOX_USER_HOME="$home" "$B/sim/bin/cirro-client" --no-stdin --slot-dir "$dir/slot" \
    --result "phases_$4_$n" --slot "$n" --timeout $((watch_seconds + 900)) --checkpoint-period 60 \
    --at "$suspend_at:suspend" --at "$((suspend_at + 20)):resume" \
    --file "$dir/vbox_job.xml" --file "$dir/vm_image.vdi" -- "$5" >"$dir/client.txt" 2>&1 &
  local client=$!
  echo "$client" >"$dir/client.pid"
  local kpid
  kpid=$(keldrun_pid "$client")
  echo "$kpid" >"$dir/keldrun.pid"
  watch_log "$dir" "$kpid" &
  bench_pids+=($!)
}

# set_of LABEL KELDRUN COUNT: COUNT tasks of one keldrun on one VirtualBox home, started now.
start_set() {
  local label=$1 k=$2 count=$3 i
  local base="$work/$label-$count"
  make_task "$base/t1" "$base/vbox"
  for i in $(seq 1 "$count"); do
    [ "$i" = 1 ] || { mkdir -p "$base/t$i"; cp "$base/t1/vbox_job.xml" "$base/t1/vm_image.vdi" "$base/t$i/"; }
  done
  for i in $(seq 1 "$count"); do start_task "$base/t$i" "$base/vbox" "$i" "$label" "$k"; done
}

wait_set() {  # wait_set LABEL COUNT
  local base="$work/$1-$2" i
  for i in $(seq 1 "$2"); do
    while kill -0 "$(cat "$base/t$i/client.pid")" 2>/dev/null; do sleep 1; done
  done
}

run_sets() {  # run_sets COUNT: the keldrun under test, and the reference beside it
  export KELDRUN_BENCH_STAMPS
  KELDRUN_BENCH_STAMPS="$work/now-$1/stamps.txt" start_set now "$K" "$1"
  [ -z "$R" ] || KELDRUN_BENCH_STAMPS="$work/ref-$1/stamps.txt" start_set ref "$R" "$1"
  wait_set now "$1"
  [ -z "$R" ] || wait_set ref "$1"
}

echo "task_phases: one task, then $tasks at once, each watched ${watch_seconds} s; every VBoxManage run costs ${call_cost% *} ms of CPU and lasts ${call_cost#* } ms (work dir $work)"
[ -z "$R" ] || echo "task_phases: side by side with $R"
run_sets 1
run_sets "$tasks"

python3 - "$work" "$tasks" "${R:+ref}" <<'PY'
import glob, os, sys

work, tasks, with_ref = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "ref"

def task_phases(dir, stamps):
    kpid = int(open(os.path.join(dir, "keldrun.pid")).read())
    calls = sorted((s for s in stamps if s["ppid"] == kpid), key=lambda s: s["start"])
    marks = {}
    for line in open(os.path.join(dir, "marks.txt")):
        f = line.split()
        cpu = float(f[2]) if len(f) > 2 else None
        marks.setdefault(f[1], []).append((float(f[0]), cpu))
    online, end = marks["online"][0], marks["end"][0]
    used = set()
    phase = {}

    def take(name, picked):
        for c in picked:
            used.add(c["pid"])
        p = phase.setdefault(name, {"n": 0, "calls": 0, "cpu": 0.0, "wall": 0.0})
        p["n"] += 1
        p["calls"] += len(picked)
        p["cpu"] += sum(c["cpu"] for c in picked)
        p["wall"] += sum(c["end"] - c["start"] for c in picked)

    def query_after(t, within=2.0):
        for c in calls:
            if c["sub"] == "showvminfo" and t < c["start"] <= t + within and c["pid"] not in used:
                return [c]
        return []

    take("start-up", [c for c in calls if c["start"] < online[0]])
    phase["start-up"]["own"] = online[1]
    own_actions = 0.0
    for (s, s_cpu), (d, d_cpu) in zip(marks.get("snap", []), marks.get("snapdone", [])):
        picked = [c for c in calls if s - 0.05 <= c["start"] <= d]
        take("each checkpoint", picked + query_after(max([d] + [c["end"] for c in picked])))
        own_actions += (d_cpu or 0) - (s_cpu or 0)
    for action, name in (("pause", "suspension"), ("resume", "resumption")):
        for c in calls:
            if c["sub"] == "controlvm" and c["action"] == action and c["pid"] not in used and \
                    online[0] <= c["start"] < end[0]:
                take(name, [c] + query_after(c["end"]))
    take("clean-up", [c for c in calls if c["start"] >= end[0]])
    watched = end[0] - online[0]
    rest = [c for c in calls if online[0] <= c["start"] < end[0] and c["pid"] not in used]
    take("watching, per hour", rest)
    w = phase["watching, per hour"]
    scale = 3600.0 / watched
    w["calls"] *= scale
    w["cpu"] *= scale
    w["wall"] *= scale
    w["own"] = ((end[1] - online[1]) - own_actions) * scale
    return phase

def set_figures(label, count):
    base = os.path.join(work, "%s-%d" % (label, count))
    stamps = []
    for line in open(os.path.join(base, "stamps.txt")):
        f = line.split()
        if len(f) < 7:
            continue
        stamps.append({"start": float(f[0]), "end": float(f[1]), "pid": int(f[2]), "sub": f[3],
                       "ppid": int(f[4]), "action": f[5], "cpu": float(f[6])})
    per_task = [task_phases(d, stamps) for d in sorted(glob.glob(os.path.join(base, "t*")))]
    out = {}
    for name in ORDER:
        rows = [p[name] for p in per_task if name in p]
        n = sum(r["n"] for r in rows) or 1
        if name == "watching, per hour":
            n = len(rows) or 1
        out[name] = {
            "calls": sum(r["calls"] for r in rows) / n,
            "cpu": sum(r["cpu"] for r in rows) / n,
            "wall": sum(r["wall"] for r in rows) / n,
            "own": sum(r.get("own") or 0 for r in rows) / len(rows) if rows and "own" in rows[0] else None,
            "count": n,
        }
    return out

ORDER = ["start-up", "watching, per hour", "each checkpoint", "suspension", "resumption", "clean-up"]

def life(fig):
    # A task of one hour with two checkpoints and one suspension.
    return (fig["start-up"]["calls"] + fig["watching, per hour"]["calls"] +
            2 * fig["each checkpoint"]["calls"] + fig["suspension"]["calls"] +
            fig["resumption"]["calls"] + fig["clean-up"]["calls"])

def show(title, one, many):
    print()
    print(title)
    print("| phase | calls | keldrun CPU s | VBoxManage CPU s | calls' wall s | %d tasks: calls a task | VBoxManage CPU s a task |" % tasks)
    print("|---|---|---|---|---|---|---|")
    for name in ORDER:
        a, m = one[name], many[name]
        own = "%.3f" % a["own"] if a["own"] is not None else "-"
        print("| %s (%d) | %.1f | %s | %.2f | %.2f | %.1f | %.2f |" % (
            name, a["count"], a["calls"], own, a["cpu"], a["wall"], m["calls"], m["cpu"]))
    w = one["watching, per hour"]
    wm = many["watching, per hour"]
    print("| a one-hour task, two checkpoints, one suspension: calls | %.0f | | | | %.0f | |" % (life(one), life(many)))
    print("| watching, keldrun + VBoxManage CPU per hour, one task | %.2f s (%.4f %% of a core; keldrun alone %.4f %%) | | | | | |" % (
        w["own"] + w["cpu"], (w["own"] + w["cpu"]) / 36.0, w["own"] / 36.0))
    print("| watching, %d tasks, CPU per hour (keldrun + VBoxManage) | %.4f of a core | | | | | |" % (
        tasks, tasks * (wm["own"] + wm["cpu"]) / 3600.0))

now_one, now_many = set_figures("now", 1), set_figures("now", tasks)
show("This keldrun:", now_one, now_many)
if with_ref:
    ref_one, ref_many = set_figures("ref", 1), set_figures("ref", tasks)
    show("The reference keldrun, run beside it:", ref_one, ref_many)
    print()
    print("Ratios, this keldrun over the reference (one task):")
    for name in ORDER:
        a, b = now_one[name], ref_one[name]
        print("  %-22s calls %.3fx   VBoxManage CPU %.3fx" % (
            name, a["calls"] / b["calls"] if b["calls"] else float("nan"),
            a["cpu"] / b["cpu"] if b["cpu"] else float("nan")))
    print("  %-22s calls %.3fx" % ("a one-hour task", life(now_one) / life(ref_one)))
PY
