#!/usr/bin/env bash
# Builds keldrun with its test suite (AddressSanitizer and UndefinedBehaviorSanitizer on) into
# build/, runs every test with CTest (both labels: unit, the in-process tests next to the code,
# and scenario, the real-process ones of tests/), then runs the runtime's tests once more under
# ThreadSanitizer, builds for 32-bit x86 and runs the unit tests there, and runs every fuzz
# target of fuzz/ for a few seconds.
# Installs the build tools first when they are missing and we may (root).
set -euo pipefail
cd "$(dirname "$0")/.."

# apt-get, quiet: its output goes to a log that is shown only when it fails.
apt_log=$(mktemp)
trap 'rm -f "$apt_log"' EXIT
apt_quiet() {
  if ! DEBIAN_FRONTEND=noninteractive apt-get "$@" </dev/null >"$apt_log" 2>&1; then
    tail -20 "$apt_log" >&2
    return 1
  fi
}
can_apt() { [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; }

need_pkgs=()
command -v cmake >/dev/null 2>&1 || need_pkgs+=(cmake)
command -v g++ >/dev/null 2>&1 || need_pkgs+=(g++)
command -v make >/dev/null 2>&1 || need_pkgs+=(make)
[ -f /usr/include/gtest/gtest.h ] || need_pkgs+=(libgtest-dev googletest)
[ -f /usr/include/gmock/gmock.h ] || need_pkgs+=(libgmock-dev)
[ -d /usr/src/googletest ] || need_pkgs+=(googletest)  # its source: the 32-bit unit tests
command -v python3 >/dev/null 2>&1 || need_pkgs+=(python3)
if [ ${#need_pkgs[@]} -gt 0 ]; then
  if can_apt; then
    echo "test.sh: installing ${need_pkgs[*]} (the compiler, build tool and test framework of the suite)"
    apt_quiet update -qq
    apt_quiet install -y -qq "${need_pkgs[@]}"
  else
    echo "test.sh: missing ${need_pkgs[*]}; install them (apt-get) and run again" >&2
    exit 1
  fi
fi

# keldrun's field platform is 32-bit x86: the suite also builds it for that target. The 32-bit
# compiler is installed when we may; where it cannot be had, that build is skipped with a note.
can_m32() {
  # Headers and libraries the project uses, not just a linker that takes -m32.
  printf '#include <cerrno>\n#include <string>\n#include <thread>\n#include <sys/ipc.h>\nint main() { std::string s(1, char(errno)); std::thread t([] {}); t.join(); return s.size() == 1 ? 0 : 1; }\n' |
    g++ -m32 -pthread -x c++ - -o /dev/null >/dev/null 2>&1
}
if ! can_m32 && can_apt; then
  echo "test.sh: installing g++-multilib (the 32-bit x86 build; apt-get may also upgrade the C library, libc6, to match it)"
  { apt_quiet install -y -qq g++-multilib ||
    { apt_quiet update -qq && apt_quiet install -y -qq g++-multilib; }; } ||
    echo "test.sh: g++-multilib could not be installed" >&2
fi

# The fuzz targets need clang with its libFuzzer runtime (Debian: clang, libclang-rt-*-dev).
if ! scripts/fuzz.sh -c 2>/dev/null && can_apt; then
  echo "test.sh: installing clang (the fuzz targets of fuzz/ are built with clang's libFuzzer)"
  { apt_quiet install -y -qq clang || { apt_quiet update -qq && apt_quiet install -y -qq clang; }; } ||
    echo "test.sh: clang could not be installed" >&2
  if ! scripts/fuzz.sh -c 2>/dev/null; then
    rt=$(apt-cache search --names-only '^libclang-rt-[0-9]+-dev$' 2>/dev/null | awk '{print $1}' | sort -V | tail -1)
    if [ -n "$rt" ]; then
      echo "test.sh: installing $rt (clang's libFuzzer runtime)"
      apt_quiet install -y -qq "$rt" || echo "test.sh: $rt could not be installed" >&2
    fi
  fi
fi

# The seam: outside support/ only main and the runtime's default instance take the real clock
# or runner; nothing else reads a clock, sleeps or starts a process by itself. Comments and
# string literals are left out of the search; tests and their helpers may do as they like.
seam_allowed='^(driver/keldrun_main\.cpp|runtime/runtime_state\.cpp):.*(system_clock|system_process_runner)\(\)'
seam_calls='(^|[^._>a-zA-Z0-9])(time|gettimeofday|clock_gettime|now_seconds|monotonic_seconds|sleep_seconds|sleep|usleep|nanosleep|clock_nanosleep|fork|vfork|posix_spawnp?|exec[lv]p?e?|popen|system|system_clock|system_process_runner)[[:space:]]*\(|std::chrono::[a-z_]*_clock|this_thread::sleep_'
seam_breaks=$(git ls-files driver vm floppy runtime job records | grep -E '\.(cpp|h)$' |
  grep -vE '_test\.(cpp|h)$|(test_fakes|test_util|test_reader|vm_test_fixture)\.h$' |
  xargs awk '{ line = $0; sub(/^[[:space:]]*\/\/.*/, "", line); gsub(/"([^"\\]|\\.)*"/, "\"\"", line);
               print FILENAME ":" FNR ":" line }' |
  grep -E "$seam_calls" | grep -vE "$seam_allowed" || true)
if [ -n "$seam_breaks" ]; then
  echo "test.sh: the real clock or a process start outside the seam (support/env.h):" >&2
  echo "$seam_breaks" >&2
  exit 1
fi

jobs=$(nproc 2>/dev/null || echo 2)

cmake --preset test >/dev/null
cmake --build build -j "$jobs"
ctest_log=$(mktemp)
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 | tee "$ctest_log"
long_tests=$(grep '(Skipped)' "$ctest_log" | sed 's/^[[:space:]]*[0-9]* - //; s/ (Skipped)//' | tr '\n' ' ' || true)
rm -f "$ctest_log"

# A short fault soak: randomised whole tasks with VirtualBox faults, client actions and kill -9
# of keldrun, each checked for lost work, wrong endings and leftovers (see README).
scripts/soak.py --smoke --jobs 6 --seed "${SOAK_SEED:-smoke}"

# The admins' field check for a host with VirtualBox, here against the stand-in so it cannot rot.
fc_home=$(mktemp -d)
VBOX_USER_HOME=$fc_home PATH="$PWD/build/sim/bin:$PATH" scripts/field-check.sh \
  --keldrun build/keldrun --client build/sim/bin/cirro-client --out "$fc_home/report.tar.gz"
rm -rf "$fc_home"

# The runtime's timer thread shares its state with the main thread: check it for data races.
if [ -d runtime ] && ls runtime/*_test.cpp >/dev/null 2>&1; then
  cmake --preset tsan >/dev/null
  cmake --build build-tsan -j "$jobs" --target runtime_tests
  if [ -x build-tsan/runtime/runtime_tests ]; then
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      KELDRUN_BINARY_DIR="$PWD/build-tsan" build-tsan/runtime/runtime_tests --gtest_brief=1
  fi
fi
# keldrun and the stand-ins must build warning-free for 32-bit x86 (long and pointers 32 bits),
# and the unit tests pass there (GoogleTest built from its source with -m32).
if can_m32; then
  cmake --preset x86-32 >/dev/null
  cmake --build build-x86-32 -j "$jobs"
  ctest --test-dir build-x86-32 -L unit --output-on-failure -j "$jobs" --timeout 300
else
  echo "test.sh: no 32-bit compiler (g++-multilib): the 32-bit x86 build is skipped" >&2
fi

# Every fuzz target for a few seconds: a parser that crashes on its seeds or soon after fails.
if scripts/fuzz.sh -c 2>/dev/null; then
  scripts/fuzz.sh -t 3 -j "$jobs"
else
  echo "test.sh: no clang with libFuzzer: the fuzz targets are not built or run" >&2
fi

if [ -n "$long_tests" ]; then
  echo "test.sh: long tests skipped: $long_tests"
  echo "test.sh: run them with: KELDRUN_LONG_TESTS=1 ctest --test-dir build -R '$(echo $long_tests | tr ' ' '|')'"
fi
echo "test.sh: all tests passed"
