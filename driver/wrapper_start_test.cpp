/*
 * Drives the start-up sequence through a harness with a fake VM, runtime and clock, then checks
 * what it returned, logged, named and told the client. A test writes its job file and any
 * leftovers of an earlier run into the slot, sets what the fakes will answer, and calls start.
 * MONITOR means the VM was handed to the loop; ENDED and JOB_TIME_USED mean it was not. Setup has
 * to be finished before start, because the whole sequence runs inside that one call. Time passes
 * on the fake clock, so a wait of 300 seconds can be checked to within a few seconds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <functional>
#include <set>
#include <ostream>

#include "driver/wrapper_harness_test.h"
#include "support/util.h"

namespace {

TEST(WrapperStart, FirstRunBringsTheVmOnline) {
  HARNESS h;
  // The scratch directory's path is project_dir plus "/scratch", so its parent is made first.
  mkdir("project", 0755);
  write_text_file("input.dat", "payload");
  h.job(
      "<enable_shared_directory/>\n<enable_floppyio/>\n<copy_to_shared>input.dat</copy_to_shared>\n"
      "<minimum_checkpoint_interval>900</minimum_checkpoint_interval>\n");
  ASSERT_EQ(h.start(), WRAPPER::START::MONITOR);

  EXPECT_TRUE(h.logged("keldrun (7.7.26180): starting"));
  EXPECT_TRUE(h.logged("Feature: Checkpoint interval offset ("));
  EXPECT_TRUE(h.logged("Detected: VirtualBox VboxManage Interface (Version: 6.1.50)"));
  EXPECT_TRUE(h.logged("Detected: Minimum checkpoint interval (900.000000 seconds)"));
  EXPECT_TRUE(h.logged("Successfully copied 'input.dat' to the shared directory."));
  EXPECT_TRUE(h.logged("Reporting VM Process ID to CIRRO."));
  // Both ways of getting the offset keep it within 0 to 599: a drawn share is multiplied by 600,
  // floored and capped at 599, and a value from the environment is taken only in that range.
  EXPECT_GE(h.wrapper.checkpoint_offset, 0);
  EXPECT_LT(h.wrapper.checkpoint_offset, 600);

  struct stat st;
  EXPECT_EQ(stat("shared", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(slurp("shared/input.dat"), "payload");
  EXPECT_EQ(stat((h.slot.path() + "/project/scratch").c_str(), &st), 0);

  // A first run creates a fresh VM, reports its process and waits for it before the guest
  // gets its start-up data.
  EXPECT_EQ(h.vm.count("run_vm false"), 1);
  // Fatal on purpose, since the next line indexes the first report. The single report is the one
  // bring_vm_online sends before it waits for the VM.
  ASSERT_EQ(h.runtime.reports.size(), 1u);
  EXPECT_EQ(h.runtime.reports[0].other_pid, 4242);
  EXPECT_TRUE(h.vm.called("lower_vm_priority"));
  EXPECT_TRUE(h.vm.floppy_written);
  // Outside standalone mode the floppy's name carries the client's slot number, which is 3 in the
  // harness, so tasks in different slots get different names.
  EXPECT_EQ(h.vm.names.floppy_image_file, "vm_floppy_3.img");
  EXPECT_TRUE(h.runtime.exits.empty());
  EXPECT_EQ(h.runtime.state.reread_app_info, 1);
  // save_ports_in_checkpoint writes the file even on a first run. The elapsed time in it is still
  // 0, so it does not by itself make the next run ask for a snapshot.
  EXPECT_NE(slurp("vbox_checkpoint.xml").find("<elapsed_time>0.000000</elapsed_time>"),
            std::string::npos);
}

// An empty project_dir leaves scratch_directory_path empty, and prepare_directories skips an empty
// path while it still makes "shared".
TEST(WrapperStart, NoProjectFolderMeansNoScratchDirectory) {
  HARNESS h;
  h.runtime.init_data.project_dir[0] = '\0';
  h.job("<enable_shared_directory/>\n");
  ASSERT_EQ(h.start(), WRAPPER::START::MONITOR);
  struct stat st;
  EXPECT_EQ(stat("shared", &st), 0);
  // Never "/scratch" at the root of the host's file system.
  EXPECT_EQ(h.wrapper.scratch_directory_path, "");
  // Any mention would mean the skipped entry was tried after all, since both of its error texts
  // contain the word.
  EXPECT_FALSE(h.logged("scratch"));
}

// Two kinds of existing entry are set up: a.txt as an ordinary file with older content, b.txt as a
// link whose target does not exist. Both must be skipped before copy_file is reached.
TEST(WrapperStart, ExistingCopiesAndLinksInSharedAreLeftAlone) {
  HARNESS h;
  mkdir("shared", 0771);
  write_text_file("a.txt", "new");
  write_text_file("b.txt", "new");
  write_text_file("shared/a.txt", "old");
  // A dangling link left by the guest must not make keldrun write somewhere else.
  std::string target = h.slot.path() + "/elsewhere.txt";
  // Opening the link for writing would create the target outside "shared". A test that only
  // followed the link would find nothing there and let the copy go ahead, which is why
  // entry_exists also asks whether the path itself is a link.
  ASSERT_EQ(symlink(target.c_str(), "shared/b.txt"), 0);
  h.job("<enable_shared_directory/>\n<copy_to_shared>a.txt</copy_to_shared>\n"
        "<copy_to_shared>b.txt</copy_to_shared>\n");
  ASSERT_EQ(h.start(), WRAPPER::START::MONITOR);
  EXPECT_EQ(slurp("shared/a.txt"), "old");
  EXPECT_EQ(access(target.c_str(), F_OK), -1);
  EXPECT_FALSE(h.logged("copied 'a.txt'"));
  EXPECT_FALSE(h.logged("copied 'b.txt'"));
}

// One row gives the client's data and the command line, followed by the names, processor count and
// trickle interval that must come out of them.
struct NAME_CASE {
  // Also becomes the last part of the test's name, so it must be unique among the rows and consist
  // of letters, digits and underscores.
  const char* label;
  std::vector<std::string> args;
  bool standalone;
  const char* result_name;
  // A fraction is allowed, as clients can grant one: 3.2 processors become "4" because the count
  // is rounded up.
  double ncpus;
  const char* task_name;
  const char* disk;
  const char* floppy;
  // Text, because the controller holds the count as text. A positive --nthreads wins over ncpus: 2
  // threads with 4 processors give "2". Without the option, ncpus decides.
  const char* cpus;
  double trickle;
};
// GoogleTest finds this by argument-dependent lookup and prints the label for a failing row
// instead of the struct's raw bytes.
void PrintTo(const NAME_CASE& c, std::ostream* os) { *os << c.label; }

class WrapperNames : public ::testing::TestWithParam<NAME_CASE> {};

TEST_P(WrapperNames, NamesAndProcessorCount) {
  const NAME_CASE& c = GetParam();
  HARNESS h;
  h.runtime.standalone = c.standalone;
  h.runtime.init_data.ncpus = c.ncpus;
  h.runtime.init_data.slot = 7;
  // result_name is a fixed array in the client's data, so the copy is bounded by its size and
  // always terminated.
  snprintf(h.runtime.init_data.result_name, sizeof(h.runtime.init_data.result_name), "%s",
           c.result_name);
  h.job("<enable_floppyio/>\n");
  ASSERT_EQ(h.start(c.args), WRAPPER::START::MONITOR);
  EXPECT_EQ(h.vm.names.vm_task_name, c.task_name);
  EXPECT_EQ(h.vm.names.disk_image_file, c.disk);
  EXPECT_EQ(h.vm.names.floppy_image_file, c.floppy);
  EXPECT_EQ(h.vm.cpu_count_text, c.cpus);
  // Intervals that do not enable trickles are stored as 0, not as given: -1, nan and inf all end
  // up as 0 here.
  EXPECT_DOUBLE_EQ(h.wrapper.trickle_interval, c.trickle);
  EXPECT_EQ(h.vm.names.vm_task_description, c.standalone ? "standalone" : c.result_name);
  // Standalone mode alone is enough for check_configuration to show the VM's window; none of the
  // rows sets vbox_window.
  EXPECT_EQ(h.vm.headless, !c.standalone);
  EXPECT_EQ(h.logged("Feature: Enabling trickle-ups"), c.trickle > 0);
  if (c.trickle > 0) {
    // The fixed text fits because 3600 is the only interval above 0 in the rows. A row with
    // another positive interval needs its own expected text.
    EXPECT_TRUE(h.logged("Feature: Enabling trickle-ups (Interval: 3600.000000)"));
  }
}

// md5("abc") = 900150983cd24fb0d6963f7d28e17f72
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapperNames,
    ::testing::Values(
        NAME_CASE{"threads_win", {"--trickle", "3600", "--nthreads", "2"}, false, "abc", 4,
                  "cirro_900150983cd24fb0", "vm_image.vdi", "vm_floppy_7.img", "2", 3600},
        NAME_CASE{"threads_rounded_up", {"--nthreads", "1.5"}, false, "abc", 4,
                  "cirro_900150983cd24fb0", "vm_image.vdi", "vm_floppy_7.img", "2", 0},
        NAME_CASE{"one_cpu", {}, false, "abc", 1, "cirro_900150983cd24fb0", "vm_image.vdi",
                  "vm_floppy_7.img", "1", 0},
        NAME_CASE{"fractional_cpus", {}, false, "abc", 3.2, "cirro_900150983cd24fb0",
                  "vm_image.vdi", "vm_floppy_7.img", "4", 0},
        NAME_CASE{"numbered_image", {"--vmimage", "3"}, false, "abc", 1,
                  "cirro_900150983cd24fb0", "vm_image_3.vdi", "vm_floppy_7.img", "1", 0},
        NAME_CASE{"standalone", {"--vmimage", "3"}, true, "abc", 1, "cirro_standalone",
                  "vm_image.vdi", "vm_floppy.img", "1", 0},
        NAME_CASE{"unknown_option", {"--tricklex", "5"}, false, "abc", 1,
                  "cirro_900150983cd24fb0", "vm_image.vdi", "vm_floppy_7.img", "1", 0},
        // Counts no int can hold are clamped, never converted with an undefined result.
        NAME_CASE{"threads_beyond_int", {"--nthreads", "1e300"}, false, "abc", 1,
                  "cirro_900150983cd24fb0", "vm_image.vdi", "vm_floppy_7.img", "2147483647", 0},
        NAME_CASE{"threads_no_number", {"--nthreads", "nan"}, false, "abc", 4,
                  "cirro_900150983cd24fb0", "vm_image.vdi", "vm_floppy_7.img", "1", 0},
        // One rule for trickles: only a finite interval above 0 turns them on.
        NAME_CASE{"trickle_negative", {"--trickle", "-1"}, false, "abc", 1,
                  "cirro_900150983cd24fb0", "vm_image.vdi", "vm_floppy_7.img", "1", 0},
        NAME_CASE{"trickle_nan", {"--trickle", "nan"}, false, "abc", 1,
                  "cirro_900150983cd24fb0", "vm_image.vdi", "vm_floppy_7.img", "1", 0},
        NAME_CASE{"trickle_infinite", {"--trickle", "inf"}, false, "abc", 1,
                  "cirro_900150983cd24fb0", "vm_image.vdi", "vm_floppy_7.img", "1", 0}),
    [](const ::testing::TestParamInfo<NAME_CASE>& i) { return std::string(i.param.label); });

// The names of the ISO image and the cache disk are set only when the job enables them; otherwise
// they stay empty. The floppy is enabled in neither pass, so its name must stay empty in both.
TEST(WrapperStart, OptionalMediaNames) {
  for (bool media : {false, true}) {
    HARNESS h;
    h.job(media ? "<enable_isocontextualization/>\n<enable_cache_disk/>\n" : "");
    ASSERT_EQ(h.start(), WRAPPER::START::MONITOR);
    EXPECT_EQ(h.vm.names.iso_image_file, media ? "vm_isocontext.iso" : "");
    EXPECT_EQ(h.vm.names.cache_disk_file, media ? "vm_cache.vdi" : "");
    EXPECT_EQ(h.vm.names.floppy_image_file, "");
  }
}

// Each of these findings is only logged. The sandbox ends the start only together with
// vbox_window, which stays off here, and for the same reason the VM remains headless.
TEST(WrapperStart, ConfigurationNotesDoNotStopTheStart) {
  HARNESS h;
  mkdir("project", 0755);
  write_text_file("project/app_info.xml", "<app_info/>\n");
  h.runtime.init_data.using_sandbox = true;
  h.job("");
  ASSERT_EQ(h.start(), WRAPPER::START::MONITOR);
  EXPECT_TRUE(h.logged("Detected: Anonymous Platform Enabled"));
  EXPECT_TRUE(h.logged("Detected: Sandbox Configuration Enabled"));
  EXPECT_FALSE(h.logged("Detected: Headless Mode Disabled"));
  EXPECT_TRUE(h.vm.headless);
}

// The override counts only when it is above 0, a comparison that is false for nan too, so 0 and
// nan leave the job's 512 MB. 1023.5 is rounded up to 1024 in read_job, before the controller is
// given the job.
TEST(WrapperStart, MemoryOverrideRoundsUp) {
  struct CASE {
    std::vector<std::string> args;
    double memory;
    const char* log_line;  // null: no override logged
  } cases[] = {
      {{"--memory_size_mb", "1023.5"}, 1024, "Feature: Memory size override (1024 MB)"},
      {{}, 512, nullptr},
      {{"--memory_size_mb", "0"}, 512, nullptr},
      {{"--memory_size_mb", "nan"}, 512, nullptr},
      // Stored as given; the log shows the largest int instead of an undefined conversion.
      {{"--memory_size_mb", "1e300"}, 1e300, "Feature: Memory size override (2147483647 MB)"},
  };
  for (const CASE& c : cases) {
    HARNESS h;
    h.job("<memory_size_mb>512</memory_size_mb>\n");
    ASSERT_EQ(h.start(c.args), WRAPPER::START::MONITOR);
    // The controller reads the main line's job, the override applied.
    EXPECT_EQ(&h.vm.job(), &h.wrapper.job);
    // The amount stays a double all the way: 1e300 is kept unchanged in the job, and only the log
    // line clamps it to an int.
    EXPECT_DOUBLE_EQ(h.vm.job().memory_size_mb, c.memory);
    if (c.log_line) {
      EXPECT_TRUE(h.logged(c.log_line)) << h.logged();
    } else {
      // Matches just the common part of the text, so a line with any amount would fail the row.
      EXPECT_FALSE(h.logged("Memory size override"));
    }
  }
}

// One row makes a single check before launch_vm fail and gives the one exit the client must then
// see.
struct START_EXIT_CASE {
  const char* label;
  // Runs after the default job file is written and before start, so a row can remove or overwrite
  // that file as well as change the fakes.
  std::function<void(HARNESS&)> setup;
  EXIT_CALL::KIND kind;
  // Depends on the kind: temporary rows expect 86400, while the job file rows expect the code that
  // job.parse returned, passed on unchanged as the task's status.
  int value;
  const char* text;  // reason or message; null when none is expected
  // True only in the rows for an unusable VirtualBox version.
  bool notice;
  // A piece of the log is enough; one version row gives just the start of the sentence.
  const char* log_line;
};
void PrintTo(const START_EXIT_CASE& c, std::ostream* os) { *os << c.label; }

class WrapperStartExits : public ::testing::TestWithParam<START_EXIT_CASE> {};

TEST_P(WrapperStartExits, EndsBeforeTheVmStarts) {
  const START_EXIT_CASE& c = GetParam();
  HARNESS h;
  h.job("");
  // The order matters: were the job file written after the setup, the rows for a missing and a
  // malformed file would find a good one.
  c.setup(h);
  EXPECT_EQ(h.start(), WRAPPER::START::ENDED);
  // A fatal assertion inside a helper leaves only the helper. The macro makes such a failure end
  // this test as well.
  ASSERT_NO_FATAL_FAILURE(h.expect_single_exit(c.kind, c.value, c.text, c.notice));
  EXPECT_TRUE(h.logged(c.log_line)) << h.logged();
  // Covers both forms of the call, with and without a snapshot: all the checks in the rows come
  // before launch_vm.
  EXPECT_FALSE(h.vm.called("run_vm"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrapperStartExits,
    ::testing::Values(
        START_EXIT_CASE{"no_hypervisor", [](HARNESS& h) { h.vm.prepare_result = -1; },
                        EXIT_CALL::TEMPORARY, 86400, "Detection of VM Hypervisor failed.", false,
                        "Could not detect VM Hypervisor. Rescheduling execution for a later "
                        "date."},
        START_EXIT_CASE{"sandbox_with_window",
                        [](HARNESS& h) {
                          // Either setting alone lets the start go on; check_configuration ends it
                          // only when both are on, since a sandboxed client cannot show the VM's
                          // window.
                          h.runtime.init_data.using_sandbox = true;
                          h.runtime.init_data.vbox_window = true;
                        },
                        EXIT_CALL::TEMPORARY, 86400, "Incompatible configuration detected.",
                        false,
                        "NOTE: CIRRO cannot be installed as a service and run VirtualBox in "
                        "headfull mode at the same time."},
        START_EXIT_CASE{"version_4_3_0", [](HARNESS& h) { h.vm.install.vbox_version = "4.3.0"; },
                        EXIT_CALL::TEMPORARY, 86400,
                        "Incompatible version of VirtualBox detected; please upgrade.", true,
                        "Incompatible version of VirtualBox detected. Please upgrade to a later "
                        "version."},
        START_EXIT_CASE{"version_4_2_18", [](HARNESS& h) { h.vm.install.vbox_version = "4.2.18"; },
                        EXIT_CALL::TEMPORARY, 86400,
                        "Incompatible version of VirtualBox detected; please upgrade.", true,
                        "Incompatible version"},
        START_EXIT_CASE{"not_answering", [](HARNESS& h) { h.vm.system_ready = false; },
                        EXIT_CALL::TEMPORARY, 86400, "VBoxManage does not answer", false,
                        "Could not communicate with VM Hypervisor. Rescheduling execution for a "
                        "later date."},
        START_EXIT_CASE{"job_file_missing", [](HARNESS&) { unlink("vbox_job.xml"); },
                        EXIT_CALL::FINISH, -108, nullptr, false,
                        "ERROR: Cannot parse job file: -108"},
        START_EXIT_CASE{"job_file_malformed",
                        [](HARNESS&) { write_text_file("vbox_job.xml", "<vbox_job>\n<os_name>"); },
                        EXIT_CALL::FINISH, -112, nullptr, false,
                        "ERROR: Cannot parse job file: -112"}),
    [](const ::testing::TestParamInfo<START_EXIT_CASE>& i) { return std::string(i.param.label); });

// The check looks for each unusable version as a piece of the detected one. None of "4.2.6",
// "4.2.18" and "4.3.0" occurs in "4.3.12", so a version of the 4.3 series is accepted.
TEST(WrapperStart, AcceptedVersionStartsTheVm) {
  HARNESS h;
  h.job("");
  h.vm.install.vbox_version = "4.3.12";
  EXPECT_EQ(h.start(), WRAPPER::START::MONITOR);
  EXPECT_TRUE(h.runtime.exits.empty());
}

// 3000.5 of 7200 seconds are used, so the job's time is not up and the VM is started from its
// snapshot. The ports in the file also replace those of the job, which keeps the addresses of the
// earlier run.
TEST(WrapperStart, CheckpointOfAnEarlierRunIsRestored) {
  HARNESS h;
  h.job("<job_duration>7200</job_duration>\n<pf_host_port>8080</pf_host_port>\n");
  write_text_file("vbox_checkpoint.xml",
                  "<vbox_checkpoint>\n    <elapsed_time>3000.5</elapsed_time>\n"
                  "    <cpu_time>1200</cpu_time>\n    <webapi_port>40001</webapi_port>\n"
                  "    <remote_desktop_port>40002</remote_desktop_port>\n</vbox_checkpoint>\n");
  ASSERT_EQ(h.start(), WRAPPER::START::MONITOR);
  EXPECT_EQ(h.vm.count("run_vm true"), 1);
  EXPECT_DOUBLE_EQ(h.wrapper.elapsed_time, 3000.5);
  EXPECT_DOUBLE_EQ(h.wrapper.checkpoint_elapsed_time, 3000.5);
  // The CPU time of earlier runs is kept apart as a base: both it and the current CPU time start
  // from the checkpoint's 1200.
  EXPECT_DOUBLE_EQ(h.wrapper.earlier_runs_cpu_time, 1200);
  // The job asks for 8080, but restore_checkpoint runs after read_job and the checkpoint's port
  // overwrites it.
  EXPECT_EQ(h.vm.pf_host_port, 40001);
  EXPECT_EQ(h.runtime.web_url, "http://localhost:40001");
  EXPECT_EQ(h.runtime.desktop_addr, "localhost:40002");
}

// launch_vm asks for a snapshot when the elapsed time or the CPU time is above 0. The rows cover
// each of the two alone, both at 0, and no file at all.
TEST(WrapperStart, SnapshotIsRestoredWhenAnEarlierRunRecordedAnyTime) {
  struct CASE {
    const char* checkpoint;  // body of vbox_checkpoint.xml, null: no file
    bool restore;
  } cases[] = {
      {nullptr, false},
      {"<elapsed_time>0</elapsed_time>\n<cpu_time>0</cpu_time>\n", false},
      // An early quit or temporary exit: snapshot taken before the first CPU time sample.
      {"<elapsed_time>50</elapsed_time>\n<cpu_time>0</cpu_time>\n", true},
      {"<elapsed_time>50</elapsed_time>\n", true},
      {"<cpu_time>12</cpu_time>\n", true},
  };
  for (const CASE& c : cases) {
    // Names the row in a failure message; the null of the first row has to be replaced, as it
    // cannot be printed as text.
    SCOPED_TRACE(c.checkpoint ? c.checkpoint : "no checkpoint file");
    HARNESS h;
    h.job("<pf_host_port>8080</pf_host_port>\n");
    // Without a file, restore_checkpoint goes on with times of 0 and does not end the start, so
    // the task begins as a first run.
    if (c.checkpoint) {
      write_text_file("vbox_checkpoint.xml",
                      std::string("<vbox_checkpoint>\n") + c.checkpoint + "</vbox_checkpoint>\n");
    }
    ASSERT_EQ(h.start(), WRAPPER::START::MONITOR);
    EXPECT_EQ(h.vm.count(c.restore ? "run_vm true" : "run_vm false"), 1);
    // The job's host port is always replaced by the checkpoint's, here 0 (chosen later).
    EXPECT_EQ(h.vm.pf_host_port, 0);
  }
}

// 7300 seconds are more than the 7200 allowed. The comparison is strict, so a task at exactly 7200
// would still start its VM.
TEST(WrapperStart, UsedUpJobTimeReturnsAtOnce) {
  HARNESS h;
  h.job("<job_duration>7200</job_duration>\n");
  write_text_file("vbox_checkpoint.xml",
                  "<vbox_checkpoint>\n<elapsed_time>7300</elapsed_time>\n"
                  "<cpu_time>10</cpu_time>\n</vbox_checkpoint>\n");
  EXPECT_EQ(h.start(), WRAPPER::START::JOB_TIME_USED);
  EXPECT_FALSE(h.vm.called("run_vm"));
  // This ending reaches the caller only through the returned value; no exit is reported to the
  // client during the start-up.
  EXPECT_TRUE(h.runtime.exits.empty());
}

// One row makes run_vm fail, or lets it succeed with a VM that does not come online, and gives the
// ending this must lead to.
struct ENDING_CASE {
  const char* label;
  std::function<void(HARNESS&)> setup;
  EXIT_CALL::KIND kind;
  // Not always the code run_vm returned: -182 is passed on as it is, but 0x800706BA becomes -148
  // and several codes become a temporary exit with 86400.
  int value;
  const char* reason;  // temporary endings
  const char* note;    // a piece of the note, or null
  // Compared only for rows that finish the task. A temporary ending must not clean up at all,
  // which the test checks without this field.
  bool cleanup;
  // Compared in every row, for temporary endings too: the timeout dumps the logs and keeps the VM.
  bool logs_dumped;
};
void PrintTo(const ENDING_CASE& c, std::ostream* os) { *os << c.label; }

class WrapperStartEndings : public ::testing::TestWithParam<ENDING_CASE> {};

// The kind of ending decides what is checked: a temporary one must leave the VM for the next run,
// while a final one must have a checkpoint file and clean up as its row says.
TEST_P(WrapperStartEndings, FailedStartIsClassified) {
  const ENDING_CASE& c = GetParam();
  HARNESS h;
  h.job("");
  c.setup(h);
  EXPECT_EQ(h.start(), WRAPPER::START::ENDED);
  ASSERT_EQ(h.runtime.exits.size(), 1u);
  EXIT_CALL e = h.runtime.last_exit();
  EXPECT_EQ(e.kind, c.kind);
  EXPECT_EQ(e.value, c.value);
  if (c.kind == EXIT_CALL::TEMPORARY) {
    // Compared only in this branch because rows that finish the task have a null reason.
    EXPECT_EQ(e.text, c.reason);
    EXPECT_FALSE(e.notice);
    EXPECT_FALSE(h.vm.called("cleanup_vm"));  // the next run finds the VM registered
    // Holds also for rows in which run_vm fails at once and the wait for the VM is not reached, so
    // the pause belongs to the temporary ending itself.
    EXPECT_GE(h.clock.total_slept(), 5);
    // The client learns of a VM process before the temporary ending (after the report of a
    // started VM, when it got that far).
    size_t started = h.vm.run_result == 0 ? 1 : 0;
    // A failed run_vm with process 77 gives 0 + 1 = 1 report. A VM that started but stayed offline
    // gives 1 + 1 = 2 when its process is known: one from report_vm_process and one just before
    // the ending.
    ASSERT_EQ(h.runtime.reports.size(), started + (h.vm.polled.vm_pid ? 1 : 0));
    if (h.vm.polled.vm_pid) {
      EXPECT_EQ(h.runtime.reports.back().other_pid, h.vm.polled.vm_pid);
    }
  } else {
    // A final ending does not imply a clean-up: the VboxSvc crash finishes the task and leaves the
    // VM.
    EXPECT_EQ(h.vm.called("cleanup_vm"), c.cleanup);
    EXPECT_EQ(access("vbox_checkpoint.xml", F_OK), 0);  // written before an error ending
  }
  EXPECT_EQ(h.vm.called("report_hypervisor_logs true"), c.logs_dumped);
  // Checks the order of the two calls, which the separate checks of their presence would miss.
  EXPECT_TRUE(h.vm.logs_dumped_before_cleanup());
  if (c.note) {
    EXPECT_TRUE(h.logged(c.note)) << h.logged();
  }
}

// The code is captured by value, because the returned setup is stored in a row and runs long after
// this function has returned.
static std::function<void(HARNESS&)> run_fails(int r) {
  return [r](HARNESS& h) { h.vm.run_result = r; };
}

// Builds a start in which run_vm succeeds but the VM stays offline. Nothing reports it as aborted,
// so the full 300 seconds pass before the diagnosis. The deadline is then over in all these rows,
// and those with a flag set show that a cause found in the log outranks the timeout.
static std::function<void(HARNESS&)> never_online(std::function<void(FAKE_VM&)> flags) {
  return [flags](HARNESS& h) {
    h.vm.online_after_run = false;
    flags(h.vm);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrapperStartEndings,
    ::testing::Values(
        ENDING_CASE{"environment_cleanup", run_fails(-1000), EXIT_CALL::TEMPORARY, 86400,
                    "VM environment needed to be cleaned up.",
                    "    CIRRO will be notified that it needs to clean up the environment.\n"
                    "    This is a temporary problem",
                    false, false},
        ENDING_CASE{"environment_cleanup_with_vm_process",
                    [](HARNESS& h) {
                      h.vm.run_result = -1000;
                      // A process can be known even though run_vm failed; the client must then be
                      // told of it once before the temporary exit.
                      h.vm.polled.vm_pid = 77;
                    },
                    EXIT_CALL::TEMPORARY, 86400, "VM environment needed to be cleaned up.",
                    nullptr, false, false},
        ENDING_CASE{"already_running", run_fails(-149), EXIT_CALL::TEMPORARY, 86400,
                    "VM environment needed to be cleaned up.", "   NOTE: VM was already running.\n",
                    false, false},
        ENDING_CASE{"cannot_run_here", run_fails(-178), EXIT_CALL::TEMPORARY, 86400,
                    "Please upgrade CIRRO to the latest version.", nullptr, false, false},
        ENDING_CASE{"vboxsvc_crashed", run_fails(static_cast<int>(0x800706BAu)),
                    EXIT_CALL::FINISH, -148, nullptr,
                    "VboxSvc crashed while attempting to restore the current snapshot.", false,
                    false},
        ENDING_CASE{"session_lock", run_fails(static_cast<int>(0x80BB0007u)),
                    EXIT_CALL::TEMPORARY, 86400, "VM environment needed to be cleaned up.",
                    "   NOTE: VM session lock error encountered.\n", false, false},
        ENDING_CASE{"no_process_id", run_fails(-182), EXIT_CALL::FINISH, -182, nullptr, nullptr,
                    true, true},
        ENDING_CASE{"register_only", run_fails(-108), EXIT_CALL::FINISH, -108, nullptr, nullptr,
                    true, true},
        ENDING_CASE{"vtx_disabled", never_online([](FAKE_VM& v) { v.vtx_disabled = true; }),
                    EXIT_CALL::FINISH, -148, nullptr,
                    "More information can be found here: "
                    "https://en.wikipedia.org/wiki/X86_virtualization\n"
                    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n",
                    true, false},
        ENDING_CASE{"vtx_unsupported", never_online([](FAKE_VM& v) { v.vtx_unsupported = true; }),
                    EXIT_CALL::FINISH, -178, nullptr, "improperly configured virtual machine",
                    true, false},
        ENDING_CASE{"vtx_in_use", never_online([](FAKE_VM& v) { v.vtx_in_use = true; }),
                    EXIT_CALL::TEMPORARY, 86400,
                    "Forign VM Hypervisor locked hardware acceleration features.",
                    "another hypervisor has locked", false, false},
        ENDING_CASE{"host_memory", never_online([](FAKE_VM& v) { v.host_oom = true; }),
                    EXIT_CALL::TEMPORARY, 86400,
                    "VM Hypervisor was unable to allocate enough memory to start VM.",
                    "failed to allocate enough memory to start", false, false},
        ENDING_CASE{"online_timeout", never_online([](FAKE_VM&) {}), EXIT_CALL::TEMPORARY,
                    86400, "VM Hypervisor failed to enter an online state in a timely fashion.",
                    "   NOTE: VM failed to enter an online state within the timeout period.\n",
                    false, true}),
    [](const ::testing::TestParamInfo<ENDING_CASE>& i) { return std::string(i.param.label); });

// wait_until_online and check_online poll separately, and the state may change between them. The
// wait ends at the first look, the final poll finds the VM offline with 300 seconds still to go,
// and no cause shows in the log: that is a failure with -148, not a timeout to be tried again.
TEST(WrapperStart, VmThatWentOffBeforeTheDeadlineFails) {
  HARNESS h;
  h.job("");
  // Online at the first look, gone by the final poll.
  h.vm.on_poll = [&h]() { h.vm.polled.online = h.vm.count("poll_state true") == 0; };
  EXPECT_EQ(h.start(), WRAPPER::START::ENDED);
  EXPECT_EQ(h.runtime.last_exit().kind, EXIT_CALL::FINISH);
  EXPECT_EQ(h.runtime.last_exit().value, -148);
  // The total stays below the pause of a temporary ending, so neither that pause nor a long wait
  // took place.
  EXPECT_LT(h.clock.total_slept(), 5);
}

// A crashed state breaks the wait in its first pass. Both rows finish with -148, so only the note
// tells the known cause from the general failure.
TEST(WrapperStart, AbortedVmIsDiagnosedWithoutWaitingOutTheDeadline) {
  struct CASE {
    bool vtx_disabled;
    int status;
    const char* note;
  } cases[] = {{true, -148, "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"}, {false, -148, nullptr}};
  for (const CASE& c : cases) {
    HARNESS h;
    h.job("");
    h.vm.online_after_run = false;
    h.vm.vtx_disabled = c.vtx_disabled;
    h.vm.on_poll = [&h]() { h.vm.polled.crashed = true; };
    EXPECT_EQ(h.start(), WRAPPER::START::ENDED);
    EXPECT_EQ(h.runtime.last_exit().kind, EXIT_CALL::FINISH);
    EXPECT_EQ(h.runtime.last_exit().value, c.status);
    EXPECT_LT(h.clock.total_slept(), 2);
    // Exactly one poll from the waiting loop; the final poll in check_online is recorded with true
    // and is not counted.
    EXPECT_EQ(h.vm.count("poll_state false"), 1);
    if (c.note) {
      EXPECT_TRUE(h.logged(c.note));
    }
  }
}

// The loop polls and then sleeps one second, so a VM that comes online after 40 seconds is noticed
// within a second of it.
TEST(WrapperStart, WaitEndsWhenTheVmComesOnline) {
  HARNESS h;
  h.job("");
  h.vm.online_after_run = false;
  double t0 = h.clock.now();
  h.vm.on_poll = [&h, t0]() {
    if (h.clock.now() >= t0 + 40) h.vm.polled.online = true;
  };
  ASSERT_EQ(h.start(), WRAPPER::START::MONITOR);
  EXPECT_NEAR(h.clock.now() - t0, 40, 1);
}

// The wait for the VM is 300 s of time that passed: a wall clock set back or forward by an
// hour meanwhile neither ends it early nor stretches it.
TEST(WrapperStart, TheWaitForTheVmIsTimeThatPassed) {
  for (double step : {3600.0, -3600.0}) {
    SCOPED_TRACE(step);
    HARNESS h;
    h.job("");
    h.vm.online_after_run = false;
    double t0 = h.clock.monotonic();
    int polls = 0;
    h.vm.on_poll = [&] {
      // Changes the wall clock while the wait is under way, after the deadline was set. The
      // monotonic clock does not move with it, and the deadline is measured on that one.
      if (++polls == 2) h.clock.step_wall(step);
      if (h.clock.monotonic() >= t0 + 40) h.vm.polled.online = true;
    };
    ASSERT_EQ(h.start(), WRAPPER::START::MONITOR);
    EXPECT_NEAR(h.clock.monotonic() - t0, 40, 1);
    EXPECT_TRUE(h.runtime.exits.empty());
  }
  HARNESS never;  // a VM that never comes online is given up after 300 s all the same
  never.job("");
  never.vm.online_after_run = false;
  double t0 = never.clock.monotonic();
  never.vm.on_poll = [&] {
    // Sets the wall clock back an hour at each poll of the first two seconds; a deadline measured
    // on it would move hours away.
    if (never.clock.monotonic() < t0 + 2) never.clock.step_wall(-3600);
  };
  EXPECT_EQ(never.start(), WRAPPER::START::ENDED);
  // 305 is the wait of 300 seconds plus the 5 a temporary ending sleeps at least. The tolerance of
  // 3 covers the one-second steps of the loop.
  EXPECT_NEAR(never.clock.monotonic() - t0, 305, 3);
  EXPECT_EQ(never.runtime.last_exit().text,
            "VM Hypervisor failed to enter an online state in a timely fashion.");
}

// Tasks that start in the same second from the same files draw their own checkpoint
// offsets, so that their first checkpoints are spread.
TEST(WrapperStart, TasksStartedTogetherDrawTheirOwnCheckpointOffsets) {
  // A set keeps equal offsets once, so its size is the number of different draws. This relies on
  // KELDRUN_CHECKPOINT_OFFSET not holding a valid number, as that would replace the draw in every
  // run.
  std::set<double> offsets;
  for (int i = 0; i < 4; ++i) {
    HARNESS h;  // each on the same fake clock reading, with the same image
    write_text_file("vm_image.vdi", "image");
    // Gives the image the same modification time in each pass, so that this cannot be what makes
    // the offsets differ.
    struct utimbuf epoch = {0, 0};
    ASSERT_EQ(utime("vm_image.vdi", &epoch), 0);
    h.job("");
    ASSERT_EQ(h.start(), WRAPPER::START::MONITOR);
    EXPECT_GE(h.wrapper.checkpoint_offset, 0);
    EXPECT_LT(h.wrapper.checkpoint_offset, 600);
    offsets.insert(h.wrapper.checkpoint_offset);
  }
  // Asks only for two different values, as single pairs may coincide. With even, independent draws
  // from 600 values, all four agree once in 600 * 600 * 600 = 216,000,000 runs.
  EXPECT_GT(offsets.size(), 1u);
}

// While the VM is restoring, the loop does not accept it as online and waits until the deadline.
// check_online then looks at the online state alone, so a slow restore goes on to the loop instead
// of failing.
TEST(WrapperStart, VmStillRestoringAfterTheWaitCountsAsOnline) {
  HARNESS h;
  h.job("");
  h.vm.on_poll = [&h]() { h.vm.polled.restoring = true; };
  double t0 = h.clock.now();
  ASSERT_EQ(h.start(), WRAPPER::START::MONITOR);
  EXPECT_GE(h.clock.now() - t0, 300);
  EXPECT_TRUE(h.runtime.exits.empty());
}

// A quit while the start-up waits for the VM: the waiting query is interrupted, the start-up
// hands over to the loop without diagnosing anything, and the loop's first pass acts on it.
TEST(WrapperStart, QuitWhileWaitingForTheVmIsActedOnByTheLoop) {
  HARNESS h;
  h.job("");
  h.vm.online_after_run = false;
  double t0 = h.clock.now();
  h.vm.on_poll = [&h, t0]() {
    // The request appears only after the VM was started and the interruption test installed, so it
    // is the waiting query that meets it.
    if (h.clock.now() >= t0 + 5) h.runtime.state.quit_request = 1;
    // What the real controller answers while the interruption test says so.
    if (h.vm.interruption_requested()) h.vm.poll_result = ERR_VBM_INTERRUPTED;
  };
  ASSERT_EQ(h.start(), WRAPPER::START::MONITOR);
  EXPECT_NEAR(h.clock.now() - t0, 5, 1.5);
  EXPECT_TRUE(h.runtime.exits.empty());
  // An interrupted wait skips inform_guest: the VM may not be online to receive its data.
  EXPECT_FALSE(h.vm.floppy_written);
  // The exit is made only now, by the loop; until this call the client has been told of none.
  EXPECT_EQ(h.run(3), 1);
  ASSERT_NO_FATAL_FAILURE(h.expect_single_exit(EXIT_CALL::TEMPORARY, 86400, nullptr, false));
  // The VM is switched off but not removed, so a later run can go on with it.
  EXPECT_TRUE(h.vm.called("poweroff_vm"));
  EXPECT_FALSE(h.vm.called("cleanup_vm"));
}

// A temporary exit of the start-up whose marker cannot be written ends the run as a failed
// one; the start-up does not go on to make or start the VM.
TEST(WrapperStart, ATemporaryExitThatCannotBeWrittenEndsTheRunAsFailed) {
  HARNESS h;
  h.job("");
  h.vm.system_ready = false;
  // Makes the fake runtime report that the temporary exit failed, which start_up must not take for
  // a finished ending.
  h.runtime.temporary_exit_result = -108;
  EXPECT_NE(h.start(), WRAPPER::START::MONITOR);
  // The attempted temporary exit is recorded first and the failed run second, hence the index 1
  // below.
  ASSERT_EQ(h.runtime.exits.size(), 2u);
  EXPECT_EQ(h.runtime.exits[1].kind, EXIT_CALL::FAILED_RUN);
  EXPECT_EQ(h.runtime.exits[1].value, STATUS_RUN_FAILED);
  EXPECT_FALSE(h.vm.called("run_vm"));
}

}  // namespace

namespace {

// The record is looked up after the names are chosen and the checkpoint is restored, but before
// run_vm. A usable record repeats the earlier ending with its status, message and clean-up; one
// that cannot be used is passed over and the task starts as usual.
TEST(WrapperStart, AnOutcomeRecordedByAnEarlierRunEndsTheTaskWithoutStartingTheVm) {
  struct CASE {
    const char* label;
    const char* record_task;  // null: the task's own name
    const char* rest;         // status, notice, clean-up and message lines
    // False for a record of another task and for one cut off after its status: neither may end
    // this task.
    bool ends;
    int status;
    const char* message;
    bool cleanup;
  } cases[] = {
      {"completed with a message", nullptr, "1\nnotice\ncleanup\nall done", true, 1, "all done",
       true},
      {"failed, VM kept", nullptr, "-148\n\nkeep\n", true, -148, nullptr, false},
      {"another task's record", "cirro_0000000000000000", "0\n\ncleanup\n", false, 0, nullptr,
       false},
      {"cut record", nullptr, "0\n", false, 0, nullptr, false},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.label);
    HARNESS h;
    h.job("");
    // The first line of the record must equal the name choose_names will build inside start, so it
    // is worked out beforehand from the harness's result name: "cirro_" and the first 16 hex
    // digits of its MD5.
    h.vm.names.vm_task_name = "cirro_" + md5_hex("task_1_0").substr(0, 16);
    write_text_file("vbox_outcome.txt",
                    std::string(c.record_task ? c.record_task : h.vm.names.vm_task_name.c_str()) +
                        "\n" + c.rest);
    WRAPPER::START s = h.start();
    if (!c.ends) {
      EXPECT_EQ(s, WRAPPER::START::MONITOR);
      EXPECT_TRUE(h.vm.called("run_vm false"));
      continue;
    }
    EXPECT_EQ(s, WRAPPER::START::ENDED);
    // A message and a notice go together in these rows, so the notice is expected exactly when
    // there is a message.
    ASSERT_NO_FATAL_FAILURE(h.expect_single_exit(EXIT_CALL::FINISH, c.status, c.message, c.message != nullptr));
    EXPECT_TRUE(h.logged("The task ended before with status " + std::to_string(c.status) +
                         "; finishing its clean-up."));
    // The recorded choice decides, not the status: the row with "keep" leaves the VM although its
    // task failed.
    EXPECT_EQ(h.vm.called("cleanup_vm"), c.cleanup);
    EXPECT_FALSE(h.vm.called("run_vm false"));
    EXPECT_FALSE(h.vm.called("run_vm true"));
  }
}

}  // namespace

namespace {

// A working directory whose path cannot be read (here: removed under keldrun) ends the
// start-up before VirtualBox is asked anything; every path given to VirtualBox is built on it.
TEST(WrapperStart, ASlotPathThatCannotBeReadEndsBeforeVirtualBoxIsTouched) {
  HARNESS h;
  h.job("");
  // The directory is made, entered and then removed from within. The process stays in a directory
  // that no longer has a name, so asking for its path fails.
  ASSERT_EQ(mkdir("gone", 0755), 0);
  ASSERT_EQ(chdir("gone"), 0);
  ASSERT_EQ(rmdir("../gone"), 0);
  EXPECT_EQ(h.start(), WRAPPER::START::ENDED);
  ASSERT_NO_FATAL_FAILURE(
      h.expect_single_exit(EXIT_CALL::FINISH, STATUS_SLOT_PATH_UNREADABLE, nullptr, false));
  // 2 is ENOENT, the error for a working directory that has been removed. check_slot_path clears
  // errno before the call, so the number comes from the call and is no leftover.
  EXPECT_TRUE(h.logged("ERROR: The slot directory's path cannot be read (errno 2); VirtualBox "
                       "is not touched."));
  // The message after the macro is evaluated only when the check fails, so front is not called on
  // an empty list.
  EXPECT_TRUE(h.vm.calls.empty()) << h.vm.calls.front();
}

}  // namespace

namespace {

// A "shared" that is a symbolic link (to a folder, here) is named for what it is, and left.
TEST(WrapperStart, ASharedFolderThatIsALinkIsSaidToBeOne) {
  HARNESS h;
  // The target is a real directory, so a test that follows links would accept "shared".
  // prepare_directories therefore asks for a link before it asks for a directory.
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  ASSERT_EQ(symlink("elsewhere", "shared"), 0);
  h.job("<enable_shared_directory/>\n");
  // A directory that cannot be used is logged and the start goes on; prepare_directories returns
  // nothing that could end it.
  ASSERT_EQ(h.start(), WRAPPER::START::MONITOR);
  EXPECT_TRUE(h.logged("ERROR: 'shared' is a symbolic link, not a directory; it is left as it is."));
  EXPECT_FALSE(h.logged("exists but is not a directory"));
}

}  // namespace
