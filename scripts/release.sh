#!/usr/bin/env bash
# Builds the binaries a project ships to its volunteers into dist/, and checks them.
#
#   scripts/release.sh [--debian11 DIR] [--no-build]        (JOBS=N: parallel build jobs)
#
# For x86_64 and i686: keldrun, fully static (-O2 -g, 64-bit file interface), stripped, its
# debug information split off beside it (found by build-id or the debug link):
#   dist/keldrun_<version>_<arch>-pc-linux-gnu  and  ....debug
# and the stand-ins (VBoxManage, vbox-sim-vm, cirro-client), static too, for an admin's bench:
#   dist/standins_<version>_<arch>-pc-linux-gnu/<program>  and  <program>.debug
# dist/SHA256SUMS holds the sums of all of them (`cd dist && sha256sum -c SHA256SUMS`).
#
# Every binary is checked: no dynamic section (no NEEDED entry, no loader), its architecture,
# a build-id shared with its debug file; keldrun's `--version`. As root, each keldrun then runs
# a whole task (start, suspend, resume, completion) under the static client stand-in against
# the static VirtualBox stand-in, inside an empty root that holds only those binaries; without
# root that step is skipped and says so. --debian11 DIR runs the same task in an old
# distribution: x86_64 in DIR/bullseye-amd64, i686 in DIR/bullseye-i386, Debian 11 roots that
# it makes with debootstrap when they are not there yet (skipped, with a line, when it cannot
# fetch them). --no-build checks the dist/ there is.
# Any failed check ends the script with status 1 after the table.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_dir=""
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --debian11) debian_dir=${2:?--debian11 needs a folder for the roots}; shift ;;
    --no-build) build=0 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "release.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

version=$(sed -n 's/^project(keldrun VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "release.sh: no version in CMakeLists.txt's project()" >&2; exit 1; }
commit=$(git rev-parse --short=12 HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD 2>/dev/null || commit="$commit-modified"
arches=(x86_64 i686)
programs=(VBoxManage vbox-sim-vm cirro-client)
failed=0
fail() { echo "release.sh: FAILED: $*" >&2; failed=1; }

# ---- tools ------------------------------------------------------------------------------------
need_tools() {
  local pkgs=()
  command -v cmake >/dev/null 2>&1 || pkgs+=(cmake)
  command -v g++ >/dev/null 2>&1 || pkgs+=(g++)
  command -v make >/dev/null 2>&1 || pkgs+=(make)
  command -v objcopy >/dev/null 2>&1 || pkgs+=(binutils)
  printf 'int main() {}\n' | g++ -m32 -static -x c++ - -o /dev/null >/dev/null 2>&1 ||
    pkgs+=(g++-multilib)
  [ ${#pkgs[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "release.sh: installing ${pkgs[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq "${pkgs[@]}" \
      </dev/null >/dev/null ||
      { apt-get -qq update </dev/null >/dev/null &&
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
          "${pkgs[@]}" </dev/null >/dev/null; }
  else
    echo "release.sh: missing ${pkgs[*]}; install them (apt-get) and run again" >&2
    exit 1
  fi
}

# ---- build ------------------------------------------------------------------------------------
triple() { echo "$1-pc-linux-gnu"; }

# Strips `built` into `out`, with the debug information in out.debug and a debug link to it.
ship() {
  local built=$1 out=$2
  objcopy --only-keep-debug "$built" "$out.debug"
  objcopy --strip-all --add-gnu-debuglink="$out.debug" "$built" "$out"
  chmod 0644 "$out.debug"
  chmod 0755 "$out"
}

build_arch() {
  local arch=$1 b=build-dist-$1 t
  t=$(triple "$arch")
  cmake --preset "dist-$arch" -DKELDRUN_COMMIT="$commit" >/dev/null
  cmake --build "$b" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" \
    --target keldrun "${programs[@]}" >/dev/null
  mkdir -p "dist/standins_${version}_$t"
  ship "$b/keldrun" "dist/keldrun_${version}_$t"
  for p in "${programs[@]}"; do ship "$b/sim/bin/$p" "dist/standins_${version}_$t/$p"; done
}

# ---- checks -----------------------------------------------------------------------------------
build_id() { readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: *//p'; }

# Prints "static" when the binary has no dynamic section and no loader; else what it needs
# (one word: the table's column).
linkage() {
  local needed
  needed=$(readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd,)
  if [ -n "$needed" ]; then echo "needs:$needed"
  elif readelf -l "$1" 2>/dev/null | grep -q 'INTERP'; then echo "loader"
  elif readelf -d "$1" 2>/dev/null | grep -q 'There is no dynamic section'; then echo static
  else echo "dynamic"
  fi
}

machine_of() {
  case "$(readelf -h "$1" 2>/dev/null | sed -n 's/^ *Machine: *//p')" in
    *X86-64*) echo x86_64 ;;
    *80386*) echo i686 ;;
    *) echo unknown ;;
  esac
}

# One line of the table, with the checks every binary gets; the task column is filled later.
declare -A result
check_binary() {
  local arch=$1 f=$2 link mach id
  link=$(linkage "$f")
  mach=$(machine_of "$f")
  id=$(build_id "$f")
  [ "$link" = static ] || fail "$f: $link"
  [ "$mach" = "$arch" ] || fail "$f: architecture $mach, not $arch"
  if [ -z "$id" ] || [ "$id" != "$(build_id "$f.debug")" ]; then
    fail "$f: no build-id shared with $f.debug"
    id=none
  fi
  result[$f]="$link $mach ${id:0:8}"
}

check_version() {
  local arch=$1 f=$2 want got
  want="keldrun $version ($(triple "$arch"), commit $commit)"
  got=$("$f" --version 2>&1) || true
  if [ "$got" = "$want" ]; then
    result[$f]="${result[$f]} ok"
  else
    fail "$f --version: '$got', not '$want'"
    result[$f]="${result[$f]} wrong"
  fi
}

# ---- the whole task in a root ----------------------------------------------------------------
# Copies keldrun and the stand-ins of `arch` into ROOT/opt/keldrun-check/bin, runs one task
# there under chroot (proc mounted for it), and sets `task_out` to what the task came to.
# Everything it put into the root is removed again, so a distribution's root serves many runs.
mounted=""
trap '[ -z "$mounted" ] || umount "$mounted"' EXIT
task_in_root() {
  local arch=$1 root=$2 t c=/opt/keldrun-check rc=0 chroot vms
  chroot=$(command -v chroot)
  t=$(triple "$arch")
  rm -rf "$root$c"
  mkdir -p "$root$c/bin" "$root$c/app" "$root$c/vbox" "$root$c/tmp" "$root/proc" "$root/dev"
  cp "dist/keldrun_${version}_$t" "$root$c/bin/keldrun"
  for p in "${programs[@]}"; do cp "dist/standins_${version}_$t/$p" "$root$c/bin/$p"; done
  [ -e "$root/dev/null" ] || mknod -m 0666 "$root/dev/null" c 1 3
  cat > "$root$c/app/vbox_job.xml" <<'END'
<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>256</memory_size_mb>
  <enable_shared_directory/>
  <fraction_done_filename>progress</fraction_done_filename>
  <completion_trigger_file>completion</completion_trigger_file>
</vbox_job>
END
  head -c 1048576 /dev/zero > "$root$c/app/vm_image.vdi"
  printf 'at 4 progress 0.5\nat 8 progress 1\nat 8 complete 0 0 all done\n' \
    > "$root$c/vbox/guest-scenario.txt"
  mount -t proc proc "$root/proc"
  mounted=$root/proc
  env -i PATH=$c/bin HOME=$c VBOX_USER_HOME=$c/vbox TMPDIR=$c/tmp "$chroot" "$root" \
    $c/bin/cirro-client --no-stdin --timeout 120 --slot-dir $c/slot \
    --file $c/app/vbox_job.xml --file $c/app/vm_image.vdi --at 3:suspend --at 6:resume \
    -- $c/bin/keldrun > "$root$c/client.txt" 2>&1 </dev/null || rc=$?
  vms=$(env -i PATH=$c/bin VBOX_USER_HOME=$c/vbox "$chroot" "$root" $c/bin/VBoxManage -q list vms \
    2>&1 || true)
  umount "$root/proc"
  mounted=""
  task_out=$(task_verdict "$root$c" "$rc" "$vms")
  if [ "${task_out%% *}" != ok ]; then
    fail "the task of $arch in $root: $task_out (its files: build-dist-failed-$arch/)"
    rm -rf "build-dist-failed-$arch"
    cp -r "$root$c" "build-dist-failed-$arch" || true
  fi
  rm -rf "${root:?}$c"
}

# "ok ..." when the task went through start, suspend, resume and completion and left no VM.
task_verdict() {
  local d=$1 rc=$2 vms=$3 log=$1/slot/stderr.txt
  [ "$rc" = 0 ] || { echo "status $rc: $(tail -n 3 "$d/client.txt" | tr '\n' ' ')"; return; }
  [ "$(cat "$d/slot/cirro_finish_called" 2>/dev/null)" = "0" ] ||
    { echo "no finish marker 0"; return; }
  for step in "keldrun ($version): starting" "Successfully started VM." "VM Completion"; do
    grep -qF "$step" "$log" 2>/dev/null || { echo "not logged: $step"; return; }
  done
  for step in pause resume; do
    grep -q "\"controlvm\".*\"$step\"" "$d/vbox/vbox-sim-calls.txt" 2>/dev/null ||
      { echo "the VM was never told to $step"; return; }
  done
  [ -z "$vms" ] || { echo "left registered: $vms"; return; }
  echo "ok (started, suspended, resumed, completed; nothing left)"
}

# The Debian 11 roots in `dir`, made with debootstrap where missing; 1 when one cannot be had.
debootstrap_roots() {
  local dir=$1 deb
  if [ "$(id -u)" != 0 ]; then
    echo "release.sh: SKIPPED the Debian 11 run: it needs root (chroot, mount, debootstrap)"
    return 1
  fi
  mkdir -p "$dir"
  for deb in amd64 i386; do
    [ -x "$dir/bullseye-$deb/bin/sh" ] && continue
    command -v debootstrap >/dev/null 2>&1 || {
      echo "release.sh: SKIPPED the Debian 11 run: no debootstrap (apt-get install debootstrap)"
      return 1; }
    echo "release.sh: fetching a Debian 11 root ($deb) with debootstrap into $dir/bullseye-$deb"
    if ! debootstrap --variant=minbase --arch="$deb" bullseye "$dir/bullseye-$deb" \
        http://deb.debian.org/debian >"$dir/debootstrap-$deb.log" 2>&1; then
      echo "release.sh: SKIPPED the Debian 11 run: debootstrap could not make the root" \
        "(see $dir/debootstrap-$deb.log)"
      return 1
    fi
  done
}

# ---- main -------------------------------------------------------------------------------------
need_tools
if [ "$build" = 1 ]; then
  rm -rf dist
  mkdir -p dist
  for arch in "${arches[@]}"; do
    echo "release.sh: building keldrun $version ($commit) for $arch"
    build_arch "$arch"
  done
  (cd dist && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
    xargs sha256sum > SHA256SUMS)
fi
(cd dist && sha256sum --quiet -c SHA256SUMS) || fail "dist/SHA256SUMS does not match"

declare -A task
for arch in "${arches[@]}"; do
  t=$(triple "$arch")
  k=dist/keldrun_${version}_$t
  check_binary "$arch" "$k"
  check_version "$arch" "$k"
  for p in "${programs[@]}"; do check_binary "$arch" "dist/standins_${version}_$t/$p"; done
done

if [ "$(id -u)" = 0 ] && command -v chroot >/dev/null 2>&1; then
  for arch in "${arches[@]}"; do
    empty=$(mktemp -d "${TMPDIR:-/tmp}/keldrun-empty-root.XXXXXX")
    task_in_root "$arch" "$empty"
    task[$arch]=$task_out
    rm -rf "$empty"
  done
else
  echo "release.sh: SKIPPED the whole task in an empty root: it needs root (chroot, mount)"
fi

debian_roots=()
if [ -n "$debian_dir" ] && debootstrap_roots "$debian_dir"; then
  debian_roots=("x86_64:$debian_dir/bullseye-amd64" "i686:$debian_dir/bullseye-i386")
fi
declare -A debian
for entry in "${debian_roots[@]}"; do
  arch=${entry%%:*}
  task_in_root "$arch" "${entry#*:}"
  debian[$arch]=$task_out
done

printf '\n%-52s %9s  %-7s %-7s %-9s %s\n' binary bytes linkage arch build-id version
for arch in "${arches[@]}"; do
  t=$(triple "$arch")
  for f in "dist/keldrun_${version}_$t" "${programs[@]/#/dist/standins_${version}_$t/}"; do
    read -r link mach id ver <<<"${result[$f]}"
    printf '%-52s %9s  %-7s %-7s %-9s %s\n' "${f#dist/}" "$(stat -c %s "$f")" "$link" "$mach" \
      "$id" "${ver:--}"
  done
done
echo
for arch in "${arches[@]}"; do
  [ -n "${task[$arch]:-}" ] && echo "task of keldrun $arch in an empty root: ${task[$arch]}"
  [ -n "${debian[$arch]:-}" ] && echo "task of keldrun $arch in Debian 11: ${debian[$arch]}"
done
if [ "$failed" != 0 ]; then
  echo "release.sh: some checks FAILED (above)" >&2
  exit 1
fi
echo "release.sh: dist/ is ready; verify with: (cd dist && sha256sum -c SHA256SUMS)"
