// The controller's side of a creation: what it hands create_steps, what it asks VirtualBox
// first, and how it runs the steps. The steps themselves are tested in create_steps_test.cpp.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "floppy/floppyio.h"
#include "support/errors.h"
#include "support/log.h"
#include "vm/vboxmanage/create_steps.h"
#include "vm/vboxmanage/vm_test_fixture.h"

namespace {

using std::string;
using std::vector;
using vboxmanage::CREATE_STEP;

// Two jobs between them take every branch of the glue: every option on (NAT, the remote
// desktop's extension pack listed, a free port for the web application's forward), and bridged
// networking on an old VirtualBox with the job's own SATA controller.
struct JOB_CASE {
  const char* name;
  std::function<void(vboxmanage::VBOX_VM&, VBOX_JOB&, INIT_DATA&, RULE_RUNNER&)> setup;
  bool old_virtualbox;
  vector<string> queries;  // asked before the steps, after "VBoxManage -q "
};

void turn_every_option_on(vboxmanage::VBOX_VM& vm, VBOX_JOB& vbox_job, INIT_DATA& init_data,
                          RULE_RUNNER& runner) {
  vbox_job.enable_isocontextualization = vbox_job.enable_cache_disk = true;
  vbox_job.enable_network = vbox_job.enable_floppyio = vbox_job.enable_remotedesktop = true;
  vbox_job.enable_shared_directory = vbox_job.enable_scratch_directory = true;
  vm.install.scratch_dir = "/projects/test/scratch";
  vm.install.guest_additions_iso = "/opt/additions.iso";
  VBOX_PORT_FORWARD job_rule;
  job_rule.host_port = 8080;
  job_rule.guest_port = 80;
  job_rule.is_remote = true;
  vbox_job.port_forwards.push_back(job_rule);
  vbox_job.pf_guest_port = 22;
  strcpy(init_data.host_info.p_features, "vmx hypervisor");
  runner.on("list extpacks", sample("list-extpacks-oracle-6.1.38.txt"));
}

const JOB_CASE kJobs[] = {
    {"every option on", turn_every_option_on, false, {"list extpacks"}},
    {"bridged on an old VirtualBox",
     [](vboxmanage::VBOX_VM& vm, VBOX_JOB& vbox_job, INIT_DATA& init_data, RULE_RUNNER& runner) {
       vbox_job.network_bridged_mode = true;
       vbox_job.vm_disk_controller_type = "SATA";
       vbox_job.vm_disk_controller_model = "IntelAHCI";
       vm.install.guest_additions_iso = "/opt/additions.iso";
       vm.install.vbox_version = "4.2.0";
       vbox_job.memory_size_mb = 511.99;
       init_data.release = 16;
       vm.cpu_count_text = "1";
       runner.on("list bridgedifs", sample("list-bridgedifs-linux-one-if-vunknown.txt"));
     },
     true,
     {"list bridgedifs"}},
};

class CreateVmTest : public VmTest {
 protected:
  // A controller set up as the fixture's, for tests that need a fresh one per case; it reads
  // `vbox_job`, a copy of the fixture's job.
  void set_up_like_the_fixture(vboxmanage::VBOX_VM& vm, VBOX_JOB& vbox_job) {
    vbox_job = job_;
    vm.use_job(vbox_job);
    vm.install.vbox_version = vm_.install.vbox_version;
    vm.names.vm_task_name = vm_.names.vm_task_name;
    vm.names.vm_task_description = vm_.names.vm_task_description;
    vm.cpu_count_text = vm_.cpu_count_text;
    vm.names.disk_image_file = vm_.names.disk_image_file;
    vm.names.iso_image_file = vm_.names.iso_image_file;
    vm.names.cache_disk_file = vm_.names.cache_disk_file;
    vm.names.floppy_image_file = vm_.names.floppy_image_file;
  }

  // A controller for one case, on a runner of its own: as the fixture's, then as `job` sets it
  // up.
  struct CASE_VM {
    RULE_RUNNER runner;
    FAKE_ENV env;
    VBOX_JOB vbox_job;
    std::unique_ptr<vboxmanage::VBOX_VM> vm;
  };
  std::unique_ptr<CASE_VM> case_vm(const JOB_CASE& job) {
    auto c = std::make_unique<CASE_VM>();
    c->env.use_runner(c->runner);
    c->vm = std::make_unique<vboxmanage::VBOX_VM>(c->env, init_data_);
    set_up_like_the_fixture(*c->vm, c->vbox_job);
    job.setup(*c->vm, c->vbox_job, init_data_, c->runner);
    return c;
  }

  // The steps `vm` must have run for the case: create_steps of what the test knows the
  // controller holds and found (the bridged interface of the sample, the ports it chose).
  vector<CREATE_STEP> steps_of(const vboxmanage::VBOX_VM& vm, const JOB_CASE& job) {
    vboxmanage::CREATE_MACHINE m;
    m.vm_name = vm.names.vm_task_name;
    m.description = vm.names.vm_task_description;
    m.cpu_count = vm.cpu_count_text;
    m.slot_dir = slot_;
    m.disk_image_file = vm.names.disk_image_file;
    m.iso_image_file = vm.names.iso_image_file;
    m.cache_disk_file = vm.names.cache_disk_file;
    m.floppy_image_file = vm.names.floppy_image_file;
    m.guest_additions_iso = vm.install.guest_additions_iso;
    m.scratch_dir = vm.install.scratch_dir;
    const INIT_DATA& aid = init_data_;
    vboxmanage::CREATE_HOST h;
    h.slot = aid.slot;
    h.cpu_features = aid.host_info.p_features;
    h.client_major = aid.major_version;
    h.client_minor = aid.minor_version;
    h.client_release = aid.release;
    h.vm_extensions_disabled = aid.vm_extensions_disabled;
    h.bandwidth_groups = h.portcount_option = !job.old_virtualbox;
    if (vm.job().network_bridged_mode) h.bridged_interface = "eno1";
    h.vrdp_extpack = vm.job().enable_remotedesktop;
    h.web_api_host_port = vm.pf_host_port;
    h.remote_desktop_port = vm.remote_desktop_host_port;
    return vboxmanage::create_steps(vm.job(), m, h);
  }
};

// Arguments after "-q" joined by blanks: what RULE_RUNNER matches and records.
string line_of(const VBM_COMMAND& command) {
  vector<string> args = command.arguments();
  string line;
  for (size_t k = 2; k < args.size(); ++k) line += (k > 2 ? " " : "") + args[k];
  return line;
}

TEST_F(CreateVmTest, AsksWhatTheStepsNeedThenRunsAndLogsThemInOrder) {
  for (const JOB_CASE& job : kJobs) {
    unlink("vbox_replay.txt");
    auto c = case_vm(job);
    vboxmanage::VBOX_VM& vm = *c->vm;

    LOG_SINK log_sink;
    ASSERT_EQ(vm.create_vm(), 0) << job.name;
    vector<string> log = logged_messages(log_sink.text());

    // Ports found for the forward and the remote desktop are the controller's from now on.
    EXPECT_EQ(vm.pf_host_port != 0, vm.job().enable_network) << job.name;
    EXPECT_EQ(vm.remote_desktop_host_port != 0, vm.job().enable_remotedesktop) << job.name;
    vector<string> commands, messages;
    for (const string& query : job.queries) commands.push_back("VBoxManage -q " + query);
    vector<CREATE_STEP> steps = steps_of(vm, job);
    vector<vboxmanage::CREATE_BATCH> batches = vboxmanage::create_batches(steps, vm.names.vm_name);
    EXPECT_EQ(batches.size(), 1u) << job.name << ": the machine's settings go together";
    for (size_t i = 0; i < steps.size(); ++i) {
      const CREATE_STEP& step = steps[i];
      if (!batches.empty() && i == batches[0].begin) {
        commands.push_back(batches[0].command.command_line());
      }
      bool batched = !batches.empty() && i >= batches[0].begin && i < batches[0].end;
      if (step.action == CREATE_STEP::RUN && !batched) {
        commands.push_back(step.command.command_line());
      }
      messages.insert(messages.end(), step.log_lines.begin(), step.log_lines.end());
    }
    EXPECT_EQ(replayed_commands(), commands) << job.name;
    EXPECT_EQ(log, messages) << job.name;
    // The job is read, never changed: the rule and the controller switch are the creation's.
    EXPECT_EQ(vm.job().port_forwards.size(), vm.job().enable_network ? 1u : 0u) << job.name;
    EXPECT_NE(vm.job().vm_disk_controller_type, "sata") << job.name;
  }
}

// Each step fails in turn: a required one ends the creation with VirtualBox's code after the
// retries of every failure, and its error message names the step; an optional one runs once,
// quietly, and the creation goes on to its end.
TEST_F(CreateVmTest, EachStepFailsAsItsRequirementSays) {
  for (const JOB_CASE& job : kJobs) {
    vector<CREATE_STEP> steps;
    {
      auto c = case_vm(job);
      vboxmanage::VBOX_VM& vm = *c->vm;
      vm.pf_host_port = 5000;  // the same forward in every run below
      ASSERT_EQ(vm.create_vm(), 0);
      steps = steps_of(vm, job);
    }
    string last;
    for (const CREATE_STEP& step : steps) {
      if (step.action == CREATE_STEP::RUN) last = line_of(step.command);
    }
    vector<vboxmanage::CREATE_BATCH> batches =
        vboxmanage::create_batches(steps, vm_.names.vm_task_name);
    for (size_t i = 0; i < steps.size(); ++i) {
      const CREATE_STEP& step = steps[i];
      if (step.action != CREATE_STEP::RUN) continue;
      // A setting that fails makes the one modifyvm of its batch fail too.
      string batch_line;
      for (const vboxmanage::CREATE_BATCH& batch : batches) {
        if (i >= batch.begin && i < batch.end) batch_line = line_of(batch.command);
      }
      // The remote desktop's port is found anew in each run.
      string line = line_of(step.command);
      line = line.substr(0, line.find(" --vrdeport"));
      auto c = case_vm(job);
      vboxmanage::VBOX_VM& vm = *c->vm;
      RULE_RUNNER& runner = c->runner;
      runner.on(line, vbox_error("0x80bb0004"));
      if (!batch_line.empty()) runner.on(batch_line, vbox_error("0x80bb0004"));
      vm.pf_host_port = 5000;

      LOG_SINK log_sink;
      int rc = vm.create_vm();
      string log = log_sink.text();

      const string what = string(job.name) + ": " + step.item;
      size_t batch_calls = batch_line.empty() ? 0 : runner.matching(batch_line).size();
      EXPECT_EQ(batch_calls, batch_line.empty() ? 0u : 1u) << what << ": tried once, quietly";
      EXPECT_EQ(runner.matching(line).size() - (batch_line.find(line) == 0 ? batch_calls : 0),
                step.required ? 6u : 1u)
          << what;
      if (step.required) {
        EXPECT_EQ(rc, (int)0x80bb0004u) << what;
        EXPECT_NE(log.find("Error in " + step.item + " for VM: "), string::npos) << what;
        EXPECT_EQ(runner.calls.back().find(line), 0u) << what;  // nothing after it
      } else {
        EXPECT_EQ(rc, 0) << what;
        EXPECT_EQ(log.find("Error in "), string::npos) << what;
        EXPECT_EQ(runner.calls.back().find(last.substr(0, last.find(" --vrdeport"))), 0u)
            << what;
      }
    }
  }
}

// The machine's settings go into one modifyvm; when VirtualBox refuses it (an option an old
// version does not know), the steps run one by one, and the creation logs the same lines as
// when the one call worked.
TEST_F(CreateVmTest, ARefusedBatchOfSettingsIsRunStepByStepWithTheSameLogLines) {
  for (const JOB_CASE& job : kJobs) {
    vector<string> logs[2];
    vector<string> calls[2];
    string batch_line;
    vector<string> setting_lines;
    for (int refused = 0; refused < 2; ++refused) {
      auto c = case_vm(job);
      vboxmanage::VBOX_VM& vm = *c->vm;
      RULE_RUNNER& runner = c->runner;
      vm.pf_host_port = 5000;
      if (refused) runner.on(batch_line, vbox_error("0x80004005"));
      LOG_SINK log_sink;
      ASSERT_EQ(vm.create_vm(), 0) << job.name;
      logs[refused] = logged_messages(log_sink.text());
      calls[refused] = runner.calls;
      if (!refused) {
        vector<CREATE_STEP> steps = steps_of(vm, job);
        vector<vboxmanage::CREATE_BATCH> batches =
            vboxmanage::create_batches(steps, vm.names.vm_name);
        ASSERT_EQ(batches.size(), 1u);
        batch_line = line_of(batches[0].command);
        for (size_t i = batches[0].begin; i < batches[0].end; ++i) {
          setting_lines.push_back(line_of(steps[i].command));
        }
      }
    }
    EXPECT_EQ(logs[1], logs[0]) << job.name;
    // The refused call, then each setting on its own where the one call was.
    auto at = std::find(calls[0].begin(), calls[0].end(), batch_line);
    ASSERT_NE(at, calls[0].end()) << job.name;
    vector<string> expected(calls[0].begin(), at + 1);
    expected.insert(expected.end(), setting_lines.begin(), setting_lines.end());
    expected.insert(expected.end(), at + 1, calls[0].end());
    for (string& call : expected) call = call.substr(0, call.find(" --vrdeport"));
    for (string& call : calls[1]) call = call.substr(0, call.find(" --vrdeport"));
    EXPECT_EQ(calls[1], expected) << job.name;
  }
}

TEST_F(CreateVmTest, FloppyImageThatCannotBeCreatedFailsWithWriteError) {
  job_.enable_floppyio = true;
  vm_.names.floppy_image_file = "no/such/folder/floppy.img";
  LOG_SINK log_sink;
  EXPECT_EQ(vm_.create_vm(), ERR_FWRITE);
  string log = log_sink.text();
  EXPECT_NE(log.find("Creating virtual floppy image failed."), string::npos);
  EXPECT_NE(vm_.floppy, nullptr);  // owned by the controller even when it failed
  EXPECT_FALSE(runner_.ran("Floppy Controller --port"));
}

TEST_F(CreateVmTest, FloppyImageIsMadeBeforeItIsAttachedAndBelongsToTheController) {
  job_.enable_floppyio = true;
  ASSERT_EQ(vm_.create_vm(), 0);
  ASSERT_NE(vm_.floppy, nullptr);
  EXPECT_TRUE(vm_.floppy->ready());
  EXPECT_TRUE(runner_.ran("Floppy Controller --port 0 --device 0 --medium " + slot_ +
                          "/vm_floppy.img"));
}

TEST_F(CreateVmTest, RefusedJobEndsTheCreationWithItsResult) {
  job_.os_name = "Ubuntu_64";
  strcpy(init_data_.host_info.p_features, "fpu sse2");
  EXPECT_EQ(vm_.create_vm(), ERR_INVALID_PARAM);
  EXPECT_TRUE(runner_.ran("--draganddrop"));
  EXPECT_FALSE(runner_.ran("storagectl"));
}

// A port the checkpoint of an earlier run gave is kept: the client was told of it.
TEST_F(CreateVmTest, WebApplicationPortOfAnEarlierRunIsKept) {
  job_.enable_network = true;
  job_.pf_guest_port = 80;
  vm_.pf_host_port = 5000;
  ASSERT_EQ(vm_.create_vm(), 0);
  EXPECT_TRUE(runner_.ran("--natpf1 ,tcp,127.0.0.1,5000,,80"));
  EXPECT_EQ(vm_.pf_host_port, 5000);
}

}  // namespace
