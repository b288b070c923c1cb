#include "runtime/finish.h"

#include <errno.h>
#include <fcntl.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "runtime/exit_statuses.h"
#include "runtime/procinfo.h"
#include "runtime/runtime_state.h"
#include "support/clock.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/util.h"
#include "support/xml_reader.h"

namespace {

constexpr int kPathSize = 4096;
// 2 MiB (2 * 1024 * 1024), the limit for each stream until set_output_size_limits changes it.
constexpr double kDefaultSizeLimit = 2097152;
constexpr int kNoStatusYet = STATUS_CRASHED_BEFORE_ANY;
constexpr int kMaxFrames = 64;

// Everything diagnostics_setup decides, kept for later calls. The sizes are running counts, not
// readings of the files: they start from the file's length when appending and grow only by what
// trace_msg prints.
struct DIAGNOSTICS {
  bool set_up = false;
  int flags = 0;
  char stdout_txt[kPathSize] = {0};
  char stdout_old[kPathSize] = {0};
  char stderr_txt[kPathSize] = {0};
  char stderr_old[kPathSize] = {0};
  bool stdout_redirected = false;
  bool stderr_redirected = false;
  double stdout_size = 0;
  double stderr_size = 0;
  double stdout_limit = kDefaultSizeLimit;
  double stderr_limit = kDefaultSizeLimit;
  char cirro_dir[kPathSize] = {0};
  char symstore[256] = {0};
  bool proxy_in_use = false;
  char proxy[256] = {0};
};

DIAGNOSTICS g_diag;

// Read by the crash handler, which may run in any thread.
std::atomic<int> g_last_exit_status{kNoStatusYet};

// A file that cannot be measured, such as one not yet written, counts as empty.
double size_or_zero(const char* path) {
  double size = 0;
  if (file_size(path, size)) return 0;
  return size;
}

// Uses plain write() because the crash handler calls it, and stdio may be in the middle of an
// operation when a signal arrives. Short writes are continued and interrupted ones repeated; other
// failures drop the rest of the text.
void write_text(const char* text) {
  size_t len = strlen(text);
  while (len > 0) {
    ssize_t n = write(STDERR_FILENO, text, len);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text += n;
    len -= static_cast<size_t>(n);
  }
}

// Decimal digits of a number, without the C library's formatting.
void write_decimal(int value) {
  if (value < 0) {
    write_text("-");
    value = -value;
  }
  char digits[16];
  int i = static_cast<int>(sizeof digits) - 1;
  digits[i] = 0;
  // Fills the buffer from the end. For 193 it stores '3', '9' and '1' at indexes 14, 13 and 12,
  // then prints from 12. Testing after the first digit makes 0 print as "0".
  do {
    digits[--i] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && i > 0);
  write_text(digits + i);
}

// Null for a signal not listed. `goes_on` is set for the signals after which the process continues
// instead of ending.
const char* signal_text(int signal_number, bool& goes_on) {
  goes_on = false;
  switch (signal_number) {
    case SIGHUP: goes_on = true; return "SIGHUP: terminal line hangup\n";
    case SIGINT: return "SIGINT: interrupt program\n";
    case SIGILL: return "SIGILL: illegal instruction\n";
    case SIGABRT: return "SIGABRT: abort called\n";
    case SIGBUS: return "SIGBUS: bus error\n";
    case SIGSEGV: return "SIGSEGV: segmentation violation\n";
    case SIGPIPE: goes_on = true; return "SIGPIPE: write on a pipe with no reader\n";
    case SIGSYS: return "SIGSYS: system call given invalid argument\n";
    default: return nullptr;
  }
}

// What the client wants us to know about itself and the proxy, from "init_data.xml".
void read_client_info() {
  FILE* f = open_file("init_data.xml", "r");
  if (!f) return;
  char line[256];
  char host[256] = {0};
  int port = 0;
  // Works line by line without an XML parser, so a value is found only when it stands on the same
  // line as its start tag. The first tag matched on a line decides, and reading ends at the
  // closing tag.
  while (fgets(line, sizeof line, f)) {
    if (strstr(line, "</app_init_data>")) break;
    if (strstr(line, "<cirro_dir>")) {
      parse_line_str(line, "<cirro_dir>", g_diag.cirro_dir, sizeof g_diag.cirro_dir);
    } else if (strstr(line, "<symstore>")) {
      parse_line_str(line, "<symstore>", g_diag.symstore, sizeof g_diag.symstore);
    } else if (strstr(line, "<use_http_proxy/>")) {
      g_diag.proxy_in_use = true;
    } else if (strstr(line, "<http_server_name>")) {
      parse_line_str(line, "<http_server_name>", host, sizeof host);
    } else if (const char* p = strstr(line, "<http_server_port>")) {
      errno = 0;
      // Base 0 also accepts hexadecimal and octal: "0x50" gives 80. A number outside int's range
      // leaves the port as it was.
      long value = strtol(p + strlen("<http_server_port>"), nullptr, 0);
      if (errno == 0 && value >= INT_MIN && value <= INT_MAX) port = static_cast<int>(value);
    }
  }
  fclose(f);
  // Put together after the loop because host, port and the proxy flag may come in any order. Host
  // "proxy" and port 8080 give "proxy:8080"; without a port element the text ends in ":0".
  if (g_diag.proxy_in_use) {
    char port_text[16];
    snprintf(port_text, sizeof port_text, ":%d", port);
    copy_string_bounded(g_diag.proxy, host, sizeof g_diag.proxy);
    append_string_bounded(g_diag.proxy, port_text, sizeof g_diag.proxy);
  }
}

// "<dir>/<base><ext>" (or "<base><ext>" without a directory), cut to the path size.
void output_file_name(char* out, const char* dir, const char* base, const char* ext) {
  out[0] = 0;
  if (dir) {
    append_string_bounded(out, dir, kPathSize);
    append_string_bounded(out, "/", kPathSize);
  }
  append_string_bounded(out, base, kPathSize);
  append_string_bounded(out, ext, kPathSize);
}

// A marker file is whole or absent: written to a temporary file, checked, synced and renamed
// into place. A full disk or a read-only slot is said on standard error.
int write_marker(const char* name, const std::string& text) {
  int rc = replace_file_durably(name, text);
  if (rc) {
    char buf[256];
    fprintf(stderr, "%s Can't write %s (%d: %s)\n", log_prefix(buf, sizeof buf), name, rc,
            error_text(rc));
  }
  return rc;
}

// Standard error is moved onto the file only once the file is open: a redirection that
// fails leaves it where it was, so that what follows (the slot that cannot be written) is
// still said somewhere.
bool reopen_stderr(const char* mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode[0] == 'a' ? O_APPEND : O_TRUNC);
  int fd = open(g_diag.stderr_txt, flags, 0644);
  if (fd < 0) return false;
  fflush(stderr);
  bool moved = dup2(fd, STDERR_FILENO) == STDERR_FILENO;
  close(fd);
  if (!moved) return false;
  clearerr(stderr);  // stderr itself stays unbuffered, as it starts
  g_diag.stderr_redirected = true;
  return true;
}

// Unlike stderr, stdout keeps its buffering, so it has to be flushed before _exit or before its
// file is copied.
bool reopen_stdout(const char* mode) {
  if (!freopen(g_diag.stdout_txt, mode, stdout)) return false;
  g_diag.stdout_redirected = true;
  return true;
}

}  // namespace

// ---- finish and temporary exit ----

void cirro_finish(int status) { cirro_finish_with_message(status, nullptr, false); }

void cirro_finish_with_message(int status, const char* message, bool notice) {
  char buf[256];
  runtime_state.fraction_done = 1.0;
  fprintf(stderr, "%s called cirro_finish(%d)\n", log_prefix(buf, sizeof buf), status);
  // The timer thread sends its last automatic status in these two seconds.
  runtime_state.finishing = true;
  runtime_clock().sleep(2);
  runtime_state.timer_done = true;
  if (runtime_state.options.owns_slot) {
    std::string text = std::to_string(status) + "\n";
    if (message) text += std::string(message) + "\n" + (notice ? "notice" : "") + "\n";
    if (write_marker(CIRRO_FINISH_CALLED_FILE, text)) {
      // No marker is better than a torn one, but without it the client would take the
      // process's status for the task's: the run ends as one that failed, and the next run
      // of the task finds its ending again.
      fprintf(stderr, "%s The task's ending (%d) is not recorded; this run ends with %d\n",
              log_prefix(buf, sizeof buf), status, STATUS_RUN_FAILED);
      exit_runtime(STATUS_RUN_FAILED);
    }
  }
  exit_runtime(status);
}

int cirro_temporary_exit(int delay, const char* reason, bool notice) {
  std::string text = std::to_string(delay) + "\n";
  if (reason) {
    text += std::string(reason) + "\n";
    if (notice) text += "notice\n";
  }
  if (write_marker(CIRRO_TEMPORARY_EXIT_FILE, text)) return ERR_FOPEN;
  exit_runtime(0);
}

namespace {

// Shared by both exits. The status is recorded last, so a crash signal during these steps still
// ends the process with the earlier value, while one during the exit handlers that follow ends it
// with `status`.
void run_exit_steps(int status) {
  release_slot_lock_for_exit();
  if (runtime_state.options.control_descendants) terminate_descendants(0, runtime_clock());
  diagnostics_close();
  // Needed for the tick path: _exit does not write out stdio buffers.
  fflush(nullptr);
  g_last_exit_status = status;
}

}  // namespace

// The ordinary way out: exit() runs the registered handlers and static destructors.
void exit_runtime(int status) {
  run_exit_steps(status);
  exit(status);
}

void exit_runtime_from_tick(int status) {
  run_exit_steps(status);
  // The tick handler may have interrupted anything, the allocator included: exit handlers
  // and destructors must not run here.
  _exit(status);
}

int last_exit_status() { return g_last_exit_status; }

// ---- crash signals ----

extern "C" void cirro_catch_signal(int signal_number) {
  bool goes_on = false;
  if (const char* text = signal_text(signal_number, goes_on)) {
    write_text(text);
  } else {
    write_text("unknown signal ");
    write_decimal(signal_number);
    write_text("\n");
  }
  // Returning resumes the interrupted code. After SIGPIPE the failed write then reports its error
  // to its caller.
  if (goes_on) return;
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  write_text("Stack trace (");
  if (n > 0) write_decimal(n);
  write_text(" frames):\n");
  // Writes straight to the descriptor; backtrace_symbols would allocate memory, which a crashed
  // process may no longer be able to do.
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  write_text("\nExiting...\n");
  // The parent sees only the low eight bits: a recorded -148 arrives as 108, and the initial 193
  // unchanged.
  _exit(g_last_exit_status);
}

int install_signal_handlers() {
  // The first backtrace() loads the unwinder; do it now rather than inside a crash.
  void* warm[2];
  backtrace(warm, 2);
  const int signals[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};
  for (int sig : signals) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action)) return ERR_SIGNAL_OP;
    // A signal that is already ignored stays ignored, for example a SIGPIPE setting inherited from
    // the parent process.
    if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN) continue;
    // Only the handler and one flag change; the mask and other flags are those just read.
    action.sa_handler = cirro_catch_signal;
    action.sa_flags &= ~SA_SIGINFO;  // the handler takes the plain one-argument form
    if (sigaction(sig, &action, nullptr)) return ERR_SIGNAL_OP;
  }
  return 0;
}

// ---- diagnostics ----

int cirro_setup_diagnostics(int flags) {
  return diagnostics_setup(flags | CIRRO_DIAG_CLIENT_INFO, "stdout", "stderr");
}

int cirro_setup_graphics_diagnostics(int flags) {
  return diagnostics_setup(flags | CIRRO_DIAG_CLIENT_INFO, "stdoutgfx", "stderrgfx");
}

// Refuses a second call until diagnostics_close. The steps are ordered: names first, then
// archiving, then redirection, then the signal handlers.
int diagnostics_setup(int flags, const char* stdout_prefix, const char* stderr_prefix) {
  if (g_diag.set_up) return ERR_INVALID_PARAM;
  // The limits survive the reset below, so set_output_size_limits may be called before the setup.
  const double stdout_limit = g_diag.stdout_limit;
  const double stderr_limit = g_diag.stderr_limit;
  g_diag = DIAGNOSTICS();
  g_diag.stdout_limit = stdout_limit;
  g_diag.stderr_limit = stderr_limit;
  g_diag.set_up = true;
  g_diag.flags = flags;
  // Append and overwrite exclude each other for the same stream.
  if (((flags & CIRRO_DIAG_REDIRECT_STDERR) && (flags & CIRRO_DIAG_REDIRECT_STDERR_OVERWRITE)) ||
      ((flags & CIRRO_DIAG_REDIRECT_STDOUT) && (flags & CIRRO_DIAG_REDIRECT_STDOUT_OVERWRITE))) {
    return ERR_INVALID_PARAM;
  }
  if (!stdout_prefix || !stderr_prefix) return ERR_INVALID_PARAM;

  // Output goes to ".CIRRO" under the home directory instead of the working directory, and the
  // directory is made when needed.
  if (flags & CIRRO_DIAG_PER_USER_DIR) {
    char dir[kPathSize] = {0};
    const char* home = getenv("HOME");
    copy_string_bounded(dir, home ? home : "", kPathSize);
    append_string_bounded(dir, "/.CIRRO", kPathSize);
    if (!is_directory(dir)) make_dir(dir);
    output_file_name(g_diag.stdout_txt, dir, stdout_prefix, ".txt");
    output_file_name(g_diag.stdout_old, dir, stdout_prefix, ".old");
    output_file_name(g_diag.stderr_txt, dir, stderr_prefix, ".txt");
    output_file_name(g_diag.stderr_old, dir, stderr_prefix, ".old");
  } else {
    output_file_name(g_diag.stdout_txt, nullptr, stdout_prefix, ".txt");
    output_file_name(g_diag.stdout_old, nullptr, stdout_prefix, ".old");
    output_file_name(g_diag.stderr_txt, nullptr, stderr_prefix, ".txt");
    output_file_name(g_diag.stderr_old, nullptr, stderr_prefix, ".old");
  }

  // Has to come before the redirection, since opening with "w" would empty the file before it
  // could be copied.
  if (flags & CIRRO_DIAG_ARCHIVE_STDERR) copy_file(g_diag.stderr_txt, g_diag.stderr_old);
  if (flags & CIRRO_DIAG_ARCHIVE_STDOUT) copy_file(g_diag.stdout_txt, g_diag.stdout_old);

  if (flags & CIRRO_DIAG_REDIRECT_STDERR) {
    // Text from earlier runs counts towards the limit, as appending keeps it in the file.
    g_diag.stderr_size = size_or_zero(g_diag.stderr_txt);
    if (!reopen_stderr("a")) return ERR_FOPEN;
  }
  if (flags & CIRRO_DIAG_REDIRECT_STDERR_OVERWRITE) {
    if (!reopen_stderr("w")) return ERR_FOPEN;
  }
  if (flags & CIRRO_DIAG_REDIRECT_STDOUT) {
    g_diag.stdout_size = size_or_zero(g_diag.stdout_txt);
    if (!reopen_stdout("a")) return ERR_FOPEN;
  }
  if (flags & CIRRO_DIAG_REDIRECT_STDOUT_OVERWRITE) {
    if (!reopen_stdout("w")) return ERR_FOPEN;
  }

  // Installed only after the redirections have succeeded, so a file that cannot be opened leaves
  // the signal handling as it was.
  if (install_signal_handlers()) return ERR_SIGNAL_OP;
  if (flags & CIRRO_DIAG_CLIENT_INFO) read_client_info();
  return 0;
}

// Only allows a new setup. Names, flags and redirections stay in force.
void diagnostics_close() { g_diag.set_up = false; }

namespace {

// The timer thread cycles the files while the main line traces into them.
std::mutex g_output_size_lock;

// What the redirected stream's file holds now: every line counts, not only the traces.
double written_size(int fd, double counted) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<double>(st.st_size) : counted;
}

}  // namespace

int trace_msg(const char* format, ...) {
  const bool to_stderr = g_diag.flags & CIRRO_DIAG_TRACE_TO_STDERR;
  const bool to_stdout = g_diag.flags & CIRRO_DIAG_TRACE_TO_STDOUT;
  if (!to_stderr && !to_stdout) return 0;
  char when[64] = {0};
  time_t t = static_cast<time_t>(runtime_clock().now());
  char scratch[64];
  if (ctime_r(&t, scratch)) copy_string_bounded(when, scratch, sizeof when);
  if (char* p = strrchr(when, '\n')) *p = 0;
  if (char* p = strrchr(when, '\r')) *p = 0;
  char message[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (to_stderr) {
    int n = fprintf(stderr, "[%s] TRACE: %s\n", when, message);
    std::lock_guard<std::mutex> hold(g_output_size_lock);
    if (n > 0) g_diag.stderr_size += n;
  }
  if (to_stdout) {
    int n = fprintf(stdout, "[%s] TRACE: %s\n", when, message);
    std::lock_guard<std::mutex> hold(g_output_size_lock);
    if (n > 0) g_diag.stdout_size += n;
  }
  return 0;
}

int cycle_output_files() {
  std::lock_guard<std::mutex> hold(g_output_size_lock);
  if ((g_diag.flags & CIRRO_DIAG_REDIRECT_STDERR) && g_diag.stderr_redirected) {
    g_diag.stderr_size = written_size(STDERR_FILENO, g_diag.stderr_size);
  }
  if ((g_diag.flags & CIRRO_DIAG_REDIRECT_STDERR) && g_diag.stderr_size > g_diag.stderr_limit) {
    if (!g_diag.stderr_redirected) return ERR_FOPEN;
    fflush(stderr);
    // Moved aside whole, so that a line written meanwhile by the other thread lands in one of
    // the two files; a copy is the way back where the move is refused.
    if (rename(g_diag.stderr_txt, g_diag.stderr_old) != 0) {
      copy_file(g_diag.stderr_txt, g_diag.stderr_old);
    }
    g_diag.stderr_size = 0;
    if (!reopen_stderr("w")) return ERR_FOPEN;
  }
  if ((g_diag.flags & CIRRO_DIAG_REDIRECT_STDOUT) && g_diag.stdout_size > g_diag.stdout_limit) {
    if (!g_diag.stdout_redirected) return ERR_FOPEN;
    fflush(stdout);
    copy_file(g_diag.stdout_txt, g_diag.stdout_old);
    g_diag.stdout_size = 0;
    if (!reopen_stdout("w")) return ERR_FOPEN;
  }
  return 0;
}

// 0 leaves that stream's limit unchanged.
void set_output_size_limits(int stdout_limit, int stderr_limit) {
  if (stdout_limit) g_diag.stdout_limit = stdout_limit;
  if (stderr_limit) g_diag.stderr_limit = stderr_limit;
}

const char* diagnostics_cirro_dir() { return g_diag.cirro_dir; }
const char* diagnostics_symstore() { return g_diag.symstore; }
bool diagnostics_proxy_in_use() { return g_diag.proxy_in_use; }
const char* diagnostics_proxy() { return g_diag.proxy; }
// Returns the set bits among those in `mask`, so the result is a bit pattern and not just 0 or 1.
int diagnostics_flags(int mask) { return g_diag.flags & mask; }
bool diagnostics_is_set_up() { return g_diag.set_up; }
