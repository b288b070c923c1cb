#!/usr/bin/env bash
# The field check: one short whole task of keldrun against the VirtualBox of this machine
# (the `VBoxManage` found on PATH), before a release goes out to volunteers.
#
#   scripts/field-check.sh [--keldrun PATH] [--client PATH] [--out ARCHIVE] [--keep]
#
# keldrun runs under the client stand-in (cirro-client) in a fresh slot, with a blank disk the
# check makes with `VBoxManage createmedium` (the VM boots nothing from it, which is enough);
# the check plays the guest by writing its reports into the slot's shared folder. It takes the
# task through start, suspend, resume, a quit with its checkpoint, a restart from the snapshot,
# completion and clean-up, checks each step's outcome (the VM's state, the slot's markers,
# nothing left registered), prints a table and packs what an admin sends back into ARCHIVE
# (default keldrun-field-check-<host>-<UTC time>.tar.gz): the table, the slot's log
# (stderr.txt), keldrun's VBoxManage trace (vbox_trace.txt), the client's output,
# `VBoxManage --version`, `list hostinfo` and the VM's VBox.log.
#
# It touches no VM it did not make: its VM's name comes from a result name of its own and it
# stops when VirtualBox already knows that name; every command it runs names that VM or its
# own disk, and the last clean-up removes that VM only when its settings lie in the check's
# slot. Defaults: keldrun and cirro-client from dist/ for this machine's architecture, else
# from build-release/, else from build/. Exit status 0 when every step passed, 1 otherwise.
set -euo pipefail
trap '' PIPE  # a client that is gone makes the check's commands fail, not the check die
here=$(cd "$(dirname "$0")/.." && pwd)

keldrun="" client="" archive="" keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --keldrun) keldrun=${2:?}; shift ;;
    --client) client=${2:?}; shift ;;
    --out) archive=${2:?}; shift ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "field-check.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

arch=$(uname -m)
case "$arch" in i?86) arch=i686 ;; esac
first_of() { for f in "$@"; do [ -x "$f" ] && { echo "$f"; return; }; done; echo ""; }
[ -n "$keldrun" ] || keldrun=$(first_of "$here"/dist/keldrun_*_"$arch"-pc-linux-gnu \
  "$here/build-release/keldrun" "$here/build/keldrun")
[ -n "$client" ] || client=$(first_of "$here"/dist/standins_*_"$arch"-pc-linux-gnu/cirro-client \
  "$here/build-release/sim/bin/cirro-client" "$here/build/sim/bin/cirro-client")
[ -x "$keldrun" ] || { echo "field-check.sh: no keldrun (build it; --keldrun PATH)" >&2; exit 1; }
[ -x "$client" ] || { echo "field-check.sh: no cirro-client (--client PATH)" >&2; exit 1; }
keldrun=$(cd "$(dirname "$keldrun")" && pwd)/$(basename "$keldrun")
client=$(cd "$(dirname "$client")" && pwd)/$(basename "$client")
vbm=$(command -v VBoxManage) || { echo "field-check.sh: no VBoxManage on PATH" >&2; exit 1; }

stamp=$(date -u +%Y%m%dT%H%M%SZ)
host=$(hostname 2>/dev/null || echo host)
[ -n "$archive" ] || archive="$PWD/keldrun-field-check-$host-$stamp.tar.gz"
work=$(mktemp -d "${TMPDIR:-/tmp}/keldrun-field-check.XXXXXX")
slot=$work/slot
pack=$work/keldrun-field-check-$host-$stamp
mkdir -p "$work/app" "$pack"
result="field_check_${host}_${stamp}_$$"
vm="cirro_$(printf %s "$result" | md5sum | cut -c1-16)"
disk=$work/app/vm_image.vdi
client_pid=""

rows=()
failed=0
# step, what was checked, what was seen, ok/FAILED
row() {
  rows+=("$(printf '%-12s %-44s %-26s %s' "$1" "$2" "$3" "$4")")
  [ "$4" = ok ] || failed=1
  printf 'field-check: %-12s %s\n' "$1" "$4"
}
vbox() { "$vbm" -q "$@"; }
vm_state() {
  vbox showvminfo "$vm" --machinereadable 2>/dev/null | sed -n 's/^VMState="\(.*\)"/\1/p'
}
registered() { vbox list vms 2>/dev/null | grep -qF "\"$vm\""; }
# Keeps the VM's logs while it is registered (the clean-up removes them with the VM).
save_vm_logs() {
  [ -d "$slot/$vm/Logs" ] && cp -p "$slot/$vm/Logs/"VBox.log* "$pack/" 2>/dev/null || true
}

# Waits up to `seconds` for `test` (a command) to succeed, keeping the VM's logs meanwhile.
wait_for() {
  local seconds=$1; shift
  local end=$((SECONDS + seconds))
  while [ $SECONDS -lt $end ]; do
    "$@" && return 0
    save_vm_logs
    sleep 0.5
  done
  "$@"
}
state_is() { [ "$(vm_state)" = "$1" ]; }
client_gone() { ! kill -0 "$client_pid" 2>/dev/null; }
client_said() { grep -qF "$1" "$pack/client.txt" 2>/dev/null; }
checkpointed() {
  grep -q '<cpu_time>[0-9.]*[1-9]' "$slot/vbox_checkpoint.xml" 2>/dev/null
}
send() { echo "$1" >&3 2>/dev/null || true; }

finish() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$client_pid" ] && kill -0 "$client_pid" 2>/dev/null; then
    kill "$client_pid" 2>/dev/null || true
    sleep 6
  fi
  save_vm_logs
  # Only the check's own VM, and only when its settings are in the check's slot.
  if registered && vbox showvminfo "$vm" --machinereadable 2>/dev/null |
      grep -qF "CfgFile=\"$slot/"; then
    echo "field-check: removing the VM the check made ($vm)"
    vbox controlvm "$vm" poweroff >/dev/null 2>&1 || true
    sleep 1
    vbox unregistervm "$vm" --delete >/dev/null 2>&1 || true
  fi
  vbox closemedium disk "$disk" >/dev/null 2>&1 || true
  vbox closemedium disk "$slot/vm_image.vdi" >/dev/null 2>&1 || true
  [ "$keep" = 1 ] && echo "field-check: the check's files are kept in $work" || rm -rf "$work"
}
trap finish EXIT

# ---- before: what VirtualBox is, and that the check's name is free ----------------------------
"$vbm" --version > "$pack/vboxmanage-version.txt" 2>&1 || true
vbox list hostinfo > "$pack/list-hostinfo.txt" 2>&1 || true
"$keldrun" --version > "$pack/keldrun-version.txt" 2>&1 || true
uname -a > "$pack/uname.txt" 2>&1 || true
vbox list vms > "$work/vms-before.txt" 2>/dev/null || true
if grep -qF "\"$vm\"" "$work/vms-before.txt"; then
  echo "field-check.sh: VirtualBox already has a VM named $vm; not touching it" >&2
  trap - EXIT
  rm -rf "$work"
  exit 1
fi
echo "field-check: $(head -n 1 "$pack/keldrun-version.txt") against $vbm" \
  "($(head -n 1 "$pack/vboxmanage-version.txt"))"

if vbox createmedium disk --filename "$disk" --size 16 --format VDI >"$work/createmedium.txt" \
    2>&1 &&
    vbox closemedium disk "$disk" >>"$work/createmedium.txt" 2>&1; then
  row disk "createmedium: a blank 16 MB disk" "$(stat -c %s "$disk") bytes" ok
else
  row disk "createmedium: a blank 16 MB disk" "$(tail -n 1 "$work/createmedium.txt")" FAILED
  exit 1
fi
cat > "$work/app/vbox_job.xml" <<'END'
<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>64</memory_size_mb>
  <enable_shared_directory/>
  <enable_vm_savestate_usage/>
  <fraction_done_filename>progress</fraction_done_filename>
  <completion_trigger_file>completion</completion_trigger_file>
</vbox_job>
END

# ---- the task ---------------------------------------------------------------------------------
# The client reads its commands from a pipe that the check writes into.
mkfifo "$work/control"
PATH=$(dirname "$vbm"):$PATH "$client" --slot-dir "$slot" --result "$result" \
  --checkpoint-period 5 --restarts 1 --retry-delay 2 --timeout 300 \
  --file "$work/app/vbox_job.xml" --file "$disk" -- "$keldrun" \
  < "$work/control" > "$pack/client.txt" 2>&1 &
client_pid=$!
exec 3> "$work/control"

wait_for 120 state_is running || true
row start "the VM runs" "$(vm_state)" "$(state_is running && echo ok || echo FAILED)"
send suspend
wait_for 30 state_is paused || true
row suspend "the VM is paused" "$(vm_state)" "$(state_is paused && echo ok || echo FAILED)"
send resume
wait_for 30 state_is running || true
row resume "the VM runs again" "$(vm_state)" "$(state_is running && echo ok || echo FAILED)"
# Long enough for keldrun to have measured the VM's CPU time (every 10 s): the checkpoint that
# the quit takes carries it, and the next run goes on from that snapshot.
sleep 15
send quit
wait_for 90 client_said "client: restarting" || true
quit_state=$(vm_state)
quit_marker=$(sed -n 's/^client: cirro_temporary_exit: //p' "$pack/client.txt" | head -n 1)
row quit "temporary exit, the VM saved and kept" "${quit_state:-gone}, delay ${quit_marker:-none}" \
  "$([ -n "$quit_marker" ] && [ "$quit_state" = saved ] && echo ok || echo FAILED)"
took=$(grep -c '^Command: .*snapshot .* take ' "$slot/vbox_trace.txt" 2>/dev/null || true)
row checkpoint "a snapshot; vbox_checkpoint.xml, CPU time" "take x${took:-0}, $(checkpointed &&
  echo written || echo none)" "$([ "${took:-0}" -ge 1 ] && checkpointed && echo ok || echo FAILED)"
wait_for 120 state_is running || true
restored=$(grep -c '^Command: .*restorecurrent' "$slot/vbox_trace.txt" 2>/dev/null || true)
row restart "runs again from the snapshot" "$(vm_state), restorecurrent x${restored:-0}" \
  "$(state_is running && [ "${restored:-0}" -ge 1 ] && echo ok || echo FAILED)"
# The guest's reports: its progress, then the completion trigger.
echo 1 > "$slot/shared/progress"
printf '0\n0\nthe field check is done\n' > "$slot/shared/completion"
wait_for 120 client_gone || true
status=0
wait "$client_pid" 2>/dev/null || status=$?
client_pid=""
finished=$(head -n 1 "$slot/cirro_finish_called" 2>/dev/null || echo none)
row completion "exit 0, finish marker 0" "exit $status, marker $finished" \
  "$([ "$status" = 0 ] && [ "$finished" = 0 ] && echo ok || echo FAILED)"
vbox list vms > "$work/vms-after.txt" 2>/dev/null || true
left=$(registered && echo "$vm registered" || true)
grep -qF "$slot/" <(vbox list hdds 2>/dev/null) && left="$left disk registered"
row clean-up "no VM, no disk of the task registered" "${left:-nothing left}" \
  "$([ -z "$left" ] && cmp -s "$work/vms-before.txt" "$work/vms-after.txt" && echo ok ||
     echo FAILED)"

# ---- the report -------------------------------------------------------------------------------
{
  printf '%-12s %-44s %-26s %s\n' step checked seen result
  printf '%s\n' "${rows[@]}"
} | tee "$pack/table.txt"
cp "$slot/stderr.txt" "$slot/vbox_trace.txt" "$pack/" 2>/dev/null || true
tar -C "$work" -czf "$archive" "$(basename "$pack")"
echo "field-check: report packed into $archive (attach it to your report)"
if [ "$failed" != 0 ]; then
  echo "field-check: some steps FAILED" >&2
  exit 1
fi
echo "field-check: every step passed"
