// Snapshots: take, list, delete, restore, restorecurrent. A snapshot keeps a copy of the
// machine's settings and, when taken of a running, paused or saved VM, the guest's state, so
// that restoring it gives a saved machine that resumes where the snapshot was taken.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "sim/vbox/machine_states.h"
#include "sim/vbox/vbm_commands.h"

namespace vboxsim {

// The braces and UUID give each snapshot its own file, apart from "current.sav" in the same
// folder, which holds the machine's own saved state.
static std::string sav_path(const Machine& m, const std::string& uuid) {
  return m.folder() + "/Snapshots/{" + uuid + "}.sav";
}

static int no_snapshots(Ctx& c) {
  print_out_line(c, "This machine does not have any snapshots");
  return EXIT_FAIL;
}

/// A VM in guru meditation (or in the middle of another operation) cannot take part in one.
static int busy_state(Ctx& c, const Machine& m, int line) {
  return invalid_vm_state(c, m.state, "", "TakeSnapshot()", line);
}

static int snapshot_not_found(Ctx& c, const std::string& name, int line) {
  return com_error(c, "Could not find a snapshot named '" + name + "'", VBOX_E_OBJECT_NOT_FOUND,
                   "MachineWrap", "IMachine",
                   "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", line,
                   "VBoxManageSnapshot.cpp");
}

// Works on running, paused and offline machines. The VM process is frozen if need be, the snapshot
// record is filled from the machine, the guest's state is copied beside it, and hold_state then
// shows the transitional state before the earlier one comes back.
static int take(Ctx& c, Machine* mp) {
  std::string name = c.arg(3), description;
  if (name.empty()) return syntax_error(c, "Missing snapshot name");
  bool live = false;
  OptionReader r(c.args, 4);
  while (!r.done()) {
    std::string o = r.next(), v;
    // These options take effect only through "live": --pause asks for what already happens without
    // --live, and --uniquename has its value read and dropped so that it is not taken for the next
    // option. If both --live and --pause are given, --live wins.
    if (o == "--live" || o == "--pause" || o == "--uniquename") {
      if (o == "--uniquename") r.value(v);
      live = live || o == "--live";
      continue;
    }
    if (o != "--description") return syntax_error(c, "Invalid parameter '" + o + "'");
    if (!r.value(v)) return syntax_error(c, "Missing argument to '" + o + "'");
    description = v;
  }
  Machine& m = *mp;
  bool online = m.state == "running" || m.state == "paused";
  // This catches live states other than running and paused, for instance "gurumeditation". The
  // session lock is then tested only for an offline machine.
  if (machine_is_live(m) && !online) return busy_state(c, m, 393);
  if (!online && session_locked(m)) return machine_locked(c, m, "VBoxManageSnapshot.cpp", 320);
  // Without --live the guest is paused while its state is taken.
  std::string before = m.state;
  // The pid is copied now because m is not read again once hold_state has run, yet the SIGCONT
  // below must reach the same process.
  long pid = m.pid;
  bool freeze = before == "running" && !live;
  // SIGSTOP cannot be caught, so the VM process stands still at once and does not rewrite
  // live.state while it is being copied.
  if (freeze) kill((pid_t)pid, SIGSTOP);
  Snapshot s;
  s.uuid = random_uuid();
  // The parent must be read before current_snapshot is moved to the new UUID below; the new
  // snapshot thus hangs under the one that was current, or becomes a root if there was none.
  s.parent = m.current_snapshot;
  s.name = name;
  s.description = description;
  s.time = utc_time_text();
  s.settings = m.settings;
  make_dirs(m.folder() + "/Snapshots");
  std::string source;
  // The VM process rewrites live.state on each pass of its loop, so the copy is at most about one
  // pass old.
  if (online) source = m.run_dir() + "/live.state";
  else if (m.state == "saved") source = m.state_file;
  // A powered-off machine has no source, and a failed copy is treated the same way: the snapshot
  // keeps the settings only, and restoring it gives "poweroff" instead of "saved".
  if (!source.empty() && copy_file(source, sav_path(m, s.uuid))) {
    s.online = true;
    s.state_file = sav_path(m, s.uuid);
  }
  m.snapshots.push_back(s);
  m.current_snapshot = s.uuid;
  // Meanwhile the machine shows "onlinesnapshotting" (or, with --live, "livesnapshotting");
  // one without a VM process "snapshotting".
  Machine* after = hold_state(c, mp, online ? (live ? "livesnapshotting" : "onlinesnapshotting") : "snapshotting",
                              before);
  // The process is resumed before the null check, so that it does not stay stopped when the
  // machine has vanished in the meantime.
  if (freeze) kill((pid_t)pid, SIGCONT);
  if (!after) return machine_not_found(c, c.arg(1), "VBoxManageSnapshot.cpp", 320);
  print_progress(c);
  print_out_line(c, "Snapshot taken. UUID: " + s.uuid);
  return EXIT_OK;
}

// Prints the snapshots whose parent is the given UUID, each followed by its own subtree. An empty
// parent selects the roots, and siblings come out in the order they were taken.
static void list_tree(Ctx& c, const Machine& m, const std::string& parent, int depth) {
  for (const auto& s : m.snapshots) {
    if (s.parent != parent) continue;
    // Three spaces are used per level: a root at depth 0 gets 3, its child 6, its grandchild 9.
    std::string indent((size_t)(3 * (depth + 1)), ' ');
    fprintf(c.out, "%sName: %s (UUID: %s)%s\n", indent.c_str(), s.name.c_str(), s.uuid.c_str(),
            s.uuid == m.current_snapshot ? " *" : "");
    if (!s.description.empty())
      fprintf(c.out, "%sDescription:\n%s\n", indent.c_str(), s.description.c_str());
    list_tree(c, m, s.uuid, depth + 1);
  }
}

// Walks the tree as list_tree does, but puts the position into the key names. The caller gets the
// key of the current snapshot back through "node", which stays unchanged if no snapshot matches.
static void list_machine_readable(Ctx& c, const Machine& m, const std::string& parent,
                                  const std::string& suffix, std::string& node) {
  int i = 0;
  for (const auto& s : m.snapshots) {
    if (s.parent != parent) continue;
    // Children are numbered from 1 under each parent, while a root keeps the bare suffix. The
    // second child of the root's first child gets "-1-2" and is printed as SnapshotName-1-2.
    std::string sfx = parent.empty() ? suffix : suffix + "-" + std::to_string(++i);
    fprintf(c.out, "SnapshotName%s=\"%s\"\nSnapshotUUID%s=\"%s\"\n", sfx.c_str(), s.name.c_str(),
            sfx.c_str(), s.uuid.c_str());
    if (s.uuid == m.current_snapshot) node = "SnapshotName" + sfx;
    list_machine_readable(c, m, s.uuid, sfx, node);
  }
}

static int list(Ctx& c, Machine& m) {
  bool machine_readable = false;
  for (size_t i = 3; i < c.args.size(); ++i) {
    if (c.args[i] == "--machinereadable") machine_readable = true;
    else if (c.args[i] != "--details") return syntax_error(c, "Invalid parameter '" + c.args[i] + "'");
  }
  // Options are checked first, so a wrong option is a syntax error even on a machine without
  // snapshots.
  if (m.snapshots.empty()) return no_snapshots(c);
  if (!machine_readable) {
    list_tree(c, m, "", 0);
    return EXIT_OK;
  }
  std::string node;
  list_machine_readable(c, m, "", "", node);
  for (const auto& s : m.snapshots)
    if (s.uuid == m.current_snapshot)
      fprintf(c.out, "CurrentSnapshotName=\"%s\"\nCurrentSnapshotUUID=\"%s\"\nCurrentSnapshotNode=\"%s\"\n",
              s.name.c_str(), s.uuid.c_str(), node.c_str());
  return EXIT_OK;
}

// Takes one snapshot out of the tree and joins its child to its parent: with A > B > C, deleting B
// leaves A > C. The machine's present settings and state are not touched, so a running VM carries
// on.
static int remove_snapshot(Ctx& c, Machine* mp) {
  const std::string& key = c.arg(3);
  if (key.empty()) return syntax_error(c, "Missing snapshot name");
  Machine& m = *mp;
  bool online = m.state == "running" || m.state == "paused";
  if (machine_is_live(m) && !online) return busy_state(c, m, 445);
  if (!online && session_locked(m)) return machine_locked(c, m, "VBoxManageSnapshot.cpp", 320);
  Snapshot* s = m.find_snapshot(key);
  if (!s) return snapshot_not_found(c, key, 445);
  int children = 0;
  // The comparison adds 1 for each direct child; grandchildren do not count. With none or one the
  // deletion can go on.
  for (const auto& x : m.snapshots) children += x.parent == s->uuid;
  if (children > 1)
    return com_error(c, "Snapshot '" + s->name + "' of the machine '" + m.name +
                            "' cannot be deleted, because it has " + std::to_string(children) +
                            " child snapshots, which is more than the one snapshot allowed for deletion",
                     VBOX_E_INVALID_OBJECT_STATE, "SnapshotWrap", "ISnapshot",
                     "DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())", 450,
                     "VBoxManageSnapshot.cpp");
  // These are copies because erase() moves the elements of the vector, after which s no longer
  // points at the deleted snapshot.
  std::string uuid = s->uuid, parent = s->parent, state_file = s->state_file;
  for (auto& x : m.snapshots)
    if (x.parent == uuid) x.parent = parent;
  // Deleting the current snapshot makes its parent current. For a root the parent is empty, which
  // restorecurrent reads as having no snapshot.
  if (m.current_snapshot == uuid) m.current_snapshot = parent;
  m.snapshots.erase(std::remove_if(m.snapshots.begin(), m.snapshots.end(),
                                   [&](const Snapshot& x) { return x.uuid == uuid; }),
                    m.snapshots.end());
  // The path is empty for a snapshot taken without guest state, so there is no file to remove.
  if (!state_file.empty()) unlink(state_file.c_str());
  std::string before = m.state;
  if (!hold_state(c, mp, before == "running"  ? "deletingsnapshotlive"
                         : before == "paused" ? "deletingsnapshotlivepaused"
                                              : "deletingsnapshot",
                  before))
    return machine_not_found(c, c.arg(1), "VBoxManageSnapshot.cpp", 320);
  print_progress(c);
  return EXIT_OK;
}

// Puts the snapshot's settings back and makes it the current one; the list of snapshots itself
// stays as it is. The machine ends as "saved" when guest state could be copied and as "poweroff"
// otherwise. The pointer s points into the machine's list, so it is used only before hold_state.
static int restore(Ctx& c, Machine* mp, Snapshot* s) {
  Machine& m = *mp;
  if (machine_is_live(m))
    return com_error(c, "Cannot delete the current state of the running machine (machine state: " +
                            std::string(find_machine_state(m.state)->log_name) + ")",
                     VBOX_E_INVALID_VM_STATE, "SessionMachine", "IMachine",
                     "RestoreSnapshot(pSnapshot, pProgress.asOutParam())", 567,
                     "VBoxManageSnapshot.cpp");
  if (session_locked(m)) return machine_locked(c, m, "VBoxManageSnapshot.cpp", 320);
  print_out_line(c, "Restoring snapshot '" + s->name + "' (" + s->uuid + ")");
  // Flushed here so that the line is visible before the state change and the progress output that
  // follow.
  fflush(c.out);
  m.settings = s->settings;
  m.current_snapshot = s->uuid;
  std::string sav = m.folder() + "/Snapshots/current.sav";
  // A saved state the machine had before belongs to the settings being replaced, so it goes even
  // if the snapshot has none of its own.
  unlink(sav.c_str());
  m.state_file.clear();
  std::string then = "poweroff";
  // The state is copied, not moved, because the VM process deletes the file it resumed from, and
  // the snapshot must stay restorable.
  if (s->online && copy_file(s->state_file, sav)) {
    then = "saved";
    m.state_file = sav;
  }
  if (!hold_state(c, mp, "restoringsnapshot", then))
    return machine_not_found(c, c.arg(1), "VBoxManageSnapshot.cpp", 320);
  print_progress(c);
  return EXIT_OK;
}

int cmd_snapshot(Ctx& c) {
  if (c.arg(1).empty() || c.arg(2).empty()) return syntax_error(c, "Incorrect number of parameters");
  Machine* m = find_machine_or_error(c, c.arg(1), "VBoxManageSnapshot.cpp", 320);
  if (!m) return EXIT_FAIL;
  const std::string& action = c.arg(2);
  if (action == "take") return take(c, m);
  if (action == "list") return list(c, *m);
  if (action == "delete") return remove_snapshot(c, m);
  if (action == "restorecurrent") {
    Snapshot* s = m->find_snapshot(m->current_snapshot);
    // The empty test discards whatever find_snapshot returned for an empty key, so only a real
    // current snapshot gets restored.
    if (!s || m->current_snapshot.empty()) return no_snapshots(c);
    return restore(c, m, s);
  }
  if (action == "restore") {
    if (c.arg(3).empty()) return syntax_error(c, "Missing snapshot name");
    Snapshot* s = m->find_snapshot(c.arg(3));
    if (!s) return snapshot_not_found(c, c.arg(3), 560);
    return restore(c, m, s);
  }
  if (action == "showvminfo") {
    Snapshot* s = m->find_snapshot(c.arg(3));
    if (!s) return snapshot_not_found(c, c.arg(3), 600);
    fprintf(c.out, "Name: %s\nUUID: %s\n", s->name.c_str(), s->uuid.c_str());
    return EXIT_OK;
  }
  return syntax_error(c, "Invalid parameter '" + action + "'");
}

}  // namespace vboxsim
