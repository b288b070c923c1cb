// Stands in front of a VBoxManage (installed under that name first on PATH by
// bench/task_costs.sh): runs the program named by KELDRUN_BENCH_VBOXMANAGE with the same
// arguments and exit status, and appends one line to the file KELDRUN_BENCH_STAMPS:
//   <start> <end> <pid> <subcommand> <parent pid> <action> <cpu>
// with the wall-clock start and end in seconds (microseconds), so that a benchmark can count
// the calls of several tasks at once in any window of time; <action> is the word after the
// VM's name ("pause", "take", ...; "-" when there is none) and <cpu> the CPU seconds the run
// took (user and system, its children included).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static double wall_seconds() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

int main(int argc, char** argv) {
  const char* real = getenv("KELDRUN_BENCH_VBOXMANAGE");
  const char* stamps = getenv("KELDRUN_BENCH_STAMPS");
  if (!real || !*real) {
    fprintf(stderr, "keldrun_call_stamp: KELDRUN_BENCH_VBOXMANAGE is not set\n");
    return 1;
  }
  double start = wall_seconds();
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    argv[0] = const_cast<char*>(real);
    execv(real, argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  memset(&usage, 0, sizeof usage);
  while (wait4(child, &status, 0, &usage) < 0) {
  }
  double end = wall_seconds();
  double cpu = (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
               (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  if (stamps && *stamps) {
    const char* sub = "-";
    const char* action = "-";
    int at = 1;
    for (; at < argc; ++at) {
      if (argv[at][0] != '-') {
        sub = argv[at];
        break;
      }
    }
    // "controlvm NAME pause", "snapshot NAME take ...": the word after the VM's name.
    if (at + 2 < argc && argv[at + 2][0] != '-' && argv[at + 2][0] != '\0') action = argv[at + 2];
    char line[320];
    int n = snprintf(line, sizeof line, "%.6f %.6f %d %.64s %d %.32s %.6f\n", start, end,
                     (int)getpid(), sub, (int)getppid(), action, cpu);
    int fd = open(stamps, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      if (n > 0 && write(fd, line, (size_t)n) < 0) {
      }
      close(fd);
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
