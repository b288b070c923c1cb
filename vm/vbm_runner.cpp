#include "vm/vbm_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/clock.h"
#include "support/errors.h"
#include "support/log.h"

extern char** environ;

// ---- commands ----------------------------------------------------------------------------

VBM_COMMAND& VBM_COMMAND::text(const std::string& literal) {
  pieces_.push_back(PIECE{true, literal});
  return *this;
}

VBM_COMMAND& VBM_COMMAND::value(const std::string& v) {
  pieces_.push_back(PIECE{false, v});
  return *this;
}

VBM_COMMAND& VBM_COMMAND::value(int v) { return value(std::to_string(v)); }

std::string VBM_COMMAND::command_line() const {
  std::string line = "VBoxManage -q ";
  for (const PIECE& p : pieces_) line += p.text;
  return line;
}

std::vector<std::string> VBM_COMMAND::arguments() const {
  std::vector<std::string> args = {"VBoxManage", "-q"};
  std::string current;
  bool started = false;  // "" in the text is an (empty) argument of its own
  bool quoted = false;
  for (const PIECE& p : pieces_) {
    if (!p.literal) {
      // An empty value outside quotes adds nothing to the line, so it makes no argument.
      current += p.text;
      if (!p.text.empty()) started = true;
      continue;
    }
    for (char c : p.text) {
      if (c == '"') {
        quoted = !quoted;
        started = true;
      } else if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
        if (started) args.push_back(current);
        current.clear();
        started = false;
      } else {
        current += c;
        started = true;
      }
    }
  }
  if (started) args.push_back(current);
  return args;
}

// ---- running a program -------------------------------------------------------------------

namespace {

class SYSTEM_PROCESS_RUNNER : public VBM_PROCESS_RUNNER {
 public:
  int run(const std::vector<std::string>& argv, std::string& output, int& error_number) override {
    output.clear();
    error_number = 0;
    if (argv.empty()) {
      error_number = EINVAL;
      return -1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      error_number = errno;
      return -1;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      error_number = rc;
      return -1;
    }

    char buffer[4096];
    for (;;) {
      ssize_t n = read(fds[0], buffer, sizeof(buffer));
      if (n > 0) {
        output.append(buffer, (size_t)n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
  }
};

}  // namespace

VBM_PROCESS_RUNNER& system_process_runner() {
  static SYSTEM_PROCESS_RUNNER runner;
  return runner;
}

// ---- one run, trace, retries ---------------------------------------------------------------

int vbm_result_code(const std::string& output) {
  int result = 0;
  size_t start = output.find("(0x");
  if (start != std::string::npos) {
    size_t end = output.find(')', start + 1);
    std::string code = output.substr(start + 1, end == std::string::npos ? std::string::npos
                                                                          : end - start - 1);
    unsigned int value = 0;
    if (std::sscanf(code.c_str(), "%x", &value) == 1) result = (int)value;
  }
  if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos)
    result = VBOX_RPC_S_SERVER_UNAVAILABLE;
  return result;
}

int vbm_run_once(VBM_PROCESS_RUNNER& runner, const VBM_COMMAND& command, std::string& output) {
  output.clear();
  int error_number = 0;
  if (runner.run(command.arguments(), output, error_number) != 0) {
    log_message("vbm_popen popen failed! (%d).", error_number);
    output.clear();
    return ERR_FOPEN;
  }
  return vbm_result_code(output);
}

void vbm_write_trace(const std::string& command_line, const std::string& output, int result) {
  FILE* replay = std::fopen("vbox_replay.txt", "a");
  if (replay) {
    std::fprintf(replay, "%s\n", command_line.c_str());
    std::fclose(replay);
  }

  char stamp[256];
  time_t now = std::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);

  FILE* trace = std::fopen("vbox_trace.txt", "a");
  if (!trace) return;
  std::fprintf(trace, "%s (%d): ", stamp, (int)getpid());
  std::fprintf(trace, "\nCommand: %s\nExit Code: %d\nOutput:\n", command_line.c_str(), result);
  std::fwrite(output.data(), 1, output.size(), trace);
  std::fputc('\n', trace);
  std::fclose(trace);
}

int vbm_popen(VBM_PROCESS_RUNNER& runner, Clock& clock, const VBM_COMMAND& command,
              std::string& output, const char* item, bool report_failure, bool retry_all,
              bool trace_run) {
  int result = 0;
  int retry_count = 0;
  double retry_delay = 1.0;
  std::string notes;
  const std::string line = command.command_line();

  for (;;) {
    result = vbm_run_once(runner, command, output);
    if (trace_run) vbm_write_trace(line, output, result);
    if (result == 0) break;

    if (result == VBOX_E_INVALID_OBJECT_STATE_BUSY) {
      if (notes.find("Another VirtualBox management") == std::string::npos) {
        notes += "Another VirtualBox management application has locked the session for\n";
        notes += "this VM. CIRRO cannot properly monitor this VM\n";
        notes += "and so this job will be aborted.\n\n";
      }
      if (retry_count) retry_delay *= 2;
    }
    if (result == VBOX_CO_E_SERVER_EXEC_FAILURE) {
      if (notes.find("Unable to communicate with VirtualBox") == std::string::npos) {
        notes += "Unable to communicate with VirtualBox.  VirtualBox may need to\n";
        notes += "be reinstalled.\n\n";
      }
      if (retry_count) retry_delay *= 2;
    }
    if (!retry_all && result != VBOX_E_INVALID_OBJECT_STATE_BUSY &&
        result != VBOX_CO_E_SERVER_EXEC_FAILURE)
      break;
    if (retry_count > 4) break;
    ++retry_count;
    clock.sleep(retry_delay);
  }

  if (result != 0 && report_failure) {
    if (!notes.empty()) {
      output += "\nNotes:\n\n";
      output += notes;
    }
    log_message("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item ? item : "", result,
                line.c_str(), output.c_str());
  }
  return result;
}
