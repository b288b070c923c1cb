#!/usr/bin/env python3
"""Fault soak: many randomised whole tasks of keldrun under the client stand-in against the
VirtualBox stand-in, with VirtualBox faults, client actions and kill -9 of keldrun at random
instants followed by a restart on the same slot. After each task it checks that nothing was
lost:

  completion   a task whose guest completed ends with the guest's status, once
  progress     a restart never goes back past the last checkpoint: the guest's first tick in
               a later run is at least the last tick seen before a completed checkpoint
  final-end    after a finish no VM of the task is registered or running and no medium of its
               slot is registered; after a temporary exit the VM is registered and stopped
  bound        keldrun ends within BOUND seconds of a quit, abort or lost client, and no run
               is cut off by the client's time limit
  sanitizer    no AddressSanitizer or UndefinedBehaviorSanitizer report
  final-report the last status report of every run that was not killed carries at least the
               CPU time of the checkpoint file that the run left
  ending       an ending is carried out whole: an abort sent during the start-up's retries of
               a busy VirtualBox ends the task with 194; a failed snapshot of a VM in guru
               meditation is not taken for a failed checkpoint; no VirtualBox query is cut
               short for the client once the guest's completion was detected

The host misbehaves too (HOST_FAULTS, a stream of its own): a signal to keldrun at a random
instant (SIGTERM and SIGINT end the run as the client's quit, SIGHUP changes nothing), and, as
root, a slot on a small file system of its own that is full or cannot be written (its
directory made immutable) for a few seconds. A run that meets such a slot may end as a failed
run (-121, 135, no marker), with its VM kept and not running; the next run goes on.

Besides random faults, actions and kills, some tasks are drawn to meet one situation exactly
(SITUATIONS): an abort during failing start-up retries, a kill at the clean-up's removal of a
completed task, a guru meditation just before the first checkpoint, a quit during the power-off
of a completed task.

Every task has its own slot and VirtualBox home. The plan of each failing task is saved as
JSON; `--one PLAN` runs it again and keeps its folder. Usage:

  scripts/soak.py --runs 300 --jobs 6 --seed 42        # the full soak
  scripts/soak.py --smoke                              # the short one scripts/test.sh runs
  scripts/soak.py --one /tmp/keldrun-soak-42/plan-17.json
"""
import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BOUND = 90.0  # seconds from a quit, abort or lost client to keldrun's end (+ a deadline)
SANITIZER = re.compile(r"AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:")

# VirtualBox faults: (stand-in rule template, keyword that the stand-in's docs must mention).
# A rule whose keyword is not in docs/vbox-stand-in.md is not drawn, so the soak uses the
# stand-in's newer fault forms as soon as it has them.
COMMANDS = ["startvm", "controlvm.pause", "controlvm.resume", "controlvm.savestate",
            "controlvm.poweroff", "snapshot.take", "snapshot.list", "snapshot.delete",
            "snapshot.restorecurrent", "showvminfo", "unregistervm", "closemedium.disk",
            "storagectl", "storageattach", "modifyvm", "createvm", "sharedfolder",
            "bandwidthctl", "list.hdds", "list.vms"]
CODES = ["0x80BB0007", "0x80080005", "0x80004005", "0x80070005"]
READS = ["showvminfo", "snapshot.list", "list.hdds", "list.vms"]


# Deadlines keldrun gives a VBoxManage run in the soak (query, configuration, long operation):
# short, so that a hung call is ended within a task's time. The bound after a quit, abort or
# lost client grows by the longest of them.
DEADLINES = (8, 15, 30)

HANG_COMMANDS = ["showvminfo", "snapshot.take", "controlvm.pause", "controlvm.poweroff",
                 "startvm", "unregistervm", "list.vms", "closemedium.disk", "storageattach"]
STATES = ["onlinesnapshotting", "livesnapshotting", "saving", "stopping", "restoring",
          "starting", "teleportingin", "settingup", "deletingsnapshotlive"]


def fault_templates(docs):
    """Rules of the stand-in's "Fault rules" table; a form its docs do not name is not drawn,
    so the soak goes with the stand-in it finds."""
    def has(word):
        return word in docs

    codes = list(CODES)
    for form in ["unreachable", "not_ready", "empty", "nocode", "ok_exit_1", "error_exit_0"]:
        if has("`%s`" % form):
            codes.append(form)
    fails = []
    for command in COMMANDS:
        for code in codes:
            # An empty answer with exit 0 is what a read gave on some VirtualBox versions; from
            # an operation that prints nothing on success it is success.
            if code == "empty" and command not in READS:
                continue
            fails.append(lambda r, c=command, k=code: "fail_after %d %s %d %s" % (
                r.randint(0, 25), c, r.randint(1, 3), k))
    out = [lambda r: "vm_abort_after %d" % r.randint(3, 30)]
    if has("`after K RULE`") and has("`delay COMMAND N SECONDS`"):
        out += [lambda r, c=c: "after %d delay %s %d %d" % (r.randint(0, 20), c, r.randint(1, 3),
                                                            r.randint(1, 5))
                for c in HANG_COMMANDS]
    if has("`after K RULE`") and has("`hang COMMAND N`"):
        out += [lambda r, c=c: "after %d hang %s 1%s" % (r.randint(0, 20), c,
                                                        r.choice(["", " done"]))
                for c in HANG_COMMANDS]
    if has("`after K RULE`") and has("`leave_child COMMAND N SECONDS`"):
        out.append(lambda r: "after %d leave_child %s 1 %d" % (
            r.randint(0, 20), r.choice(HANG_COMMANDS), r.randint(2, 20)))
    if has("`after K RULE`") and has("`show_state N STATE`"):
        out.append(lambda r: "after %d show_state %d %s" % (r.randint(0, 20), r.randint(1, 3),
                                                            r.choice(STATES)))
    if has("`stretch STATE SECONDS`"):
        out.append(lambda r: "stretch %s %d" % (r.choice(STATES[:6]), r.randint(1, 4)))
    if has("`guru_at T`"):
        out.append(lambda r: "guru_at %d" % r.randint(2, 20))
    if has("`restore_crash`"):
        out.append(lambda r: "restore_crash")
    return fails, out


def make_plan(seed, index, smoke, docs):
    r = random.Random("%s-%d" % (seed, index))
    end = r.randint(6, 12) if smoke else r.randint(8, 25)
    job = {
        "savestate": r.random() < 0.4,
        "floppy": r.random() < 0.3,
        "network": r.random() < 0.3,
        "temporary_exit_file": True,
        "duration": end if r.random() < 0.2 else 0,
    }
    guest = ["at %d guestlog tick %d" % (t, t) for t in range(1, end + 40)]
    status = r.choice([0, 0, 0, 3])
    if not job["duration"]:
        guest.append("at %d complete %d 1 done %d" % (end, status, index))
    if r.random() < 0.25:
        guest.append("at %d temporary_exit 1 0 back soon" % r.randint(2, max(2, end - 2)))
    if r.random() < 0.08:
        guest.append("at %d %s" % (r.randint(2, end + 5), r.choice(["crash", "poweroff"])))
    fails, others = fault_templates(docs)
    faults = [r.choice(others if r.random() < 0.4 else fails)(r)
              for _ in range(r.choice([0, 1, 1, 2, 3]))]

    runs = []
    for n in range(6 if smoke else 8):
        actions = []
        t = r.uniform(2, 6)
        while t < end + 10 and r.random() < 0.5:
            kind = r.choice(["suspend", "network", "quit", "abort", "client-exit", "suspend",
                             "network", "quit"])
            if kind == "suspend":
                actions.append([round(t, 1), "suspend"])
                t += r.uniform(1, 5)
                actions.append([round(t, 1), "resume"])
            elif kind == "network":
                actions.append([round(t, 1), "suspend-network"])
                t += r.uniform(1, 4)
                actions.append([round(t, 1), "resume-network"])
            elif kind == "abort" and r.random() < 0.5:
                actions.append([round(t, 1), "abort"])
                break
            elif kind in ("quit", "client-exit"):
                actions.append([round(t, 1), kind])
                break
            t += r.uniform(1, 6)
        kill_at = round(r.uniform(0.1, end + 8), 2) if r.random() < 0.45 else None
        runs.append({"actions": actions, "kill_at": kill_at})
    runs[-1]["kill_at"] = None  # the last run ends by itself: its ending is checked
    plan = {"seed": seed, "index": index, "smoke": smoke, "job": job, "guest": guest,
            "faults": faults, "runs": runs}
    draw_situation(plan, seed, index, end)
    draw_host_fault(plan, seed, index, end)
    return plan


# Situations a task is drawn to meet exactly, each with its own check (Task.check_endings).
# Drawn from a random stream of their own, so that the rest of a seed's plans stays the same.
SITUATIONS = ["abort-during-start-up", "kill-in-clean-up", "guru-at-checkpoint",
              "quit-in-clean-up"]
SITUATION_SHARE = 0.25
# An image dated at the epoch seeds keldrun's draw of the first checkpoint's offset with 0,
# which gives 18 s: the first checkpoint of each run comes at 19 s of elapsed time.
EARLY_CHECKPOINT_AT = 19


def draw_situation(plan, seed, index, end):
    r = random.Random("%s-%d-situation" % (seed, index))
    if r.random() >= SITUATION_SHARE:
        return
    kind = r.choice(SITUATIONS)
    plan["situation"] = kind
    first = plan["runs"][0]
    first["actions"], first["kill_at"] = [], None
    if kind == "abort-during-start-up":
        # A busy VirtualBox for the six runs of 31 s of retries; the abort comes meanwhile.
        plan["faults"] = ["fail %s 6 0x80BB0007" % r.choice(["storageattach", "startvm"])]
        first["actions"] = [[round(r.uniform(2, 6), 1), "abort"]]
        return
    # The others need the guest to complete.
    plan["job"]["duration"] = 0
    plan["guest"] = [l for l in plan["guest"] if " complete " not in l and " crash" not in l
                     and " poweroff" not in l]
    if kind == "guru-at-checkpoint":
        end = max(end, EARLY_CHECKPOINT_AT + 8)
        plan["early_checkpoint"] = True
        plan["faults"] = ["guru_at %d" % r.randint(EARLY_CHECKPOINT_AT - 1,
                                                   EARLY_CHECKPOINT_AT + 1)]
    elif kind == "kill-in-clean-up":
        # A checkpoint with CPU time in it before the completion, so that the next run's final
        # report has times to carry.
        end = max(end, EARLY_CHECKPOINT_AT + 5)
        plan["early_checkpoint"] = True
        plan["guest"].insert(0, "cpu_load 0.3")
        first["kill_on_call"] = [r.choice(['"unregistervm"', '"closemedium"']),
                                 round(r.uniform(0, 1.5), 2)]
    elif kind == "quit-in-clean-up":
        plan["faults"] = ["delay controlvm.poweroff 1 %d" % r.randint(5, 10)]
        first["actions"] = [[round(end + r.uniform(4, 6), 1), "quit"]]
    plan["guest"] = [l for l in plan["guest"] if " temporary_exit " not in l]
    plan["guest"].append("at %d complete %d 1 done %d" % (end, r.choice([0, 3]), index))


# ---- the host misbehaving: signals, and a slot that is full or cannot be written for a while

HOST_FAULTS = ["SIGTERM", "SIGINT", "SIGHUP", "slot-full", "slot-read-only"]
HOST_FAULT_SHARE = 0.3
SLOT_FAULTS = ("slot-full", "slot-read-only")
FAILED_RUN = 256 - 121  # STATUS_RUN_FAILED as a process status: no marker, the task goes on


def slot_faults_possible():
    return os.geteuid() == 0 and shutil.which("chattr") is not None


def draw_host_fault(plan, seed, index, end):
    """One host fault in one of the task's runs (not the last, whose ending is checked)."""
    r = random.Random("%s-%d-host" % (seed, index))
    # A situation is met exactly and checked on its own: no host fault gets in its way.
    if r.random() >= HOST_FAULT_SHARE or plan.get("situation"):
        return
    kinds = HOST_FAULTS if slot_faults_possible() else HOST_FAULTS[:3]
    kind = r.choice(kinds)
    n = r.randrange(len(plan["runs"]) - 1)
    fault = {"kind": kind, "at": round(r.uniform(1, end + 6), 1)}
    if kind in SLOT_FAULTS:
        fault["seconds"] = round(r.uniform(2, 10), 1)
    plan["host_fault"] = kind
    plan["runs"][n]["host_fault"] = fault


class HostFault:
    """Carries out a run's host fault while it runs: a signal once, or a slot fault from its
    instant for its seconds, mended afterwards (also when the run ends first)."""

    def __init__(self, fault, slot):
        self.fault, self.slot = fault, slot
        self.done = fault is None
        self.active = False
        self.met = False  # the fault happened while keldrun ran

    def tick(self, now, keldrun_pid):
        if self.done:
            return
        f = self.fault
        if not self.active and now >= f["at"]:
            if f["kind"] in SLOT_FAULTS:
                self.start_slot_fault()
                self.active, self.met = True, keldrun_pid is not None
            elif keldrun_pid is not None:
                os.kill(keldrun_pid, getattr(signal, f["kind"]))
                self.done, self.met = True, True
        elif self.active and now >= f["at"] + f["seconds"]:
            self.mend()

    def start_slot_fault(self):
        if self.fault["kind"] == "slot-read-only":
            subprocess.run(["chattr", "+i", self.slot], stderr=subprocess.DEVNULL)
            return
        try:
            with open(os.path.join(self.slot, "filler"), "wb") as f:
                block = b"x" * 65536
                while True:
                    f.write(block)
                    f.flush()
        except OSError:
            pass
        try:
            with open(os.path.join(self.slot, "filler2"), "wb", buffering=0) as f:
                while True:
                    f.write(b"x")
        except OSError:
            pass

    def mend(self):
        if self.active:
            subprocess.run(["chattr", "-i", self.slot], stderr=subprocess.DEVNULL)
            for name in ("filler", "filler2"):
                try:
                    os.unlink(os.path.join(self.slot, name))
                except OSError:
                    pass
        self.active, self.done = False, True


def keldrun_pid_of(out_path):
    m = re.search(r"started .*keldrun \(pid (\d+)\)", read(out_path))
    if not m:
        return None
    pid = int(m.group(1))
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return pid if b"keldrun" in f.read() else None
    except OSError:
        return None


def job_xml(job):
    body = ["<vbox_job>", "  <os_name>Linux26</os_name>", "  <memory_size_mb>256</memory_size_mb>",
            "  <minimum_checkpoint_interval>1</minimum_checkpoint_interval>",
            "  <enable_shared_directory/>",
            "  <completion_trigger_file>completion</completion_trigger_file>",
            "  <temporary_exit_trigger_file>temporary_exit</temporary_exit_trigger_file>"]
    if job["savestate"]:
        body.append("  <enable_vm_savestate_usage/>")
    if job["floppy"]:
        body.append("  <enable_floppyio/>")
    if job["network"]:
        body.append("  <enable_network/>")
    if job["duration"]:
        body.append("  <job_duration>%d</job_duration>" % job["duration"])
    body.append("</vbox_job>")
    return "\n".join(body) + "\n"


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class CallWatch:
    """When a run is to be killed at a VirtualBox call ([piece of a call record line, delay]):
    the time of the kill, once a call of this run shows the piece."""

    def __init__(self, home, kill_on_call):
        self.path = os.path.join(home, "vbox-sim-calls.txt")
        self.piece, self.delay = kill_on_call or (None, 0)
        self.seen = len(self.lines()) if self.piece else 0

    def lines(self):
        text = read(self.path)
        return text[:text.rfind("\n") + 1].splitlines()  # a line still being written waits

    def kill_time(self, now):
        if not self.piece:
            return None
        lines = self.lines()
        new, self.seen = lines[self.seen:], len(lines)
        if any(self.piece in l for l in new):
            self.piece = None
            return now + self.delay
        return None


class Task:
    def __init__(self, plan, bin_dir, keldrun, root):
        self.plan, self.bin_dir, self.keldrun, self.root = plan, bin_dir, keldrun, root
        self.slot = os.path.join(root, "slot")
        self.home = os.path.join(root, "vbox")
        self.env = dict(os.environ, PATH=bin_dir + ":/usr/bin:/bin", HOME=root,
                        VBOX_USER_HOME=self.home, VBOX_SIM_WATCH_PID=str(os.getpid()),
                        KELDRUN_VBM_DEADLINES=",".join(str(d) for d in DEADLINES))
        if plan.get("early_checkpoint"):
            self.env["KELDRUN_CHECKPOINT_OFFSET"] = "18"  # the first checkpoint at 19 s
        self.problems = []
        self.runs = []
        self.mounted = False

    def vbox(self, *args):
        p = subprocess.run([os.path.join(self.bin_dir, "VBoxManage"), "-q"] + list(args),
                           env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, errors="replace", timeout=60)
        return p.stdout

    def prepare(self):
        os.makedirs(self.slot)
        os.makedirs(self.home)
        if any((run.get("host_fault") or {}).get("kind") in SLOT_FAULTS
               for run in self.plan["runs"]):
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", self.slot],
                           check=True)
            self.mounted = True
        with open(os.path.join(self.slot, "vbox_job.xml"), "w") as f:
            f.write(job_xml(self.plan["job"]))
        with open(os.path.join(self.slot, "vm_image.vdi"), "wb") as f:
            f.write(b"\0" * 4096)
        with open(os.path.join(self.home, "guest-scenario.txt"), "w") as f:
            f.write("\n".join(self.plan["guest"]) + "\n")
        if self.plan["faults"]:
            with open(os.path.join(self.home, "vbox-sim-faults.txt"), "w") as f:
                f.write("\n".join(self.plan["faults"]) + "\n")

    def one_run(self, n, run):
        out_path = os.path.join(self.root, "client-%d.txt" % n)
        timeout = 120 if self.plan["smoke"] else 240
        args = [os.path.join(self.bin_dir, "cirro-client"), "--no-stdin", "--timeout",
                str(timeout), "--slot-dir", self.slot, "--checkpoint-period", "1"]
        uses_helper = any(a[1] == "client-exit" for a in run["actions"])
        if uses_helper:
            args.append("--client-pid-helper")
        for at, what in run["actions"]:
            args += ["--at", "%s:%s" % (at, what)]
        args += ["--", self.keldrun]
        start = time.monotonic()
        with open(out_path, "w") as out:
            client = subprocess.Popen(args, cwd=self.root, env=self.env, stdout=out,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        killed = False
        kill_at = run["kill_at"]
        on_call = CallWatch(self.home, run.get("kill_on_call"))
        host = HostFault(run.get("host_fault"), self.slot)
        while client.poll() is None:
            now = time.monotonic() - start
            if not host.done:
                host.tick(now, keldrun_pid_of(out_path))
            if kill_at is None and not killed:
                kill_at = on_call.kill_time(now)
            if kill_at is not None and not killed and now >= kill_at:
                m = re.search(r"started .*keldrun \(pid (\d+)\)", read(out_path))
                if m:
                    pid = int(m.group(1))
                    try:
                        with open("/proc/%d/cmdline" % pid, "rb") as f:
                            if b"keldrun" in f.read():
                                os.kill(pid, signal.SIGKILL)
                                killed = True
                    except OSError:
                        pass
                kill_at = None if killed else kill_at + 0.1
            if now > timeout + 60:
                client.kill()
                self.problems.append("bound: run %d: the client stand-in did not end" % n)
                break
            time.sleep(0.05)
        code = client.wait()
        host.mend()
        took = time.monotonic() - start
        output = read(out_path)
        info = {"exit": code, "killed": killed and code == 128 + 9, "seconds": round(took, 1),
                "finish": None, "temporary": None}
        m = re.search(r"client: cirro_finish_called: (-?\d+)", output)
        if m:
            info["finish"] = int(m.group(1))
        if "client: cirro_temporary_exit:" in output:
            info["temporary"] = True
        info["failed_run"] = (code == FAILED_RUN and host.met and info["finish"] is None
                              and not info["temporary"])
        if info["failed_run"] and self.vbox("list", "runningvms").strip():
            self.problems.append("host-fault: run %d failed on the slot and left its VM "
                                 "running" % n)
        if code == 124:
            self.problems.append("bound: run %d was cut off at the client's time limit" % n)
        ends = [at for at, what in run["actions"] if what in ("quit", "abort")]
        ends += [at + 12 for at, what in run["actions"] if what == "client-exit"]
        if ends and not info["killed"] and code != 124 and took - min(ends) > BOUND + max(DEADLINES):
            self.problems.append("bound: run %d ended %.0f s after its quit, abort or lost "
                                 "client" % (n, took - min(ends)))
        if took > timeout + 30:
            self.problems.append("bound: run %d took %.0f s" % (n, took))
        if SANITIZER.search(output):
            self.problems.append("sanitizer: run %d (client output)" % n)
        if not info["killed"]:
            self.check_final_report(n, output)
        return info

    def check_final_report(self, n, output):
        """Every ending reports the task's times last: at least the CPU time that the checkpoint
        file holds once the run is over."""
        m = re.search(r"<cpu_time>([^<]*)</cpu_time>",
                      read(os.path.join(self.slot, "vbox_checkpoint.xml")))
        if not m:
            return
        checkpointed = float(m.group(1))
        reports = re.findall(r"client: status: .*<current_cpu_time>([^<]*)</current_cpu_time>",
                             output)
        if not reports:
            self.problems.append("final-report: run %d sent no status report" % n)
        elif float(reports[-1]) < checkpointed - 1e-3:
            self.problems.append("final-report: run %d reported CPU time %s last, the "
                                 "checkpoint holds %.6f" % (n, reports[-1], checkpointed))

    def go(self):
        self.prepare()
        final = None
        for n, run in enumerate(self.plan["runs"]):
            info = self.one_run(n, run)
            self.runs.append(info)
            if info["finish"] is not None:
                final = "finish"
                break
            if info["killed"] or info["temporary"] or info["failed_run"]:
                continue
            if info["exit"] == 197:
                final = "job-time-used"
                break
            if info["exit"] != 124:
                self.problems.append("final-end: run %d ended with %d and no marker" %
                                     (n, info["exit"]))
            final = "no-marker"
            break
        self.check(final)
        return final

    def log_runs(self):
        text = read(os.path.join(self.slot, "stderr.txt"))
        parts = re.split(r"\n(?=[^\n]*\): keldrun \(\d+\.\d+\.\d+\): starting)", "\n" + text)
        return [p for p in parts if ": keldrun (" in p]

    def check(self, final):
        # The checks' own VBoxManage calls must not meet the task's faults.
        try:
            os.unlink(os.path.join(self.home, "vbox-sim-faults.txt"))
        except OSError:
            pass
        log = read(os.path.join(self.slot, "stderr.txt"))
        if SANITIZER.search(log):
            self.problems.append("sanitizer: keldrun's log")
        runs = self.log_runs()
        # completion
        completed = [i for i, r in enumerate(runs) if "VM Completion File Detected." in r]
        if completed:
            m = [l for l in self.plan["guest"] if " complete " in l]
            expected = 0 if m and int(m[0].split()[3]) == 0 else 1
            aborted_later = any(what == "abort" for run in self.plan["runs"][completed[0]:]
                                for _, what in run["actions"])
            got = self.runs[-1]["finish"]
            if got != expected and not aborted_later:
                self.problems.append("completion: the guest completed (status %d expected) but "
                                     "the task ended with %s" % (expected, got))
            finishes = sum(1 for r in self.runs if r["finish"] is not None)
            if finishes != 1 and not aborted_later:
                self.problems.append("completion: %d finishes" % finishes)
        # progress
        floor = 0
        for i, r in enumerate(runs):
            ticks = [int(t) for t in re.findall(r"\): Guest Log: tick (\d+)", r)]
            if i > 0 and ticks and ticks[0] < floor:
                self.problems.append("progress: run %d started at guest tick %d, the last "
                                     "checkpoint held tick %d or later" % (i, ticks[0], floor))
            last = r.rfind("Checkpoint completed.")
            if last >= 0:
                before = [int(t) for t in re.findall(r"\): Guest Log: tick (\d+)", r[:last])]
                if before:
                    floor = max(floor, max(before))
        self.check_endings(runs)
        # final end
        vms = self.vbox("list", "vms")
        running = self.vbox("list", "runningvms")
        if final in ("finish", "job-time-used"):
            if vms.strip():
                self.problems.append("final-end: VM still registered: " + vms.strip())
            if running.strip():
                self.problems.append("final-end: VM still running: " + running.strip())
            for kind in ("hdds", "dvds", "floppies"):
                media = [l for l in self.vbox("list", kind).splitlines()
                         if l.startswith("Location:") and self.slot in l]
                if media:
                    self.problems.append("final-end: medium still registered: " + media[0])
        elif final is None and self.runs and self.runs[-1]["temporary"] and \
                not self.runs[-1]["killed"]:
            if running.strip():
                self.problems.append("final-end: after the last temporary exit the VM runs: " +
                                     running.strip())
            if not vms.strip():
                self.problems.append("final-end: after the last temporary exit no VM is kept")

    def check_endings(self, runs):
        """An ending, once begun, is carried out whole."""
        for i, r in enumerate(runs):
            done = r.find("VM Completion File Detected.")
            if done >= 0 and "to act on the client's request" in r[done:]:
                self.problems.append("ending: run %d cut a query short for the client after the "
                                     "guest's completion" % i)
            guru = r.find("Invalid machine state: GuruMeditation")
            if guru >= 0 and "Checkpoint maintenance failed" in r[guru:]:
                self.problems.append("ending: run %d took a guru meditation for a failed "
                                     "checkpoint" % i)
        situation = self.plan.get("situation")
        if situation == "abort-during-start-up" and self.runs and not self.runs[0]["killed"] \
                and self.runs[0]["finish"] != 194:
            self.problems.append("ending: the client aborted during the start-up's retries, the "
                                 "first run ended with %s" % (self.runs[0]["finish"]
                                                             if self.runs[0]["finish"] is not None
                                                             else "a temporary exit"))
        if situation == "quit-in-clean-up" and runs and "still registered" in runs[0]:
            self.problems.append("ending: the quit during the completion's clean-up left the VM "
                                 "or its disk logged as still registered")

    def kind(self, final):
        kills = sum(1 for r in self.runs if r["killed"])
        if final == "finish":
            s = self.runs[-1]["finish"]
            name = {0: "finished 0", 1: "finished 1 (guest failure)", 194: "aborted 194"}.get(
                s, "failed %d" % s)
        elif final is None:
            name = "temporary exit (runs used up)"
        else:
            name = final
        return name, kills

    def tidy(self):
        # Nothing of the task keeps running: its VMs are ended and removed with its folder.
        try:
            for line in self.vbox("list", "vms").splitlines():
                name = line.split('"')[1] if '"' in line else ""
                if name:
                    self.vbox("controlvm", name, "poweroff")
                    self.vbox("unregistervm", name, "--delete")
        except (subprocess.SubprocessError, OSError):
            pass
        if self.mounted:
            subprocess.run(["chattr", "-i", self.slot], stderr=subprocess.DEVNULL)
            subprocess.run(["umount", "-l", self.slot], stderr=subprocess.DEVNULL)


def run_plan(plan, args, keep=False):
    root = tempfile.mkdtemp(prefix="keldrun-soak-task-")
    task = Task(plan, args.bin_dir, args.keldrun, root)
    started = time.monotonic()
    try:
        final = task.go()
    except Exception as e:  # a broken soak is a failure, not a crash of all the others
        task.problems.append("soak: %r" % e)
        final = "soak-error"
    name, kills = task.kind(final)
    result = {"index": plan["index"], "kind": name, "kills": kills, "runs": len(task.runs),
              "situation": plan.get("situation"), "host_fault": plan.get("host_fault"),
              "problems": task.problems, "seconds": round(time.monotonic() - started, 1),
              "root": root}
    task.tidy()
    if task.problems or keep:
        result["kept"] = root
    else:
        shutil.rmtree(root, ignore_errors=True)
    return result


def print_drawn(results, key, heading):
    """A table of the tasks that drew each value of `key`, and how many of them had problems."""
    drawn = {}
    for r in results:
        if r.get(key):
            k = drawn.setdefault(r[key], [0, 0])
            k[0] += 1
            k[1] += 1 if r["problems"] else 0
    if drawn:
        print("\n| %s | tasks | with problems |" % heading)
        print("|---|---|---|")
        for name in sorted(drawn):
            print("| %s | %d | %d |" % (name, drawn[name][0], drawn[name][1]))


def print_table(results, seed, elapsed):
    kinds = {}
    for r in results:
        k = kinds.setdefault(r["kind"], [0, 0, 0])
        k[0] += 1
        k[1] += r["kills"]
        k[2] += 1 if r["problems"] else 0
    print("\nseed %s: %d tasks in %.0f s" % (seed, len(results), elapsed))
    print("| outcome | tasks | kill -9 | with problems |")
    print("|---|---|---|---|")
    for name in sorted(kinds):
        k = kinds[name]
        print("| %s | %d | %d | %d |" % (name, k[0], k[1], k[2]))
    checks = {}
    for r in results:
        for p in r["problems"]:
            checks[p.split(":")[0]] = checks.get(p.split(":")[0], 0) + 1
    print("| **all** | %d | %d | %d |" % (len(results), sum(r["kills"] for r in results),
                                          sum(1 for r in results if r["problems"])))
    print_drawn(results, "situation", "situation drawn")
    print_drawn(results, "host_fault", "host fault drawn")
    print("\ninvariant violations: " + (", ".join("%s %d" % kv for kv in sorted(checks.items()))
                                        if checks else "none"))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=300, help="number of tasks (default 300)")
    ap.add_argument("--jobs", type=int, default=6, help="tasks run at once (default 6)")
    ap.add_argument("--seed", default=None, help="seed of the plans (default: the time)")
    ap.add_argument("--smoke", action="store_true", help="a few dozen short tasks")
    ap.add_argument("--one", metavar="PLAN", help="run the one saved plan again, keep its folder")
    ap.add_argument("--build", default=os.path.join(REPO, "build"),
                    help="build folder with keldrun and sim/bin (default build/)")
    ap.add_argument("--keldrun", default=None,
                    help="the keldrun to soak (default: the build folder's)")
    ap.add_argument("--out", default=None, help="folder for the plans of failing tasks")
    args = ap.parse_args()
    args.bin_dir = os.path.join(os.path.abspath(args.build), "sim", "bin")
    args.keldrun = os.path.abspath(args.keldrun or os.path.join(args.build, "keldrun"))
    for p in (args.keldrun, os.path.join(args.bin_dir, "cirro-client")):
        if not os.access(p, os.X_OK):
            sys.exit("soak: %s is missing; build first (cmake --preset test && cmake --build "
                     "build)" % p)

    if args.one:
        with open(args.one) as f:
            plan = json.load(f)
        r = run_plan(plan, args, keep=True)
        print(json.dumps(r, indent=2))
        return 1 if r["problems"] else 0

    seed = args.seed if args.seed is not None else str(int(time.time()))
    if args.smoke and args.runs == 300:
        args.runs = 24
    docs = read(os.path.join(REPO, "docs", "vbox-stand-in.md"))
    out = args.out or os.path.join(tempfile.gettempdir(), "keldrun-soak-%s" % seed)
    plans = [make_plan(seed, i, args.smoke, docs) for i in range(args.runs)]
    print("soak: %d tasks, %d at once, seed %s" % (len(plans), args.jobs, seed), flush=True)
    started = time.monotonic()
    results = []
    lock = threading.Lock()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(run_plan, p, args): p for p in plans}
        for fut in concurrent.futures.as_completed(futures):
            r = fut.result()
            plan = futures[fut]
            with lock:
                results.append(r)
                mark = "FAIL" if r["problems"] else "ok"
                print("soak: task %3d %-4s %-32s runs %d kills %d %5.1f s" % (
                    r["index"], mark, r["kind"], r["runs"], r["kills"], r["seconds"]),
                    flush=True)
                if r["problems"]:
                    os.makedirs(out, exist_ok=True)
                    path = os.path.join(out, "plan-%d.json" % r["index"])
                    with open(path, "w") as f:
                        json.dump(plan, f, indent=1)
                    for p in r["problems"]:
                        print("        " + p, flush=True)
                    print("        plan: %s  (replay: scripts/soak.py --one %s)\n        kept: %s"
                          % (path, path, r.get("kept")), flush=True)
    print_table(results, seed, time.monotonic() - started)
    return 1 if any(r["problems"] for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
