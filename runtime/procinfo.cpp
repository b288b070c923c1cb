#include "runtime/procinfo.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

bool contains_no_case(const char* text, const char* word) {
  std::string t(text), w(word);
  for (char& c : t) c = (char)std::tolower((unsigned char)c);
  for (char& c : w) c = (char)std::tolower((unsigned char)c);
  return t.find(w) != std::string::npos;
}

double system_page_size() {
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? (double)size : 4096.0;
}

// Adds the CPU seconds of `pid`'s children and their descendants. A child already visited
// ends the walk of its siblings (the table may hold a stale loop of reused pids).
void add_children_cpu(PROC_MAP& table, PROCINFO& parent, double& user, double& sys) {
  for (int child_pid : parent.child_pids) {
    auto it = table.find(child_pid);
    if (it == table.end()) continue;
    PROCINFO& child = it->second;
    if (child.visited) break;
    child.visited = true;
    child.is_platform_process = true;
    user += child.user_seconds;
    sys += child.system_seconds;
    add_children_cpu(table, child, user, sys);
  }
}

void collect_descendants(PROC_MAP& table, int pid, std::vector<int>& out) {
  auto it = table.find(pid);
  if (it == table.end() || it->second.visited) return;
  it->second.visited = true;
  std::vector<int> children = it->second.child_pids;
  for (int child : children) {
    out.push_back(child);
    collect_descendants(table, child, out);
  }
}

}  // namespace

bool parse_proc_stat_line(const char* line, int self_pid, double page_size, PROCINFO& out) {
  // The command name sits between the first "(" and the last ")": it may itself hold
  // parentheses or blanks, so it is cut out before the numeric fields are scanned.
  const char* open = std::strchr(line, '(');
  const char* close = std::strrchr(line, ')');
  if (!open || !close || close < open) return false;
  int pid = 0;
  if (std::sscanf(line, "%d", &pid) != 1) return false;

  char state = 0;
  int ppid, pgrp, session, tty_nr, tpgid;
  unsigned long long flags, minflt, cminflt, majflt, cmajflt, utime, stime;
  long long cutime, cstime, priority, nice, num_threads, itrealvalue;
  unsigned long long starttime, vsize;
  long long rss;
  unsigned long long rest[13];
  long long exit_signal, processor;
  int n = std::sscanf(
      close + 1,
      " %c %d %d %d %d %d %llu %llu %llu %llu %llu %llu %llu %lld %lld %lld %lld %lld %lld"
      " %llu %llu %lld %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu"
      " %lld %lld",
      &state, &ppid, &pgrp, &session, &tty_nr, &tpgid, &flags, &minflt, &cminflt, &majflt,
      &cmajflt, &utime, &stime, &cutime, &cstime, &priority, &nice, &num_threads, &itrealvalue,
      &starttime, &vsize, &rss, &rest[0], &rest[1], &rest[2], &rest[3], &rest[4], &rest[5],
      &rest[6], &rest[7], &rest[8], &rest[9], &rest[10], &rest[11], &rest[12], &exit_signal,
      &processor);
  // pid and command name are fields 1 and 2; the scan above must yield the other 37.
  if (n < 37) return false;

  out = PROCINFO();
  out.pid = pid;
  out.parent_pid = ppid;
  out.virtual_size = (double)vsize;
  out.resident_size = (double)rss * page_size;
  out.fault_count = (int)(minflt + majflt);
  out.user_seconds = (double)utime / 100.0;
  out.system_seconds = (double)stime / 100.0;
  out.is_niced = priority == 39;
  size_t len = (size_t)(close - open - 1);
  if (len > sizeof(out.command_name) - 1) len = sizeof(out.command_name) - 1;
  std::memcpy(out.command_name, open + 1, len);
  out.command_name[len] = 0;
  out.is_platform_process = pid == self_pid || contains_no_case(out.command_name, "cirro");
  return true;
}

int procinfo_setup_from(const char* proc_dir, int self_pid, PROC_MAP& table) {
  table.clear();
  DIR* dir = opendir(proc_dir);
  if (!dir) {
    std::fprintf(stderr, "procinfo_setup(): can't open /proc\n");
    return 0;
  }
  const double page_size = system_page_size();
  while (struct dirent* entry = readdir(dir)) {
    if (!std::isdigit((unsigned char)entry->d_name[0])) continue;
    std::string path = std::string(proc_dir) + "/" + entry->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) continue;
    char line[1024];
    bool have_line = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!have_line) continue;
    PROCINFO p;
    if (!parse_proc_stat_line(line, self_pid, page_size, p)) continue;
    table.emplace(p.pid, p);  // an entry already there for the pid stays
  }
  closedir(dir);
  for (auto& kv : table) {
    auto parent = table.find(kv.second.parent_pid);
    if (parent != table.end() && parent->first != kv.first)
      parent->second.child_pids.push_back(kv.first);
  }
  return 0;
}

int procinfo_setup(PROC_MAP& table) { return procinfo_setup_from("/proc", (int)getpid(), table); }

double process_tree_cpu_time_in(PROC_MAP& table, int pid) {
  double user = 0, sys = 0;
  auto it = table.find(pid);
  if (it == table.end()) return 0;
  PROCINFO& root = it->second;
  root.visited = true;
  root.is_platform_process = true;
  user += root.user_seconds;
  sys += root.system_seconds;
  add_children_cpu(table, root, user, sys);
  return user + sys;
}

namespace {

// User plus system seconds from <proc_dir>/<pid>/stat; false when it cannot be read.
bool read_process_cpu(const std::string& proc_dir, int pid, double& seconds) {
  std::string path = proc_dir + "/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  char line[1024];
  bool have_line = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  PROCINFO p;
  if (!have_line || !parse_proc_stat_line(line, 0, 4096, p) || p.pid != pid) return false;
  seconds = p.user_seconds + p.system_seconds;
  return true;
}

// Appends the children of every thread of `pid` (<proc_dir>/<pid>/task/<tid>/children). False
// when the kernel keeps no such lists: not one thread has the file.
bool read_children(const std::string& proc_dir, int pid, std::vector<int>& out) {
  std::string task_dir = proc_dir + "/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(task_dir.c_str());
  if (!dir) return false;
  bool any = false;
  while (struct dirent* entry = readdir(dir)) {
    if (!std::isdigit((unsigned char)entry->d_name[0])) continue;
    std::string path = task_dir + "/" + entry->d_name + "/children";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) continue;
    any = true;
    int child = 0;
    while (std::fscanf(f, "%d", &child) == 1) out.push_back(child);
    std::fclose(f);
  }
  closedir(dir);
  return any;
}

}  // namespace

bool process_tree_cpu_time_from(const char* proc_dir, int pid, double& seconds) {
  seconds = 0;
  const std::string root(proc_dir);
  double own = 0;
  if (!read_process_cpu(root, pid, own)) {
    // Not running, or /proc cannot show it: the table would not hold it either, unless there
    // is no such /proc at all.
    struct stat st;
    return stat(root.c_str(), &st) == 0;
  }
  std::vector<int> pending;
  if (!read_children(root, pid, pending)) return false;
  seconds = own;
  // A pid met twice (reused while the tree was read) is counted once.
  std::set<int> seen{pid};
  while (!pending.empty()) {
    int next = pending.back();
    pending.pop_back();
    if (!seen.insert(next).second) continue;
    double cpu = 0;
    if (!read_process_cpu(root, next, cpu)) continue;  // ended while the tree was read
    seconds += cpu;
    read_children(root, next, pending);
  }
  return true;
}

double process_tree_cpu_time(int pid) {
  double seconds = 0;
  if (pid > 0 && process_tree_cpu_time_from("/proc", pid, seconds)) return seconds;
  PROC_MAP table;
  procinfo_setup(table);
  return process_tree_cpu_time_in(table, pid);
}

void descendants_in(PROC_MAP& table, int pid, std::vector<int>& out) {
  out.clear();
  collect_descendants(table, pid, out);
}

void descendants_of(int pid, std::vector<int>& out) {
  PROC_MAP table;
  procinfo_setup(table);
  descendants_in(table, pid, out);
}

void suspend_descendants(bool resume) {
  std::vector<int> pids;
  descendants_of((int)getpid(), pids);
  for (int pid : pids) kill(pid, resume ? SIGCONT : SIGSTOP);
}

void terminate_descendants(int child, CLOCK& clock) {
  std::vector<int> pids;
  descendants_of((int)getpid(), pids);
  if (child == 0) {
    for (int pid : pids) kill(pid, SIGTERM);
    return;
  }
  kill(child, SIGTERM);
  for (int i = 0; i < 10; i++) {
    bool any_left = false;
    for (int pid : pids) {
      // 0: a child of ours still running; a pid or -1: ended now, or not ours to wait for.
      if (waitpid(pid, nullptr, WNOHANG) == 0) any_left = true;
    }
    if (!any_left) return;
    clock.sleep(1.0);
  }
  for (int pid : pids) kill(pid, SIGTERM);
  descendants_of((int)getpid(), pids);
  for (int pid : pids) kill(pid, SIGTERM);
}

void other_processes_usage(PROC_MAP& table, PROCINFO& out) {
  out = PROCINFO();
  for (auto& kv : table) {
    const PROCINFO& p = kv.second;
    if (p.is_platform_process || p.is_niced) continue;
    if (std::strstr(p.command_name, "VBoxSVC") || std::strstr(p.command_name, "VBoxXPCOMIPCD"))
      continue;
    out.user_seconds += p.user_seconds;
    out.system_seconds += p.system_seconds;
    out.virtual_size += p.virtual_size;
    out.resident_size += p.resident_size;
  }
}

int priority_to_nice(int priority_class) {
  switch (priority_class) {
    case 1: return 19;
    case 2: return 10;
    case 4: return -10;
    case 5: return -16;
    default: return 0;
  }
}

void stop_or_continue(int pid, bool cont) { kill(pid, cont ? SIGCONT : SIGSTOP); }
