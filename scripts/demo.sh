#!/usr/bin/env bash
# One whole task of keldrun, end to end, in well under a minute: the client stand-in starts
# keldrun in a fresh slot directory against the VirtualBox stand-in; the client suspends and
# resumes the task, then stops it (quit); keldrun saves the VM and asks to be run again; the
# restarted keldrun finds the VM, restores its snapshot and carries on until the guest reports
# that its work is done. The client's view and keldrun's log are shown as it goes, and a short
# summary at the end.
#
# Usage: scripts/demo.sh            (builds build-release/ first when something is missing)
# Environment: KELDRUN_DEMO_KEEP=1 keeps the temporary task folder for a look afterwards.
# Ctrl-C stops the demo cleanly: the client quits keldrun as a client does, whatever is still
# running is ended, the summary tells what was reached, and the demo exits with status 130.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-release"
BIN="$BUILD/sim/bin"
PROGRAMS=("$BUILD/keldrun" "$BIN/VBoxManage" "$BIN/vbox-sim-vm" "$BIN/cirro-client")

bold() { if [ -t 1 ]; then printf '\033[1m%s\033[0m\n' "$*"; else printf '%s\n' "$*"; fi; }

# Ctrl-C reaches the client too (it quits keldrun and then ends); a SIGTERM is passed on to it.
# Before the client runs there is nothing to wind down.
INTERRUPTED=0
RUNNING=0
CLIENT_PID=
on_signal() {
  INTERRUPTED=1
  if [ "$RUNNING" = 1 ]; then
    if [ -n "$CLIENT_PID" ]; then kill -INT "$CLIENT_PID" 2> /dev/null || true; fi
  else
    echo
    bold "== Interrupted"
    exit 130
  fi
}
trap on_signal INT TERM

# ---- build what is missing or out of date ----------------------------------------------------
if ! command -v cmake > /dev/null 2>&1 || ! command -v g++ > /dev/null 2>&1; then
  echo "demo.sh: cmake and g++ are needed; scripts/test.sh installs them (as root)" >&2
  exit 1
fi
missing=0
for p in "${PROGRAMS[@]}"; do [ -x "$p" ] || missing=1; done
[ "$missing" = 1 ] && bold "== Building keldrun and the stand-ins (release preset, $BUILD)"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  (cd "$ROOT" && cmake --preset release > /dev/null)
fi
# An up-to-date build returns at once; after a change it rebuilds only what changed.
cmake --build "$BUILD" --target keldrun VBoxManage vbox-sim-vm cirro-client -j4 > /dev/null

# ---- a task: slot directory, job description, disk image, guest behaviour -------------------
WORK="$(mktemp -d /tmp/keldrun-demo.XXXXXX)"
SLOT="$WORK/slot"
VBOX_HOME="$WORK/VirtualBox"
mkdir -p "$SLOT" "$VBOX_HOME"
# Powers off every VM of the demo's VirtualBox home that is still running or paused.
stop_vms() {
  local names
  names="$(VBOX_USER_HOME="$VBOX_HOME" "$BIN/VBoxManage" -q list runningvms 2> /dev/null |
    sed -n 's/^"\(.*\)" {.*}$/\1/p')" || return 0
  while IFS= read -r vm; do
    [ -n "$vm" ] || continue
    VBOX_USER_HOME="$VBOX_HOME" "$BIN/VBoxManage" -q controlvm "$vm" poweroff > /dev/null 2>&1 || true
  done <<< "$names"
}
cleanup() {
  if [ -n "${CLIENT_PID:-}" ]; then kill "$CLIENT_PID" 2> /dev/null || true; fi
  if [ -n "${TAIL_PID:-}" ]; then kill "$TAIL_PID" 2> /dev/null || true; fi
  stop_vms
  if [ "${KELDRUN_DEMO_KEEP:-0}" = 1 ]; then
    echo "(task folder kept: $WORK)"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT

cat > "$SLOT/vbox_job.xml" << 'EOF'
<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>256</memory_size_mb>
  <enable_shared_directory/>
  <enable_floppyio/>
  <enable_vm_savestate_usage/>
  <minimum_checkpoint_interval>5</minimum_checkpoint_interval>
  <fraction_done_filename>progress</fraction_done_filename>
  <completion_trigger_file>completion</completion_trigger_file>
</vbox_job>
EOF
# A placeholder disk image: the stand-in only needs the file to exist.
head -c 1048576 /dev/zero > "$SLOT/vm_image.vdi"
# The guest: reports its progress, and declares its work done after 24 s of running time.
# Its clock stops while the VM is paused or saved, and goes on from the snapshot after a restart.
cat > "$VBOX_HOME/guest-scenario.txt" << 'EOF'
cpu_load 0.4
at 1 guestlog demo guest: starting work
at 3 progress 0.10
at 6 progress 0.25
at 10 progress 0.40
at 14 progress 0.55
at 17 progress 0.70
at 20 progress 0.85
at 23 progress 0.95
at 24 complete 0 0 demo work unit finished
EOF

bold "== Task folder $WORK"
echo "   slot: vbox_job.xml, vm_image.vdi   VirtualBox home: guest-scenario.txt"
bold "== Running: start, suspend at 6 s, resume at 10 s, quit at 20 s, restart, completion"
echo "   (client lines start with 'client:'; keldrun's log lines with 'keldrun|')"
echo

# keldrun's log as it is written (the client creates the slot's stderr.txt through keldrun).
# On a terminal the client runs under script, which puts the terminal in raw mode: the log's
# lines then need their own carriage return.
EOL=""
if [ -t 1 ] && command -v script > /dev/null; then EOL=$'\r'; fi
# tail is the background job, so that killing it ends sed too (at the end of its input); sed
# ignores Ctrl-C, so that keldrun's last lines are shown while it quits.
tail -n +1 -F "$SLOT/stderr.txt" 2> /dev/null > >(
  trap '' INT TERM
  exec sed -u "s/^[0-9][0-9-]* //; s/^/    keldrun| /; s/\$/$EOL/"
) &
TAIL_PID=$!

# VBOX_SIM_WATCH_PID: the stand-in's VMs end when this script is gone.
CLIENT=(env "PATH=$BIN:$PATH" "VBOX_USER_HOME=$VBOX_HOME" "VBOX_SIM_WATCH_PID=$$"
  "$BIN/cirro-client" --slot-dir "$SLOT" --checkpoint-period 5 --no-stdin --timeout 120
  --at 6:suspend --at 10:resume --at 20:quit --restarts 1 --retry-delay 2
  -- "$BUILD/keldrun" --trickle 5)
START=$(date +%s)
RUNNING=1
set +e
if [ -t 1 ] && command -v script > /dev/null; then
  # On a terminal the client draws a progress bar; script keeps a copy for the summary. The
  # terminal is then in raw mode: Ctrl-C reaches the client alone, through script.
  script -qefc "$(printf '%q ' "${CLIENT[@]}")" "$WORK/client.txt"
  RC=$?
else
  # The client runs in the background, so that a signal to this script is passed on at once;
  # tee ignores Ctrl-C and copies the client's output to its end.
  exec 3> >(
    trap '' INT TERM
    exec tee "$WORK/client.txt"
  )
  TEE_PID=$!
  "${CLIENT[@]}" >&3 2>&1 &
  CLIENT_PID=$!
  exec 3>&-
  # A wait cut short by a signal is repeated until the client has ended.
  while :; do
    wait "$CLIENT_PID"
    RC=$?
    kill -0 "$CLIENT_PID" 2> /dev/null || break
  done
  CLIENT_PID=
  for _ in $(seq 50); do kill -0 "$TEE_PID" 2> /dev/null || break; sleep 0.1; done
fi
set -e
RUNNING=0
END=$(date +%s)
sleep 0.5
kill "$TAIL_PID" 2> /dev/null || true
TAIL_PID=

# ---- summary ---------------------------------------------------------------------------------
CLIENT_TEXT="$(tr '\r' '\n' < "$WORK/client.txt" 2> /dev/null || true)"
LOG="$SLOT/stderr.txt"
# On a terminal the script never sees Ctrl-C; the client says that it was stopped.
if printf '%s\n' "$CLIENT_TEXT" | grep -q 'stopping: sending <quit/>'; then INTERRUPTED=1; fi
# A marker file's lines on one line, or "none" when keldrun did not leave it.
marker() {
  if [ -f "$SLOT/$1" ]; then tr '\n' ' ' < "$SLOT/$1" | sed 's/ $//'; else echo none; fi
}
FINISH_MARKER="$(marker cirro_finish_called)"
TEMPORARY_MARKER="$(marker cirro_temporary_exit)"
# Status 0 is a success only with the finish marker; with the temporary-exit marker alone the
# client would start the task again after the delay named on the marker's first line.
if [ "$RC" = 0 ] && [ "$FINISH_MARKER" != none ]; then
  OUTCOME=success
elif [ "$RC" = 0 ] && [ "$TEMPORARY_MARKER" != none ]; then
  OUTCOME="temporary exit: to be run again in ${TEMPORARY_MARKER%% *} s"
elif [ "$RC" = 124 ]; then
  OUTCOME="failure: keldrun did not end in time and was killed"
else
  OUTCOME=failure
fi
# The last number matching a pattern in the client's output, as a plain decimal.
last_number() {
  grep -o "$1" | tail -n 1 | grep -o '[0-9][0-9.]*\(e[+-][0-9]*\)\?' | head -n 1 |
    awk '{ printf "%.1f", $1 }'
}
ELAPSED="$(printf '%s\n' "$CLIENT_TEXT" | last_number '<cpu_time>[0-9.]*</cpu_time>' || true)"
CPU="$(printf '%s\n' "$CLIENT_TEXT" | last_number 'cpu [0-9.]* s\|<current_cpu_time>[0-9.e+-]*' || true)"
SNAPSHOTS="$(grep -c '"snapshot".*"take"' "$VBOX_HOME/vbox-sim-calls.txt" 2> /dev/null || true)"
RESTORES="$(grep -c '"snapshot".*"restorecurrent"' "$VBOX_HOME/vbox-sim-calls.txt" 2> /dev/null || true)"
RUNS="$(grep -c 'keldrun (7.7.26180): starting' "$LOG" 2> /dev/null || true)"

echo
if [ "$INTERRUPTED" = 1 ]; then
  bold "== Interrupted: the client quit keldrun; the task did not run to its end"
fi
bold "== Summary"
printf '   exit status:         %s (%s)\n' "$RC" "$OUTCOME"
printf '   finish marker:       %s\n' "$FINISH_MARKER"
printf '   temporary exit:      %s\n' "$TEMPORARY_MARKER"
printf '   runs of keldrun:     %s (snapshots restored: %s)\n' "${RUNS:-?}" "${RESTORES:-0}"
printf '   elapsed time:        %s s at the last periodic report (wall clock %s s)\n' \
  "${ELAPSED:-?}" "$((END - START))"
printf '   CPU time:            %s s (last status report)\n' "${CPU:-?}"
printf '   checkpoints taken:   %s snapshot(s)\n' "${SNAPSHOTS:-0}"
printf '   VMs still registered: %s\n' \
  "$(VBOX_USER_HOME="$VBOX_HOME" "$BIN/VBoxManage" -q list vms | wc -l)"
echo "   files left in the slot:"
(cd "$SLOT" && ls -A | sed 's/^/     /')
if [ "$INTERRUPTED" = 1 ]; then exit 130; fi
exit "$RC"
