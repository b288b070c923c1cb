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
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-release"
BIN="$BUILD/sim/bin"
PROGRAMS=("$BUILD/keldrun" "$BIN/VBoxManage" "$BIN/vbox-sim-vm" "$BIN/cirro-client")

bold() { if [ -t 1 ]; then printf '\033[1m%s\033[0m\n' "$*"; else printf '%s\n' "$*"; fi; }

# ---- build what is missing -------------------------------------------------------------------
missing=0
for p in "${PROGRAMS[@]}"; do [ -x "$p" ] || missing=1; done
if [ "$missing" = 1 ]; then
  bold "== Building keldrun and the stand-ins (release preset, $BUILD)"
  if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    (cd "$ROOT" && cmake --preset release > /dev/null)
  fi
  cmake --build "$BUILD" --target keldrun VBoxManage vbox-sim-vm cirro-client -j4 > /dev/null
fi

# ---- a task: slot directory, job description, disk image, guest behaviour -------------------
WORK="$(mktemp -d /tmp/keldrun-demo.XXXXXX)"
SLOT="$WORK/slot"
VBOX_HOME="$WORK/VirtualBox"
mkdir -p "$SLOT" "$VBOX_HOME"
cleanup() {
  [ -n "${TAIL_PID:-}" ] && kill "$TAIL_PID" 2> /dev/null || true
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
tail -n +1 -F "$SLOT/stderr.txt" 2> /dev/null |
  sed -u "s/^[0-9][0-9-]* //; s/^/    keldrun| /; s/\$/$EOL/" &
TAIL_PID=$!

CLIENT=(env "PATH=$BIN:$PATH" "VBOX_USER_HOME=$VBOX_HOME"
  "$BIN/cirro-client" --slot-dir "$SLOT" --checkpoint-period 5 --no-stdin --timeout 120
  --at 6:suspend --at 10:resume --at 20:quit --restarts 1 --retry-delay 2
  -- "$BUILD/keldrun" --trickle 5)
START=$(date +%s)
set +e
if [ -t 1 ] && command -v script > /dev/null; then
  # On a terminal the client draws a progress bar; script keeps a copy for the summary.
  script -qefc "$(printf '%q ' "${CLIENT[@]}")" "$WORK/client.txt"
  RC=$?
else
  "${CLIENT[@]}" 2>&1 | tee "$WORK/client.txt"
  RC=${PIPESTATUS[0]}
fi
set -e
END=$(date +%s)
sleep 0.5
kill "$TAIL_PID" 2> /dev/null || true
TAIL_PID=

# ---- summary ---------------------------------------------------------------------------------
CLIENT_TEXT="$(tr '\r' '\n' < "$WORK/client.txt")"
LOG="$SLOT/stderr.txt"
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
bold "== Summary"
printf '   exit status:         %s (%s)\n' "$RC" "$([ "$RC" = 0 ] && echo success || echo failure)"
printf '   finish marker:       %s\n' "$(tr '\n' ' ' < "$SLOT/cirro_finish_called" 2> /dev/null || echo none)"
printf '   runs of keldrun:     %s (snapshots restored: %s)\n' "${RUNS:-?}" "${RESTORES:-0}"
printf '   elapsed time:        %s s at the last periodic report (wall clock %s s)\n' \
  "${ELAPSED:-?}" "$((END - START))"
printf '   CPU time:            %s s (last status report)\n' "${CPU:-?}"
printf '   checkpoints taken:   %s snapshot(s)\n' "${SNAPSHOTS:-0}"
printf '   VMs still registered: %s\n' \
  "$(VBOX_USER_HOME="$VBOX_HOME" "$BIN/VBoxManage" -q list vms | wc -l)"
echo "   files left in the slot:"
(cd "$SLOT" && ls -A | sed 's/^/     /')
exit "$RC"
