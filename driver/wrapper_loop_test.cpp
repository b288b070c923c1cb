#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <ostream>

#include "driver/wrapper_harness_test.h"

namespace {

// A started main line, ready for the loop.
void start_monitoring(HARNESS& h, const std::string& job_body) {
  h.job(job_body);
  ASSERT_EQ(h.start(), WRAPPER::START::MONITOR);
  mkdir("shared", 0771);
}

struct LOOP_EXIT_CASE {
  const char* label;
  const char* job;
  std::function<void(HARNESS&)> setup;
  EXIT_CALL::KIND kind;
  int value;
  const char* text;  // null: no reason or message expected
  bool notice;
  const char* log_line;                // null: none to check
  std::vector<const char*> vm_calls;   // operations that must have been made
  std::vector<const char*> not_calls;  // operations that must not
};
void PrintTo(const LOOP_EXIT_CASE& c, std::ostream* os) { *os << c.label; }

class WrapperLoopExits : public ::testing::TestWithParam<LOOP_EXIT_CASE> {};

TEST_P(WrapperLoopExits, EndsTheTask) {
  const LOOP_EXIT_CASE& c = GetParam();
  HARNESS h;
  start_monitoring(h, c.job);
  h.vm.calls.clear();
  // CPU time the loop has not sampled yet (it does so every ten passes).
  h.vm.cpu_time = 42.5;
  c.setup(h);
  EXPECT_LE(h.run(5000), 4000);
  ASSERT_NO_FATAL_FAILURE(h.expect_single_exit(c.kind, c.value, c.text, c.notice));
  // Every ending reports the final times first, with the last stretch's CPU time.
  ASSERT_FALSE(h.runtime.progress.empty());
  EXPECT_DOUBLE_EQ(h.runtime.progress.back().cpu_time, 42.5);
  EXPECT_TRUE(h.logged("Status Report: CPU Time: '42.500000'")) << h.logged();
  EXPECT_TRUE(h.logged("Status Report: Elapsed Time: '")) << h.logged();
  if (c.log_line) {
    EXPECT_TRUE(h.logged(c.log_line)) << h.logged();
  }
  for (const char* call : c.vm_calls) EXPECT_TRUE(h.vm.called(call)) << call;
  for (const char* call : c.not_calls) EXPECT_FALSE(h.vm.called(call)) << call;
  EXPECT_TRUE(h.vm.logs_dumped_before_cleanup());
  if (h.vm.called("cleanup_vm")) {
    EXPECT_TRUE(h.vm.called("outcome recorded before cleanup"));
    std::string record = slurp("vbox_outcome.txt");
    EXPECT_EQ(record.rfind(h.vm.names.vm_task_name + "\n" + std::to_string(c.value) + "\n", 0), 0u)
        << record;
  }
}

const char* const UNMANAGEABLE = "VM job unmanageable, restarting later.";

INSTANTIATE_TEST_SUITE_P(
    Cases, WrapperLoopExits,
    ::testing::Values(
        LOOP_EXIT_CASE{"poll_failed", "", [](HARNESS& h) { h.vm.poll_result = -108; },
                       EXIT_CALL::TEMPORARY, 86400, UNMANAGEABLE, false,
                       "ERROR: Keldrun lost communication with VirtualBox, rescheduling task for "
                       "a later time.",
                       {"reset_vm_priority", "poweroff_vm"}, {"cleanup_vm"}},
        LOOP_EXIT_CASE{"quit", "", [](HARNESS& h) { h.runtime.state.quit_request = 1; },
                       EXIT_CALL::TEMPORARY, 86400, nullptr, false, nullptr,
                       {"reset_vm_priority", "poweroff_vm"},
                       {"cleanup_vm", "take_snapshot", "stop_vm"}},
        LOOP_EXIT_CASE{"quit_saving_state", "<enable_vm_savestate_usage/>\n",
                       [](HARNESS& h) { h.runtime.state.quit_request = 1; },
                       EXIT_CALL::TEMPORARY, 86400, nullptr, false, nullptr,
                       {"take_snapshot", "stop_vm"}, {"cleanup_vm", "poweroff_vm"}},
        LOOP_EXIT_CASE{"client_lost", "", [](HARNESS& h) { h.runtime.state.no_heartbeat = 1; },
                       EXIT_CALL::TEMPORARY, 86400, nullptr, false, nullptr, {"poweroff_vm"},
                       {"cleanup_vm"}},
        LOOP_EXIT_CASE{"abort", "", [](HARNESS& h) { h.runtime.state.abort_request = 1; },
                       EXIT_CALL::FINISH, 194, nullptr, false, nullptr,
                       {"reset_vm_priority", "cleanup_vm", "report_hypervisor_logs true"}, {}},
        LOOP_EXIT_CASE{"completion_with_notice", "<completion_trigger_file>done</completion_trigger_file>\n",
                       [](HARNESS&) { write_text_file("shared/done", "3\n1\ndone\n"); },
                       EXIT_CALL::FINISH, 1, "done", true, "VM Completion Message: done.\n",
                       {"cleanup_vm"}, {}},
        // Line ends inside the message reach the client and the log; the closing ones do not.
        LOOP_EXIT_CASE{"completion_message_lines", "<completion_trigger_file>done</completion_trigger_file>\n",
                       [](HARNESS&) { write_text_file("shared/done", "0\n1\nall\r\ndone\r\n\n"); },
                       EXIT_CALL::FINISH, 0, "all\r\ndone", true,
                       "VM Completion Message: all\r\ndone.\n", {"cleanup_vm"}, {}},
        // A status no int can hold is a failure, not the 0 that atoi made of it.
        LOOP_EXIT_CASE{"completion_status_beyond_int",
                       "<completion_trigger_file>done</completion_trigger_file>\n",
                       [](HARNESS&) { write_text_file("shared/done", "4294967296\n"); },
                       EXIT_CALL::FINISH, 1, nullptr, false, "VM Completion File Detected.",
                       {"cleanup_vm"}, {}},
        LOOP_EXIT_CASE{"completion_plain", "<completion_trigger_file>done</completion_trigger_file>\n",
                       [](HARNESS&) { write_text_file("shared/done", ""); }, EXIT_CALL::FINISH, 0,
                       nullptr, false, "VM Completion File Detected.", {"cleanup_vm"}, {}},
        LOOP_EXIT_CASE{"temporary_exit_trigger",
                       "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n",
                       [](HARNESS&) { write_text_file("shared/later", "600\n0\n"); },
                       EXIT_CALL::TEMPORARY, 600, nullptr, false,
                       "VM Temporary Exit File Detected.", {"take_snapshot", "poweroff_vm"},
                       {"cleanup_vm"}},
        LOOP_EXIT_CASE{"temporary_exit_trigger_notice",
                       "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n",
                       [](HARNESS&) { write_text_file("shared/later", "3600\n1\nback soon\n"); },
                       EXIT_CALL::TEMPORARY, 3600, "back soon", true,
                       "VM Temporary Exit Message: back soon.\n", {"poweroff_vm"}, {}},
        LOOP_EXIT_CASE{"host_out_of_memory", "",
                       [](HARNESS& h) {
                         h.vm.polled.online = false;
                         h.vm.host_oom = true;
                       },
                       EXIT_CALL::TEMPORARY, 86400,
                       "VM Hypervisor was unable to allocate enough memory.", false,
                       "NOTE: VirtualBox has failed to allocate enough memory to continue.",
                       {"poweroff_vm"}, {"cleanup_vm"}},
        LOOP_EXIT_CASE{"crashed_with_status", "",
                       [](HARNESS& h) {
                         h.vm.polled.online = false;
                         h.vm.polled.crashed = true;
                         h.vm.exit_status = 3;
                       },
                       EXIT_CALL::FINISH, 3, nullptr, false, "VM Premature Shutdown Detected.",
                       {"cleanup_vm", "report_hypervisor_logs true"}, {}},
        LOOP_EXIT_CASE{"premature_shutdown", "<job_duration>3600</job_duration>\n",
                       [](HARNESS& h) {
                         h.wrapper.elapsed_time = 100;
                         h.vm.polled.online = false;
                       },
                       EXIT_CALL::FINISH, 194, nullptr, false, "VM Premature Shutdown Detected.",
                       {"cleanup_vm", "report_hypervisor_logs true"}, {}},
        LOOP_EXIT_CASE{"guest_powered_off", "", [](HARNESS& h) { h.vm.polled.online = false; },
                       EXIT_CALL::FINISH, 0, nullptr, false, "Virtual machine exited.",
                       {"cleanup_vm", "report_hypervisor_logs false"}, {}},
        LOOP_EXIT_CASE{"guest_out_of_memory", "", [](HARNESS& h) { h.vm.guest_oom = true; },
                       EXIT_CALL::FINISH, 205, nullptr, false,
                       "ERROR: VM reports there is not enough memory to finish the task.",
                       {"report_hypervisor_logs true", "poweroff_vm", "cleanup_vm"}, {}},
        LOOP_EXIT_CASE{"pause_refused", "",
                       [](HARNESS& h) {
                         h.runtime.state.suspended = 1;
                         h.vm.pause_result = static_cast<int>(0x80BB0007u);
                       },
                       EXIT_CALL::TEMPORARY, 86400, UNMANAGEABLE, false,
                       "ERROR: VM task failed to pause, rescheduling task for a later time.",
                       {"poweroff_vm"}, {}},
        LOOP_EXIT_CASE{"resume_refused", "",
                       [](HARNESS& h) {
                         h.vm.polled.suspended = true;
                         h.vm.resume_result = static_cast<int>(0x80BB0007u);
                       },
                       EXIT_CALL::TEMPORARY, 86400, UNMANAGEABLE, false,
                       "ERROR: VM task failed to resume, rescheduling task for a later time.",
                       {"poweroff_vm"}, {}},
        LOOP_EXIT_CASE{"snapshot_failed", "",
                       [](HARNESS& h) { h.vm.snapshot_result = -182; }, EXIT_CALL::TEMPORARY,
                       86400, UNMANAGEABLE, false,
                       "ERROR: Checkpoint maintenance failed, rescheduling task for a later "
                       "time. (-182)",
                       {"take_snapshot", "poweroff_vm"}, {}},
        // The snapshot failed because the VM was stuck since the last state query: the VM
        // counts as crashed.
        LOOP_EXIT_CASE{"snapshot_failed_on_a_vm_in_guru_meditation", "",
                       [](HARNESS& h) {
                         h.vm.snapshot_result = static_cast<int>(0x80BB0002u);
                         h.vm.on_poll = [&h] {
                           if (!h.vm.called("take_snapshot")) return;
                           h.vm.polled.online = false;
                           h.vm.polled.crashed = true;
                           h.vm.polled.vm_state = "gurumeditation";
                         };
                       },
                       EXIT_CALL::FINISH, 194, nullptr, false, "VM Premature Shutdown Detected.",
                       {"take_snapshot", "cleanup_vm", "report_hypervisor_logs true"}, {}},
        LOOP_EXIT_CASE{"job_duration_reached", "<job_duration>30</job_duration>\n",
                       [](HARNESS&) {}, EXIT_CALL::FINISH, 0, nullptr, false, nullptr,
                       {"cleanup_vm"}, {}}),
    [](const ::testing::TestParamInfo<LOOP_EXIT_CASE>& i) { return std::string(i.param.label); });

TEST(WrapperLoop, QuitWhileSuspendedEndsAtOnce) {
  HARNESS h;
  start_monitoring(h, "");
  h.runtime.state.suspended = 1;
  h.run(3);
  EXPECT_EQ(h.vm.count("pause_vm"), 1);
  EXPECT_TRUE(h.runtime.exits.empty());
  h.runtime.state.quit_request = 1;
  EXPECT_EQ(h.run(10), 1);
  EXPECT_EQ(h.runtime.last_exit().kind, EXIT_CALL::TEMPORARY);
}

TEST(WrapperLoop, AVmThatIsNoLongerRunningIsNotSnapshottedBeforeItStops) {
  // The guest asked for a temporary exit and the VM died: its snapshot would hold no work.
  HARNESS h;
  start_monitoring(h, "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n");
  h.vm.calls.clear();
  h.vm.polled.online = false;
  write_text_file("shared/later", "600\n0\n");
  h.run(2);
  EXPECT_FALSE(h.vm.called("take_snapshot"));
  EXPECT_TRUE(h.logged("The VM is not running: no snapshot is taken, the last checkpoint stays."));
  EXPECT_EQ(h.runtime.last_exit().kind, EXIT_CALL::TEMPORARY);
}

TEST(WrapperLoop, TemporaryExitTriggerIsConsumedAndCheckpointed) {
  HARNESS h;
  start_monitoring(h, "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n");
  h.wrapper.elapsed_time = 1234;
  write_text_file("shared/later", "600\n0\n");
  h.run(2);
  EXPECT_EQ(access("shared/later", F_OK), -1);
  EXPECT_EQ(h.runtime.checkpoints_done, 1);
  EXPECT_NE(slurp("vbox_checkpoint.xml").find("<elapsed_time>1234.000000"),
            std::string::npos);
}

TEST(WrapperLoop, DurationReachedWritesOutputOnlyForThatDataFormat) {
  for (bool dede : {false, true}) {
    HARNESS h;
    start_monitoring(h, std::string("<job_duration>20</job_duration>\n") +
                            (dede ? "<enable_dede_dataformat/>\n" : ""));
    // Finishes in the iteration in which the elapsed time exceeds the duration.
    EXPECT_EQ(h.run(100), 22);
    EXPECT_DOUBLE_EQ(h.wrapper.elapsed_time, 21);
    EXPECT_EQ(h.runtime.last_exit().value, 0);
    EXPECT_EQ(slurp("output"), dede ? "Work Unit completed!\n" : "");
  }
}

TEST(WrapperLoop, IterationLengthDecidesElapsedTime) {
  struct CASE {
    double work;  // seconds one iteration's VM commands take
    double elapsed_gain;
    double slept;
  } cases[] = {{0, 1, 1}, {0.25, 1, 0.75}, {30, 30, 0}, {60, 60, 0}, {90, 1, 1},
               // The wall clock was set back during the iteration: a full second again.
               {-5, 1, 1}};
  for (const CASE& c : cases) {
    HARNESS h;
    start_monitoring(h, "");
    h.vm.on_poll = [&h, &c]() { h.clock.advance(c.work); };
    double e0 = h.wrapper.elapsed_time;
    double s0 = h.clock.total_slept();
    h.run(1);
    EXPECT_DOUBLE_EQ(h.wrapper.elapsed_time - e0, c.elapsed_gain) << c.work;
    EXPECT_DOUBLE_EQ(h.clock.total_slept() - s0, c.slept) << c.work;
  }
}

TEST(WrapperLoop, ThrottlesFollowThePreferences) {
  struct CASE {
    double cpu_limit, up, down;
    const char* cap;
    const char* throttle;  // null: none sent
  } cases[] = {
      {0.5, 0, 0, "set_cpu_cap 1", nullptr},
      {0, 0, 102400, "set_cpu_cap 100", "set_network_throttle 100"},
      {75, 204800, 102400, "set_cpu_cap 75", "set_network_throttle 100"},
      {50, 51200, 0, "set_cpu_cap 50", "set_network_throttle 50"},
      {50, 51200, 102400, "set_cpu_cap 50", "set_network_throttle 50"},
      // Figures no percentage or int can hold: no cap, or the nearest one VirtualBox takes.
      {NAN, 0, 0, "set_cpu_cap 100", nullptr},
      {1e300, 0, 0, "set_cpu_cap 100", nullptr},
      {150, 0, 0, "set_cpu_cap 100", nullptr},
      {-1e300, 0, 0, "set_cpu_cap 1", nullptr},
      // A limit under 1 KB/s stays a limit (a throttle of 0 would lift it).
      {50, 500, 0, "set_cpu_cap 50", "set_network_throttle 1"},
      {50, 1e300, 0, "set_cpu_cap 50", "set_network_throttle 2147483647"},
      // A bandwidth figure that is no positive number sets no limit.
      {50, 0, NAN, "set_cpu_cap 50", nullptr},
      {50, NAN, 102400, "set_cpu_cap 50", "set_network_throttle 100"},
      {50, -2048, 0, "set_cpu_cap 50", nullptr},
      {50, 204800, -1, "set_cpu_cap 50", "set_network_throttle 200"},
  };
  for (const CASE& c : cases) {
    HARNESS h;
    h.runtime.init_data.global_prefs.cpu_usage_limit = c.cpu_limit;
    h.runtime.init_data.global_prefs.max_bytes_sec_up = c.up;
    h.runtime.init_data.global_prefs.max_bytes_sec_down = c.down;
    start_monitoring(h, "");
    h.run(1);
    // The whole call, not a prefix: "set_cpu_cap 1" must not pass for "set_cpu_cap 100".
    std::vector<std::string> throttles;
    for (const std::string& call : h.vm.calls) {
      if (call.compare(0, 4, "set_") == 0 && call.compare(0, 18, "set_network_access") != 0) {
        throttles.push_back(call);
      }
    }
    std::vector<std::string> expected = {c.cap};
    if (c.throttle) expected.push_back(c.throttle);
    EXPECT_EQ(throttles, expected) << "cpu " << c.cpu_limit << " up " << c.up << " down " << c.down;
    EXPECT_EQ(h.runtime.state.reread_app_info, 0);
  }
}

TEST(WrapperLoop, ProgressSources) {
  {
    HARNESS h;
    start_monitoring(h, "<fraction_done_filename>progress</fraction_done_filename>\n");
    h.run(1);
    EXPECT_DOUBLE_EQ(h.runtime.progress.back().fraction_done, 0.001);  // no file yet
    write_text_file("shared/progress", "0.25\n");
    h.run(1);
    EXPECT_DOUBLE_EQ(h.runtime.progress.back().fraction_done, 0.25);
  }
  {
    HARNESS h;
    start_monitoring(h, "<job_duration>100</job_duration>\n");
    h.run(50);
    EXPECT_DOUBLE_EQ(h.runtime.progress.back().fraction_done, 0.49);
  }
  {
    HARNESS h;  // neither: the fraction keeps its value
    start_monitoring(h, "");
    h.run(3);
    EXPECT_DOUBLE_EQ(h.runtime.progress.back().fraction_done, 0);
  }
}

// A day of a task: periodic checkpoints with the first-checkpoint offset, a suspension, a
// preference change, network totals, the status report, CPU time and trickles, ending when
// the job duration is reached.
TEST(WrapperLoop, SimulatedDay) {
  HARNESS h;
  h.runtime.init_data.checkpoint_period = 60;
  h.runtime.init_data.global_prefs.daily_xfer_limit_mb = 100;
  start_monitoring(h,
                   "<job_duration>86400</job_duration>\n"
                   "<minimum_checkpoint_interval>600</minimum_checkpoint_interval>\n"
                   "<enable_network/>\n"
                   "<trickle_trigger_file>trickle</trickle_trigger_file>\n");
  h.wrapper.checkpoint_offset = 123;
  h.vm.calls.clear();
  double start = h.clock.now();

  std::vector<double> snapshots;
  int iteration = 0;
  h.vm.on_poll = [&]() {
    ++iteration;
    h.vm.cpu_time = iteration * 0.5;
    h.vm.sent_total = iteration * 10.0;
    h.vm.received_total = iteration * 20.0;
    if (iteration == 20000) h.runtime.state.suspended = 1;
    if (iteration == 21000) h.runtime.state.suspended = 0;
    if (iteration == 30000) {
      h.runtime.init_data.global_prefs.cpu_usage_limit = 40;
      h.runtime.state.reread_app_info = 1;
    }
    if (iteration == 40000) write_text_file("shared/trickle", "<note>hi</note>");
    if (iteration == 50000) h.runtime.state.network_suspended = 1;
    if (iteration == 50100) h.runtime.state.network_suspended = 0;
  };
  int n = h.run(100000);
  for (const std::string& c : h.vm.calls) {
    if (c.compare(0, 14, "take_snapshot ") == 0) snapshots.push_back(atof(c.c_str() + 14));
  }

  // Ends in the iteration that finds the elapsed time past 86400; the suspension cost 1000 s.
  EXPECT_EQ(n, 86400 + 2 + 1000);
  EXPECT_EQ(h.runtime.last_exit().kind, EXIT_CALL::FINISH);
  EXPECT_EQ(h.runtime.last_exit().value, 0);
  EXPECT_NEAR(h.clock.now() - start, 87401, 2);
  EXPECT_EQ(h.vm.count("pause_vm"), 1);
  EXPECT_EQ(h.vm.count("resume_vm"), 1);

  // First checkpoint after 600 s plus the offset, then every 600 s of elapsed time.
  ASSERT_GE(snapshots.size(), 2u);
  EXPECT_DOUBLE_EQ(snapshots[0], 723);
  for (size_t i = 1; i < snapshots.size(); ++i) EXPECT_DOUBLE_EQ(snapshots[i] - snapshots[i - 1], 600);
  EXPECT_EQ(snapshots.size(), 143u);
  EXPECT_EQ(h.runtime.checkpoints_done, 143);
  EXPECT_TRUE(h.logged(
      "Setting checkpoint interval to 600 seconds. (Higher value of (Preference: 60 seconds) or "
      "(Vbox_job.xml: 600 seconds))"));

  // Preferences applied in the first iteration and again after the change.
  EXPECT_EQ(h.vm.count("set_cpu_cap 100"), 1);
  EXPECT_EQ(h.vm.count("set_cpu_cap 40"), 1);

  // Network totals every 600 iterations while not suspended, each change reported.
  int reads = h.vm.count("read_bytes_sent");
  EXPECT_NEAR(reads, (86400 + 1000 - 1000) / 600, 2);
  ASSERT_GE(h.runtime.reports.size(), 2u);
  const STATUS_REPORT& last = h.runtime.reports.back();
  EXPECT_GT(last.bytes_sent, 0);
  EXPECT_DOUBLE_EQ(last.bytes_received, last.bytes_sent * 2);
  EXPECT_GT(last.cpu_time, 80000);  // the elapsed time travels in the CPU-time field
  EXPECT_EQ(h.vm.count("set_network_access false"), 1);
  EXPECT_EQ(h.vm.count("set_network_access true"), 1);

  EXPECT_TRUE(h.logged("Status Report: Job Duration: '86400.000000'"));
  EXPECT_TRUE(h.logged("Status Report: Elapsed Time: '6000.000000'"));
  EXPECT_TRUE(h.logged("Status Report: Network Bytes Sent (Total): '"));
  EXPECT_EQ(h.vm.count("report_hypervisor_status"), 14);
  // CPU time is refreshed every 10th iteration from the VM process tree.
  EXPECT_GT(h.wrapper.current_cpu_time, 40000);
  ASSERT_EQ(h.runtime.trickles.size(), 1u);
  EXPECT_EQ(h.runtime.trickles[0].first, "trickle");
  EXPECT_EQ(h.vm.count("cleanup_vm"), 1);
}

TEST(WrapperLoop, SuspendFreezesElapsedTimeAndResumeGoesOn) {
  HARNESS h;
  start_monitoring(h, "");
  h.run(5);
  EXPECT_DOUBLE_EQ(h.wrapper.elapsed_time, 5);
  h.runtime.state.suspended = 1;
  h.run(20);
  EXPECT_DOUBLE_EQ(h.wrapper.elapsed_time, 5);
  EXPECT_EQ(h.vm.count("pause_vm"), 1);
  size_t progress = h.runtime.progress.size();
  h.runtime.state.suspended = 0;
  h.run(1);
  EXPECT_EQ(h.vm.count("resume_vm"), 1);
  EXPECT_DOUBLE_EQ(h.wrapper.elapsed_time, 6);
  EXPECT_EQ(h.runtime.progress.size(), progress + 1);

  // A pause that fails for another reason is tried again in the next iteration.
  h.vm.pause_result = -108;
  h.runtime.state.suspended = 1;
  h.run(3);
  EXPECT_EQ(h.vm.count("pause_vm"), 4);
  EXPECT_TRUE(h.runtime.exits.empty());
}

TEST(WrapperLoop, CheckpointsWithoutSnapshotsFollowTheRuntime) {
  HARNESS h;
  h.runtime.init_data.checkpoint_period = 60;
  start_monitoring(h, "<disable_automatic_checkpoints/>\n");
  h.run(600);
  // Due every 60 s from the runtime's first due time at 300 s: no 600-s spacing applies.
  EXPECT_EQ(h.runtime.checkpoints_done, 5);
  EXPECT_EQ(h.wrapper.checkpoint_offset, 0);
}

TEST(WrapperLoop, NetworkTotalsAreNotReadWithoutATransferLimit) {
  HARNESS h;
  start_monitoring(h, "<enable_network/>\n<job_duration>7000</job_duration>\n");
  h.run(6500);
  EXPECT_FALSE(h.vm.called("read_bytes_sent"));
  EXPECT_TRUE(h.logged("Status Report: CPU Time: '"));
  EXPECT_FALSE(h.logged("Network Bytes"));
}

}  // namespace

namespace {

TEST(WrapperLoop, PeriodicTrickleStartsFromTheRestoredElapsedTime) {
  HARNESS h;
  h.job("");
  write_text_file("vbox_checkpoint.xml",
                  "<vbox_checkpoint>\n<elapsed_time>7200</elapsed_time>\n"
                  "<cpu_time>10</cpu_time>\n</vbox_checkpoint>\n");
  ASSERT_EQ(h.start({"--trickle", "3600"}), WRAPPER::START::MONITOR);
  h.run(1);
  ASSERT_EQ(h.runtime.trickles.size(), 1u);
  EXPECT_EQ(h.runtime.trickles[0].first, "cpu_time");
  EXPECT_EQ(h.runtime.trickles[0].second, "<cpu_time>7200.000000</cpu_time>");
  h.run(3600);
  ASSERT_EQ(h.runtime.trickles.size(), 2u);
  EXPECT_EQ(h.runtime.trickles[1].second, "<cpu_time>10800.000000</cpu_time>");
}

TEST(WrapperLoop, ARestartGoesOnFromTheLastKnownProgress) {
  struct CASE {
    const char* job;
    const char* progress_file;  // null: none in shared
    double first_fraction;
  } cases[] = {
      {"<job_duration>400</job_duration>\n", nullptr, 0.25},  // 100 of 400 s done before
      {"<fraction_done_filename>progress</fraction_done_filename>\n", "0.6\n", 0.6},
      {"<fraction_done_filename>progress</fraction_done_filename>\n", nullptr, 0},
  };
  for (const CASE& c : cases) {
    HARNESS h;
    write_text_file("vbox_checkpoint.xml",
                    "<vbox_checkpoint>\n<elapsed_time>100</elapsed_time>\n"
                    "<cpu_time>50</cpu_time>\n</vbox_checkpoint>\n");
    mkdir("shared", 0771);
    if (c.progress_file) write_text_file("shared/progress", c.progress_file);
    h.job(c.job);
    ASSERT_EQ(h.start(), WRAPPER::START::MONITOR);
    ASSERT_EQ(h.runtime.reports.size(), 1u);  // "Reporting VM Process ID to CIRRO."
    EXPECT_DOUBLE_EQ(h.runtime.reports[0].fraction_done, c.first_fraction) << c.job;
    if (c.progress_file) {
      // The guest's file goes away for a while: the progress stays where it was.
      unlink("shared/progress");
      h.run(3);
      EXPECT_DOUBLE_EQ(h.runtime.progress.back().fraction_done, 0.6);
    }
  }
}

TEST(WrapperLoop, NoPeriodicTrickleUnlessTheIntervalTurnsThemOn) {
  for (const char* interval : {"-1", "nan", "-inf", "0"}) {
    HARNESS h;
    h.job("");
    ASSERT_EQ(h.start({"--trickle", interval}), WRAPPER::START::MONITOR);
    h.run(30);
    EXPECT_TRUE(h.runtime.trickles.empty()) << interval;
  }
}

TEST(WrapperLoop, GraphicsStatusEveryIterationWhenEnabled) {
  for (bool graphics : {false, true}) {
    HARNESS h;
    start_monitoring(h, graphics ? "<enable_graphics_support/>\n" : "");
    h.runtime.state.suspended = 1;  // also while suspended
    h.run(5);
    EXPECT_EQ(h.runtime.graphics_writes, graphics ? 5 : 0);
  }
}

}  // namespace

namespace {

// An ending that cannot be written into the slot (its marker, or the outcome record before
// a removal) never becomes another ending: the VM is powered off or stays saved, nothing
// removes it, and the run ends as a failed one with no marker.
TEST(WrapperLoop, AnEndingThatCannotBeWrittenEndsTheRunAsFailed) {
  struct CASE {
    const char* label;
    std::function<void(HARNESS&)> setup;
    std::vector<int> exits;  // the values of the exits asked for, in order
  } cases[] = {
      {"quit",
       [](HARNESS& h) {
         h.runtime.temporary_exit_result = -108;
         h.runtime.state.quit_request = 1;
         h.runtime.state.abort_request = 1;
       },
       {86400, STATUS_RUN_FAILED}},
      {"guest's temporary exit",
       [](HARNESS& h) {
         h.runtime.temporary_exit_result = -108;
         write_text_file("shared/later", "600\n");
       },
       {600, STATUS_RUN_FAILED}},
      {"refused pause",
       [](HARNESS& h) {
         h.runtime.temporary_exit_result = -108;
         h.runtime.state.suspended = 1;
         h.vm.pause_result = static_cast<int>(0x80BB0007u);
       },
       {86400, STATUS_RUN_FAILED}},
      // The outcome record comes before anything of the task is removed.
      {"completion, outcome not recorded",
       [](HARNESS&) {
         write_text_file("shared/done", "0\n");
         mkdir("vbox_outcome.txt", 0755);  // the record cannot be renamed into place
       },
       {STATUS_RUN_FAILED}},
      {"abort, outcome not recorded",
       [](HARNESS& h) {
         h.runtime.state.abort_request = 1;
         mkdir("vbox_outcome.txt", 0755);
       },
       {STATUS_RUN_FAILED}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.label);
    HARNESS h;
    start_monitoring(h, "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n"
                        "<completion_trigger_file>done</completion_trigger_file>\n");
    c.setup(h);
    h.vm.calls.clear();
    EXPECT_FALSE(h.wrapper.loop_iteration()) << "the task's run ended";
    std::vector<int> exits;
    for (const EXIT_CALL& e : h.runtime.exits) exits.push_back(e.value);
    EXPECT_EQ(exits, c.exits);
    EXPECT_EQ(h.runtime.last_exit().kind, EXIT_CALL::FAILED_RUN);
    EXPECT_FALSE(h.vm.called("cleanup_vm"));
    EXPECT_TRUE(h.vm.called("poweroff_vm"));
    EXPECT_TRUE(h.logged("ERROR: The task's ending could not be written into the slot directory"));
  }
}

// A checkpoint whose file cannot be written says so instead of "Checkpoint completed.", tells
// the client of no checkpoint, and is not tried again before the next interval.
TEST(WrapperLoop, ACheckpointFileThatCannotBeWrittenIsNoCheckpoint) {
  HARNESS h;
  h.runtime.init_data.checkpoint_period = 60;
  start_monitoring(h, "<minimum_checkpoint_interval>600</minimum_checkpoint_interval>\n");
  h.wrapper.checkpoint_offset = 0;
  std::string before = slurp("vbox_checkpoint.xml");
  ASSERT_EQ(rename("vbox_checkpoint.xml", "saved.xml"), 0);
  ASSERT_EQ(mkdir("vbox_checkpoint.xml", 0755), 0);
  h.run(700);
  EXPECT_EQ(h.vm.count("take_snapshot"), 1);
  EXPECT_EQ(h.runtime.checkpoints_done, 0);
  EXPECT_FALSE(h.logged("Checkpoint completed."));
  EXPECT_TRUE(h.logged("ERROR: The checkpoint file could not be written (-"));
  // Room again: the next interval's checkpoint is a whole one.
  ASSERT_EQ(rmdir("vbox_checkpoint.xml"), 0);
  h.run(600);
  EXPECT_EQ(h.vm.count("take_snapshot"), 2);
  EXPECT_EQ(h.runtime.checkpoints_done, 1);
  EXPECT_TRUE(h.logged("Checkpoint completed."));
}

// When several endings are due in the same iteration, the earliest step takes it.
TEST(WrapperLoop, EarliestStepTakesTheEnding) {
  struct CASE {
    const char* label;
    std::function<void(HARNESS&)> setup;
    EXIT_CALL::KIND kind;
    int value;
    const char* reason;  // null: none
  } cases[] = {
      {"polls failing for 3 s before quit",
       [](HARNESS& h) {
         h.vm.poll_result = -1;
         h.wrapper.failed_polls = 2;
         h.wrapper.first_failed_poll_at = h.clock.monotonic() - 3;
         h.runtime.state.quit_request = 1;
       },
       EXIT_CALL::TEMPORARY, 86400, "VM job unmanageable, restarting later."},
      {"quit before abort",
       [](HARNESS& h) {
         h.runtime.state.quit_request = 1;
         h.runtime.state.abort_request = 1;
       },
       EXIT_CALL::TEMPORARY, 86400, nullptr},
      {"abort before completion",
       [](HARNESS& h) {
         h.runtime.state.abort_request = 1;
         write_text_file("shared/done", "1\n");
       },
       EXIT_CALL::FINISH, 194, nullptr},
      {"completion before temporary exit",
       [](HARNESS&) {
         write_text_file("shared/done", "1\n");
         write_text_file("shared/later", "600\n");
       },
       EXIT_CALL::FINISH, 1, nullptr},
      {"temporary exit before a VM that is gone",
       [](HARNESS& h) {
         write_text_file("shared/later", "600\n");
         h.vm.polled.online = false;
       },
       EXIT_CALL::TEMPORARY, 600, nullptr},
      {"a VM that is gone before a refused pause",
       [](HARNESS& h) {
         h.vm.polled.online = false;
         h.runtime.state.suspended = 1;
         h.vm.pause_result = static_cast<int>(0x80BB0007u);
       },
       EXIT_CALL::FINISH, 0, nullptr},
  };
  for (const CASE& c : cases) {
    HARNESS h;
    start_monitoring(h,
                     "<completion_trigger_file>done</completion_trigger_file>\n"
                     "<temporary_exit_trigger_file>later</temporary_exit_trigger_file>\n");
    c.setup(h);
    EXPECT_EQ(h.run(3), 1) << c.label;
    ASSERT_EQ(h.runtime.exits.size(), 1u) << c.label;
    EXIT_CALL e = h.runtime.last_exit();
    EXPECT_EQ(e.kind, c.kind) << c.label;
    EXPECT_EQ(e.value, c.value) << c.label;
    EXPECT_EQ(e.has_text, c.reason != nullptr) << c.label;
    if (c.reason) {
      EXPECT_EQ(e.text, c.reason) << c.label;
    }
  }
}

// Polls that VirtualBox does not answer are borne for about three seconds (at least two in a
// row); one answered poll starts the count afresh; a poll cut short for the client's sake is
// no failure.
TEST(WrapperLoop, FailedPollsAreBorneForAboutThreeSeconds) {
  {
    HARNESS h;
    start_monitoring(h, "");
    h.vm.poll_result = -148;
    EXPECT_EQ(h.run(3), 3);
    EXPECT_FALSE(h.ended());
    h.vm.poll_result = 0;
    EXPECT_EQ(h.run(1), 1);
    h.vm.poll_result = -148;
    EXPECT_EQ(h.run(10), 4);  // failures at 0, 1, 2 and 3 s: the fourth ends the task
    ASSERT_NO_FATAL_FAILURE(h.expect_single_exit(EXIT_CALL::TEMPORARY, 86400,
                                                 "VM job unmanageable, restarting later.", false));
    EXPECT_TRUE(h.logged("ERROR: Keldrun lost communication with VirtualBox"));
  }
  {
    // A slow failing poll (a call ended at its deadline) counts its time: the second ends.
    HARNESS h;
    start_monitoring(h, "");
    h.vm.poll_result = -148;
    h.vm.on_poll = [&h] { h.clock.advance(5); };
    EXPECT_EQ(h.run(10), 2);
    EXPECT_TRUE(h.ended());
  }
  {
    HARNESS h;
    start_monitoring(h, "");
    h.vm.poll_result = ERR_VBM_INTERRUPTED;
    EXPECT_EQ(h.run(10), 10);
    EXPECT_FALSE(h.ended());
  }
}

// The controller's queries may be interrupted while a quit, an abort or a lost client waits to
// be acted on, and no longer once the loop acts on it (its power-off must be waited for).
TEST(WrapperLoop, QueriesAreInterruptibleUntilTheLoopActsOnTheClient) {
  struct CASE {
    const char* label;
    std::function<void(RUNTIME_STATUS&)> request;
  } cases[] = {
      {"quit", [](RUNTIME_STATUS& s) { s.quit_request = 1; }},
      {"abort", [](RUNTIME_STATUS& s) { s.abort_request = 1; }},
      {"lost client", [](RUNTIME_STATUS& s) { s.no_heartbeat = 1; }},
  };
  for (const CASE& c : cases) {
    HARNESS h;
    start_monitoring(h, "");
    std::vector<bool> during_polls;
    h.vm.on_poll = [&] { during_polls.push_back(h.vm.interruption_requested()); };
    h.run(1);
    c.request(h.runtime.state);
    h.run(1);
    EXPECT_TRUE(h.ended()) << c.label;
    EXPECT_EQ(during_polls, (std::vector<bool>{false, true})) << c.label;
    EXPECT_FALSE(h.vm.interruption_requested()) << c.label;
  }
}

// Once an ending is being carried out, a quit or a lost client that comes meanwhile no longer
// cuts its queries short: the clean-up of a completed task checks its removals whole.
TEST(WrapperLoop, AnEndingBeingCarriedOutIsNotInterruptedByTheClient) {
  HARNESS h;
  start_monitoring(h, "<completion_trigger_file>done</completion_trigger_file>\n");
  bool interruptible_in_cleanup = true;
  h.vm.on_cleanup = [&] {
    h.runtime.state.quit_request = 1;  // the quit arrives during the power-off
    interruptible_in_cleanup = h.vm.interruption_requested();
  };
  write_text_file("shared/done", "0\n");
  h.run(3);
  EXPECT_FALSE(interruptible_in_cleanup);
  ASSERT_NO_FATAL_FAILURE(h.expect_single_exit(EXIT_CALL::FINISH, 0, nullptr, false));
}

// A suspended iteration pauses the VM once and then only follows the network: no progress,
// checkpoint or preference work, and elapsed time stands still. A resumption that fails for
// another reason than the VM's state is tried again and does not count time either.
TEST(WrapperLoop, SuspendedIterationsOnlyFollowTheNetwork) {
  HARNESS h;
  h.runtime.init_data.global_prefs.daily_xfer_limit_mb = 100;
  start_monitoring(h, "<enable_network/>\n");
  h.run(1);  // the first iteration applies the preferences
  const double elapsed = h.wrapper.elapsed_time;
  const size_t progress = h.runtime.progress.size();
  h.vm.calls.clear();
  h.runtime.state.suspended = 1;
  h.runtime.state.reread_app_info = 1;
  h.runtime.state.network_suspended = 1;
  h.wrapper.status_report_pending = true;

  h.run(700);  // past the 300-s checkpoint and the 600-iteration network poll
  EXPECT_TRUE(h.runtime.exits.empty());
  EXPECT_EQ(h.vm.count("pause_vm"), 1);
  EXPECT_EQ(h.vm.count("set_network_access false"), 1);
  EXPECT_FALSE(h.vm.called("read_bytes_sent"));  // no totals from a paused VM
  EXPECT_FALSE(h.wrapper.status_report_pending);  // but a pending report still goes out
  ASSERT_FALSE(h.runtime.reports.empty());
  EXPECT_DOUBLE_EQ(h.runtime.reports.back().cpu_time, elapsed);
  EXPECT_EQ(h.runtime.progress.size(), progress);
  EXPECT_FALSE(h.vm.called("take_snapshot"));
  EXPECT_FALSE(h.vm.called("set_cpu_cap"));
  EXPECT_EQ(h.runtime.state.reread_app_info, 1);
  EXPECT_DOUBLE_EQ(h.wrapper.elapsed_time, elapsed);

  h.runtime.state.suspended = 0;
  h.vm.resume_result = -108;
  h.run(3);
  EXPECT_EQ(h.vm.count("resume_vm"), 3);
  EXPECT_DOUBLE_EQ(h.wrapper.elapsed_time, elapsed);
  EXPECT_TRUE(h.runtime.exits.empty());
  h.vm.resume_result = 0;
  h.run(1);
  EXPECT_DOUBLE_EQ(h.wrapper.elapsed_time, elapsed + 1);
  EXPECT_EQ(h.runtime.state.reread_app_info, 0);  // the preferences are read once running
}

// While the VM process is watched and runs, VirtualBox is asked for the state at the slower
// period and after keldrun acted on the VM; the end of the VM process is acted on in the pass
// that sees it.
TEST(WrapperLoop, AsksVirtualBoxOnlyWhenTheStateMayHaveChanged) {
  pid_t vm_process = fork();
  if (vm_process == 0) {
    for (;;) pause();
  }
  HARNESS h;
  h.vm.on_poll = [&] {  // the start learns the VM's process id
    h.vm.polled.vm_pid = (int)vm_process;
    h.vm.polled.vm_pid_known = true;
  };
  start_monitoring(h, "");
  h.vm.calls.clear();

  h.run(1);
  EXPECT_EQ(h.vm.count("poll_state"), 0) << "the first pass reuses the start-up's state";
  h.run(30);
  int polls = h.vm.count("poll_state");
  EXPECT_GE(polls, 3) << "at most 10 s apart";
  EXPECT_LE(polls, 4);

  // Right after a periodic query, so that the next one is a period away.
  for (int i = 0; i < 12 && h.vm.count("poll_state") == polls; ++i) h.run(1);
  polls = h.vm.count("poll_state");
  h.vm.vbm_commands_run += 1;  // keldrun ran a command on the VM (a pause, a snapshot...)
  h.run(1);
  EXPECT_EQ(h.vm.count("poll_state"), polls + 1) << "the pass after an action asks";
  h.run(1);
  EXPECT_EQ(h.vm.count("poll_state"), polls + 1);

  kill(vm_process, SIGKILL);
  waitpid(vm_process, nullptr, 0);
  h.vm.on_poll = [&] { h.vm.polled.online = false; };
  EXPECT_EQ(h.run(5), 1) << "the pass that sees the VM process gone asks and ends the task";
  ASSERT_NO_FATAL_FAILURE(h.expect_single_exit(EXIT_CALL::FINISH, 0, nullptr, false));
  EXPECT_TRUE(h.logged("Virtual machine exited."));
}

TEST(WrapperLoop, AsksEveryPassWithoutAVmProcessToWatch) {
  HARNESS h;
  start_monitoring(h, "");
  h.vm.calls.clear();
  h.run(5);
  EXPECT_EQ(h.vm.count("poll_state true"), 5);
}

}  // namespace

namespace {

// The wall clock set back or forward while the task runs (a time service's step): every pass,
// state query, tolerance and checkpoint runs on the monotonic clock, so nothing changes but
// the times that are reported.
TEST(WrapperLoop, AWallClockSetBackOrForwardChangesNoPassQueryOrCheckpoint) {
  struct RESULT {
    int passes, polls, snapshots, checkpoints;
    double elapsed, slept;
  };
  // A VM process that runs (this test's child), so that VirtualBox is asked at its period.
  pid_t vm_process = fork();
  if (vm_process == 0) {
    for (;;) pause();
  }
  auto run_with_step = [vm_process](double step) {
    HARNESS h;
    h.runtime.init_data.checkpoint_period = 60;
    int polls = 0;
    h.vm.on_poll = [&] {
      h.vm.polled.vm_pid = static_cast<int>(vm_process);
      h.vm.polled.vm_pid_known = true;
      if (++polls == 5) h.clock.step_wall(step);  // inside a pass
    };
    start_monitoring(h, "<minimum_checkpoint_interval>600</minimum_checkpoint_interval>\n");
    h.wrapper.checkpoint_offset = 0;
    double slept = h.clock.total_slept();
    RESULT r;
    r.passes = h.run(1300);
    r.polls = polls;
    r.snapshots = h.vm.count("take_snapshot");
    r.checkpoints = h.runtime.checkpoints_done;
    r.elapsed = h.wrapper.elapsed_time;
    r.slept = h.clock.total_slept() - slept;
    EXPECT_FALSE(h.ended()) << step;
    return r;
  };
  const RESULT reference = run_with_step(0);
  EXPECT_EQ(reference.checkpoints, 2);
  for (double step : {-3600.0, -90.0, 3600.0}) {
    SCOPED_TRACE(step);
    RESULT r = run_with_step(step);
    EXPECT_EQ(r.passes, reference.passes);
    EXPECT_NEAR(r.polls, reference.polls, 1);  // each run draws its own phase of the period
    EXPECT_EQ(r.snapshots, reference.snapshots);
    EXPECT_EQ(r.checkpoints, reference.checkpoints);
    EXPECT_DOUBLE_EQ(r.elapsed, reference.elapsed);
    EXPECT_NEAR(r.slept, reference.slept, 1e-6);
  }
  kill(vm_process, SIGKILL);
  waitpid(vm_process, nullptr, 0);
}

// Failing state queries are borne for about three seconds of time that passed, whatever the
// wall clock does meanwhile.
TEST(WrapperLoop, TheToleranceOfFailedQueriesIsTimeThatPassed) {
  for (double step : {-3600.0, 3600.0}) {
    SCOPED_TRACE(step);
    HARNESS h;
    start_monitoring(h, "");
    h.vm.poll_result = -1;
    int polls = 0;
    h.vm.on_poll = [&] {
      if (++polls == 1) h.clock.step_wall(step);
    };
    // Every pass queries once the queries fail; the loss is declared on the fourth.
    int passes = h.run(10);
    EXPECT_EQ(h.runtime.last_exit().kind, EXIT_CALL::TEMPORARY);
    EXPECT_TRUE(h.logged("ERROR: Keldrun lost communication with VirtualBox"));
    EXPECT_GE(passes, 3);
    EXPECT_LE(passes, 5);
  }
}

}  // namespace
