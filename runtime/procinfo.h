// Process information read from the per-process status files under "/proc": the process
// table, the CPU time of a process tree, and signalling the descendants of this process.
// Everything is read afresh on every call; nothing is cached.
#pragma once

#include <map>
#include <vector>

#include "support/clock.h"

/// One process of the table, as read from "/proc/<pid>/stat".
struct PROCINFO {
  int pid = 0;
  int parent_pid = 0;
  double virtual_size = 0;    // bytes
  double resident_size = 0;   // bytes (pages x page size)
  int fault_count = 0;        // minor + major page faults
  double user_seconds = 0;
  double system_seconds = 0;
  /// This process itself, or a command name holding "cirro" in any letter case; tree walks
  /// also mark the processes they visit.
  bool is_platform_process = false;
  bool is_niced = false;      // kernel priority 39 (nice 19)
  char command_name[256] = {};
  bool visited = false;       // marker for tree walks
  std::vector<int> child_pids;  // filled after the scan
};

/// The process table, ordered by pid.
typedef std::map<int, PROCINFO> PROC_MAP;

/// Fills `table` from "/proc". Always returns 0; an unreadable "/proc" leaves the table empty
/// and prints "procinfo_setup(): can't open /proc".
int procinfo_setup(PROC_MAP& table);

/// The same from another directory laid out like "/proc", with `self_pid` taken as this
/// process (tests use a fixture tree).
int procinfo_setup_from(const char* proc_dir, int self_pid, PROC_MAP& table);

/// Parses one status line ("pid (comm) state ppid ..."). Returns false unless all 39 fields
/// are there. `self_pid` marks this process as a platform process.
bool parse_proc_stat_line(const char* line, int self_pid, double page_size, PROCINFO& out);

/// User plus system seconds of `pid` and all its descendants; 0 when it is not running. Read
/// through the children lists of the tree's processes, so the cost follows the size of the
/// tree, not of the whole table; where the kernel keeps no children lists, from the table.
double process_tree_cpu_time(int pid);
/// The same through the children lists under `proc_dir` (<pid>/task/<tid>/children): false
/// when there are none (the kernel keeps no such lists), `seconds` then is 0.
bool process_tree_cpu_time_from(const char* proc_dir, int pid, double& seconds);
/// The same over a table already read (marks the visited processes).
double process_tree_cpu_time_in(PROC_MAP& table, int pid);

/// Every descendant of `pid` (not `pid` itself), each child before its own children.
void descendants_of(int pid, std::vector<int>& out);
void descendants_in(PROC_MAP& table, int pid, std::vector<int>& out);

/// SIGCONT (resume) or SIGSTOP to every descendant of this process.
void suspend_descendants(bool resume);

/// child == 0: SIGTERM to every descendant of this process. Otherwise SIGTERM to `child`,
/// wait up to 10 s (one-second steps on `clock`) for the descendants to end, then SIGTERM
/// to every descendant found before and after.
void terminate_descendants(int child, CLOCK& clock);

/// Totals over the processes that are neither platform processes nor niced and are not
/// VirtualBox's service processes: user and system seconds, virtual and resident size.
void other_processes_usage(PROC_MAP& table, PROCINFO& out);

/// Priority class to nice value: 1 -> 19, 2 -> 10, 4 -> -10, 5 -> -16, otherwise 0.
int priority_to_nice(int priority_class);

/// SIGCONT (`cont`) or SIGSTOP to one process.
void stop_or_continue(int pid, bool cont);
