// What watching a VM costs the volunteer's machine, measured side by side: each benchmark does
// two ways of the same work in turn, every iteration, and reports the median of their per-
// iteration ratios, so that the ratios hold on a busy, shared machine.
//
//   runner/true     one program (/bin/true) through keldrun's command runner against a bare
//                   posix_spawn and waitpid of it
//   tree_scan/N     the CPU time of a small VM-like process tree (process_tree_cpu_time) against
//                   `ps -e -o pid,ppid,time`, and the whole-table scan against it, with N extra
//                   sleeping processes beside the tree
//
// After the table of Google Benchmark, a summary prints the ratios and the growth of the scan
// with the extra processes. Run: build-release/bench/keldrun_cost_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime/procinfo.h"
#include "vm/vbm_runner.h"

extern char** environ;

namespace {

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// posix_spawnp of `argv` with its output on /dev/null, then waitpid: the least a run costs.
void bare_spawn(const std::vector<const char*>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_RunnerVsPosixSpawn(benchmark::State& state) {
  VBM_PROCESS_RUNNER& runner = system_process_runner();
  std::vector<double> runner_s, spawn_s, ratios;
  for (auto _ : state) {
    double t0 = seconds_now();
    VBM_PROCESS_RUN run;
    run.argv = {"true"};
    runner.run(run);
    double t1 = seconds_now();
    bare_spawn({"true"});
    double t2 = seconds_now();
    runner_s.push_back(t1 - t0);
    spawn_s.push_back(t2 - t1);
    ratios.push_back((t1 - t0) / (t2 - t1));
  }
  state.counters["runner_us"] = median(runner_s) * 1e6;
  state.counters["spawn_us"] = median(spawn_s) * 1e6;
  state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_RunnerVsPosixSpawn)->Name("runner/true")->Iterations(400)->UseRealTime();

// A child that sleeps until it is killed.
pid_t sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

// A VM-like tree: a process with two children of its own.
pid_t vm_like_tree() {
  pid_t pid = fork();
  if (pid == 0) {
    sleeper();
    sleeper();
    for (;;) pause();
  }
  return pid;
}

void end_processes(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) kill(p, SIGKILL);
  for (pid_t p : pids) waitpid(p, nullptr, 0);
}

void BM_TreeScanVsPs(benchmark::State& state) {
  pid_t vm = vm_like_tree();
  std::vector<pid_t> extra;
  for (int i = 0; i < state.range(0); ++i) extra.push_back(sleeper());
  usleep(200 * 1000);  // the tree's children are up
  double unused = 0;
  bool lists = process_tree_cpu_time_from("/proc", (int)vm, unused);

  std::vector<double> tree_s, table_s, ps_s, tree_ratio, table_ratio;
  for (auto _ : state) {
    double t0 = seconds_now();
    benchmark::DoNotOptimize(process_tree_cpu_time((int)vm));
    double t1 = seconds_now();
    PROC_MAP table;
    procinfo_setup(table);
    benchmark::DoNotOptimize(process_tree_cpu_time_in(table, (int)vm));
    double t2 = seconds_now();
    bare_spawn({"ps", "-e", "-o", "pid,ppid,time"});
    double t3 = seconds_now();
    tree_s.push_back(t1 - t0);
    table_s.push_back(t2 - t1);
    ps_s.push_back(t3 - t2);
    tree_ratio.push_back((t1 - t0) / (t3 - t2));
    table_ratio.push_back((t2 - t1) / (t3 - t2));
  }
  state.counters["children_lists"] = lists ? 1 : 0;
  state.counters["tree_us"] = median(tree_s) * 1e6;
  state.counters["table_us"] = median(table_s) * 1e6;
  state.counters["ps_us"] = median(ps_s) * 1e6;
  state.counters["tree_vs_ps"] = median(tree_ratio);
  state.counters["table_vs_ps"] = median(table_ratio);
  PROC_MAP table;
  procinfo_setup(table);
  state.counters["processes"] = static_cast<double>(table.size());

  end_processes(extra);
  // The tree's own children are the tree root's to reap; its end hands them to init.
  std::vector<int> children;
  descendants_of((int)vm, children);
  for (int c : children) kill(c, SIGKILL);
  end_processes({vm});
}
BENCHMARK(BM_TreeScanVsPs)->Name("tree_scan")->Arg(0)->Arg(1000)->Iterations(60)->UseRealTime();

// Keeps the counters of every run for the summary.
class SUMMARY_REPORTER : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<std::string, double>> counters;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      for (const auto& c : r.counters) counters[r.benchmark_name()][c.first] = c.second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SUMMARY_REPORTER reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& c = reporter.counters;
  std::printf("\nSummary (medians of per-iteration ratios, measured side by side):\n");
  if (c.count("runner/true/iterations:400/real_time")) {
    auto& r = c["runner/true/iterations:400/real_time"];
    std::printf("  runner vs bare posix_spawn of /bin/true: %.2fx (%.0f us vs %.0f us)\n",
                r["ratio"], r["runner_us"], r["spawn_us"]);
  }
  const char* zero = "tree_scan/0/iterations:60/real_time";
  const char* more = "tree_scan/1000/iterations:60/real_time";
  for (const char* name : {zero, more}) {
    if (!c.count(name)) continue;
    auto& r = c[name];
    std::printf(
        "  CPU-time scan at %.0f processes (%s): %.4fx ps -e (%.0f us vs %.0f us); "
        "whole-table scan %.3fx ps -e (%.0f us)\n",
        r["processes"], r["children_lists"] ? "children lists" : "no children lists: table",
        r["tree_vs_ps"], r["tree_us"], r["ps_us"], r["table_vs_ps"], r["table_us"]);
  }
  if (c.count(zero) && c.count(more) && c[zero]["tree_us"] > 0) {
    std::printf("  CPU-time scan growth with 1000 extra processes: %.2fx (ps -e: %.2fx)\n",
                c[more]["tree_us"] / c[zero]["tree_us"], c[more]["ps_us"] / c[zero]["ps_us"]);
  }
  benchmark::Shutdown();
  return 0;
}
