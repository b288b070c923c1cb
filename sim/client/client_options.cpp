/*
 * Turns the command line into a CLIENT_OPTIONS, and command words into the control messages sent
 * to the program. parse_client_options walks the arguments with one index that its lambdas share:
 * options come first, and what follows them is the program with its arguments. Values are stored
 * as they are read and the first error ends the walk, so after -1 the options may be partly filled
 * and error says why. Options not given keep the values the caller passed in.
 */
#include "sim/client/client_options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Finite numbers only: a NaN timeout would never expire, a NaN time would never come.
bool to_double(const char* text, double& out) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // The whole text must be a number: an empty text and "5s" are refused, and so is "1e999", which
  // overflows to infinity. out is written only on success.
  if (end == text || *end != 0 || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// The whole int range and nothing beyond it (a key of 0xffffffff must not turn into -1).
bool to_int(const char* text, int& out) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  // Base 0 accepts hexadecimal and octal, which suits segment keys but also makes 010 mean 8. The
  // wider type lets values outside the int range be seen before the cast.
  long long v = std::strtoll(text, &end, 0);
  if (end == text || *end != 0 || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
  out = (int)v;
  return true;
}

}  // namespace

// main prints this on standard output for --help and on standard error after a bad option. The
// option names and defaults are plain text here, so a change to the parser or to a default has to
// be repeated in it.
const char* client_usage() {
  return "usage: cirro-client [options] [--] program [arguments...]\n"
         "Plays the CIRRO client for one task: creates the slot directory with init_data.xml\n"
         "and the shared segment, starts the program in the slot, sends it a heartbeat every\n"
         "second and the control messages asked for, and prints what the program sends as\n"
         "'client: ...' lines: status messages (a progress bar on a terminal), web graphics\n"
         "and remote desktop addresses, trickle-ups (trickle_up.xml is taken) and uploads\n"
         "(each cirro_ufr_NAME is answered with cirro_ufs_NAME and <upload_file_status/>).\n"
         "When the program ends it prints the exit status and the marker files\n"
         "cirro_finish_called and cirro_temporary_exit. The program's standard error is in\n"
         "the slot's stderr.txt. keldrun needs its job files (--file) and VBoxManage on PATH.\n"
         "  slot and init data:\n"
         "    --slot-dir DIR            slot directory (created; default ./slot)\n"
         "    --file PATH               copy PATH into the slot before the first start (repeatable)\n"
         "    --result NAME --wu NAME --app NAME --slot N --ncpus N\n"
         "    --checkpoint-period S     --client-version MAJOR.MINOR.RELEASE\n"
         "    --features TEXT           host processor features\n"
         "    --cpu-usage-limit PCT     --max-bytes-sec-up B --max-bytes-sec-down B\n"
         "    --daily-xfer-limit-mb MB  --wu-cpu-time S --fpops-bound N\n"
         "    --shm-key KEY             System V segment (default: the file cirro_mmap_file)\n"
         "    --client-pid-helper       client_pid of a helper that 'client-exit' ends\n"
         "    --no-client-pid           no client_pid (the 30 s heartbeat deadline applies)\n"
         "  talking to the program:\n"
         "    --at SECONDS:COMMAND      COMMAND at SECONDS after the first start (repeatable;\n"
         "                              a restart does not repeat it). COMMAND is one of\n"
         "        suspend resume quit abort reread_app_info network_available\n"
         "        stop-heartbeat start-heartbeat suspend-network resume-network\n"
         "        trickle-down client-exit, or a message sent as it is, like '<quit/>',\n"
         "        or NAME=VALUE for cpu_usage_limit, max_bytes_sec_up, max_bytes_sec_down,\n"
         "        daily_xfer_limit_mb: init_data.xml is rewritten, <reread_app_info/> sent\n"
         "    The same commands may be typed on standard input, one per line.\n"
         "    --no-heartbeat            never send heartbeats (a dead client)\n"
         "    --wss BYTES --max-wss BYTES  working-set size and limit in each heartbeat\n"
         "    --ignore-status           never read status messages\n"
         "    --upload-status N         status written for each upload (default 0)\n"
         "    --no-stdin                do not read commands from standard input\n"
         "  ending:\n"
         "    --restarts N              start again after a temporary exit, N times\n"
         "    --retry-delay S           delay before such a restart (default 1)\n"
         "    --timeout S               kill the program after S seconds of a run (default 600)\n"
         "  Ctrl-C or SIGTERM sends <quit/> and kills the program if it has not ended 5 s later.\n"
         "  Exit status: the program's last exit status; 128 + N when signal N ended it; 124\n"
         "  when it had to be killed; 1 when the slot could not be prepared; 2 for bad options.\n"
         "  example: cirro-client --no-stdin --slot-dir /tmp/slot1 --file vbox_job.xml \\\n"
         "      --file vm_image.vdi --at 60:suspend --at 90:resume --at 300:quit -- keldrun\n";
}

// Text starting with '<' passes unchanged, and a known word is wrapped, so "suspend" becomes
// "<suspend/>". The empty result means that the command is not a plain control message:
// "trickle-down" and "cpu_usage_limit=50" both give it, and the caller has to deal with them
// before sending anything.
std::string control_message_for(const std::string& command) {
  if (!command.empty() && command.front() == '<') return command;
  static const char* const known[] = {"suspend", "resume", "quit", "abort", "reread_app_info",
                                      "network_available"};
  for (const char* k : known)
    if (command == k) return std::string("<") + k + "/>";
  return "";
}

// Expects argv without the client's own name, as main passes it, because the walk starts at index
// 0.
int parse_client_options(int argc, char** argv, CLIENT_OPTIONS& o, std::string& error) {
  int i = 0;
  auto value = [&](const char* name) -> const char* {
    if (i + 1 >= argc) {
      error = std::string(name) + " needs a value";
      return nullptr;
    }
    // Moves the shared index onto the value, so the loop's own increment then steps past it. The
    // next argument is taken whatever it looks like, which lets "--shm-key -5" work but also makes
    // "--file --slot" name a file "--slot".
    return argv[++i];
  };
  auto number = [&](const char* name, double& out) {
    const char* v = value(name);
    if (!v) return false;
    if (!to_double(v, out)) {
      error = std::string(name) + ": not a finite number: " + v;
      return false;
    }
    return true;
  };
  auto integer = [&](const char* name, int& out) {
    const char* v = value(name);
    if (!v) return false;
    if (!to_int(v, out)) {
      error = std::string(name) + ": not an integer: " + v;
      return false;
    }
    return true;
  };
  for (; i < argc; i++) {
    std::string a = argv[i];
    const char* v = nullptr;
    bool ok = true;
    if (a == "--") {
      // break skips the loop's increment, so "--" has to be stepped over here or it would become
      // the program name.
      i++;
      break;
    } else if (a == "--help" || a == "-h") {
      // Returns before the check for a program, so --help works alone. Options after it are not
      // looked at.
      o.help = true;
      return 0;
    } else if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
      // The first argument without a leading "--" is the program, and the index stays on it so
      // that the copy below includes it. A single-dash argument other than -h counts as a program
      // too, which is why -h is tested earlier.
      break;
    } else if (a == "--slot-dir") {
      ok = (v = value("--slot-dir")) != nullptr;
      if (ok) o.slot_dir = v;
    } else if (a == "--file") {
      ok = (v = value("--file")) != nullptr;
      if (ok) o.files.push_back(v);
    } else if (a == "--result") {
      ok = (v = value("--result")) != nullptr;
      if (ok) o.result_name = v;
    } else if (a == "--wu") {
      ok = (v = value("--wu")) != nullptr;
      if (ok) o.wu_name = v;
    } else if (a == "--app") {
      ok = (v = value("--app")) != nullptr;
      if (ok) o.app_name = v;
    } else if (a == "--features") {
      ok = (v = value("--features")) != nullptr;
      if (ok) o.p_features = v;
    } else if (a == "--slot") {
      ok = integer("--slot", o.slot);
    } else if (a == "--ncpus") {
      ok = number("--ncpus", o.ncpus);
    } else if (a == "--checkpoint-period") {
      ok = number("--checkpoint-period", o.checkpoint_period);
    } else if (a == "--client-version") {
      ok = (v = value("--client-version")) != nullptr;
      // The count must be 3, so "7.20" is refused; the fields it did match have been stored by
      // then.
      if (ok && std::sscanf(v, "%d.%d.%d", &o.major_version, &o.minor_version, &o.release) != 3) {
        error = std::string("--client-version: expected MAJOR.MINOR.RELEASE: ") + v;
        ok = false;
      }
    } else if (a == "--cpu-usage-limit") {
      ok = number("--cpu-usage-limit", o.cpu_usage_limit);
    } else if (a == "--max-bytes-sec-up") {
      ok = number("--max-bytes-sec-up", o.max_bytes_sec_up);
    } else if (a == "--max-bytes-sec-down") {
      ok = number("--max-bytes-sec-down", o.max_bytes_sec_down);
    } else if (a == "--daily-xfer-limit-mb") {
      ok = number("--daily-xfer-limit-mb", o.daily_xfer_limit_mb);
    } else if (a == "--wu-cpu-time") {
      ok = number("--wu-cpu-time", o.wu_cpu_time);
    } else if (a == "--fpops-bound") {
      ok = number("--fpops-bound", o.rsc_fpops_bound);
    } else if (a == "--shm-key") {
      ok = integer("--shm-key", o.shm_key);
    } else if (a == "--client-pid-helper") {
      o.client_pid_helper = true;
    } else if (a == "--no-client-pid") {
      o.no_client_pid = true;
    } else if (a == "--at") {
      ok = (v = value("--at")) != nullptr;
      if (ok) {
        // The first colon separates the two parts, so a command may contain colons itself.
        const char* colon = std::strchr(v, ':');
        CLIENT_ACTION action;
        // The null test comes first because the rest uses colon. "60:quit" gives 60 and "quit";
        // ":quit" fails because its number is empty, and "60:" because its command is. The
        // temporary string lasts until the whole condition is evaluated, long enough for to_double
        // to read it.
        if (!colon || !to_double(std::string(v, colon).c_str(), action.at_seconds) ||
            action.at_seconds < 0 || colon[1] == 0) {
          error = std::string("--at: expected SECONDS:COMMAND: ") + v;
          ok = false;
        } else {
          action.command = colon + 1;
          // Kept in command-line order, not sorted by time, and the command word itself is not
          // checked here.
          o.actions.push_back(action);
        }
      }
    } else if (a == "--no-heartbeat") {
      o.heartbeat = false;
    } else if (a == "--wss") {
      ok = number("--wss", o.wss);
    } else if (a == "--max-wss") {
      ok = number("--max-wss", o.max_wss);
    } else if (a == "--ignore-status") {
      o.read_status = false;
    } else if (a == "--upload-status") {
      ok = integer("--upload-status", o.upload_status);
    } else if (a == "--no-stdin") {
      o.read_stdin = false;
    } else if (a == "--restarts") {
      ok = integer("--restarts", o.restarts);
    } else if (a == "--timeout") {
      ok = number("--timeout", o.timeout);
      // NaN cannot arrive here, since to_double refuses it, so this comparison catches every
      // unusable value.
      if (ok && o.timeout <= 0) {
        error = "--timeout: must be above 0";
        ok = false;
      }
    } else if (a == "--retry-delay") {
      ok = number("--retry-delay", o.retry_delay);
      // Zero is allowed here, unlike for the timeout.
      if (ok && o.retry_delay < 0) {
        error = "--retry-delay: must not be negative";
        ok = false;
      }
    } else {
      error = "unknown option " + a;
      ok = false;
    }
    // Every branch that clears ok has already set error, directly or through one of the lambdas.
    if (!ok) return -1;
  }
  // Copied without being interpreted, so "keldrun --help" hands --help to the program. The program
  // name becomes the first element.
  for (; i < argc; i++) o.program.push_back(argv[i]);
  if (o.program.empty()) {
    error = "no program to run";
    return -1;
  }
  return 0;
}
