// Stands in front of a VBoxManage (installed under that name first on PATH by
// bench/task_costs.sh): runs the program named by KELDRUN_BENCH_VBOXMANAGE with the same
// arguments and exit status, and appends one line to the file KELDRUN_BENCH_STAMPS:
//   <start> <end> <pid> <subcommand> <parent pid>
// with the wall-clock start and end in seconds (microseconds), so that a benchmark can count
// the calls of several tasks at once in any window of time.
#include <fcntl.h>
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
  while (waitpid(child, &status, 0) < 0) {
  }
  double end = wall_seconds();
  if (stamps && *stamps) {
    const char* sub = "-";
    for (int i = 1; i < argc; ++i) {
      if (argv[i][0] != '-') {
        sub = argv[i];
        break;
      }
    }
    char line[256];
    int n = snprintf(line, sizeof line, "%.6f %.6f %d %.64s %d\n", start, end, (int)getpid(), sub,
                     (int)getppid());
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
