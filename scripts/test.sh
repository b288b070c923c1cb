#!/usr/bin/env bash
# Builds keldrun with its test suite (AddressSanitizer and UndefinedBehaviorSanitizer on) into
# build/, runs every test with CTest, then runs the runtime's tests once more under
# ThreadSanitizer. Installs the build tools first when they are missing and we may (root).
set -euo pipefail
cd "$(dirname "$0")/.."

need_pkgs=()
command -v cmake >/dev/null 2>&1 || need_pkgs+=(cmake)
command -v g++ >/dev/null 2>&1 || need_pkgs+=(g++)
command -v make >/dev/null 2>&1 || need_pkgs+=(make)
[ -f /usr/include/gtest/gtest.h ] || need_pkgs+=(libgtest-dev googletest)
[ -f /usr/include/gmock/gmock.h ] || need_pkgs+=(libgmock-dev)
if [ ${#need_pkgs[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "test.sh: installing ${need_pkgs[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq </dev/null
    apt-get install -y -qq "${need_pkgs[@]}" </dev/null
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
if ! can_m32 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "test.sh: installing g++-multilib"
  { DEBIAN_FRONTEND=noninteractive apt-get install -y -qq g++-multilib </dev/null ||
    { apt-get update -qq </dev/null &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq g++-multilib </dev/null; }; } ||
    echo "test.sh: g++-multilib could not be installed" >&2
fi

jobs=$(nproc 2>/dev/null || echo 2)

cmake --preset test >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

# The runtime's timer thread shares its state with the main thread: check it for data races.
if [ -d runtime ] && ls runtime/*_test.cpp >/dev/null 2>&1; then
  cmake --preset tsan >/dev/null
  cmake --build build-tsan -j "$jobs" --target runtime_tests
  if [ -x build-tsan/runtime/runtime_tests ]; then
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      KELDRUN_BINARY_DIR="$PWD/build-tsan" build-tsan/runtime/runtime_tests --gtest_brief=1
  fi
fi
# keldrun and the stand-ins must build warning-free for 32-bit x86 (long and pointers 32 bits).
if can_m32; then
  cmake --preset x86-32 >/dev/null
  cmake --build build-x86-32 -j "$jobs"
else
  echo "test.sh: no 32-bit compiler (g++-multilib): the 32-bit x86 build is skipped" >&2
fi

echo "test.sh: all tests passed"
