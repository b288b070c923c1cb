/*
 * Keeps machines and media in memory and in text files of one encoded record a line. State::load()
 * reads the registry, then each machine file it lists; the save functions write the same records
 * back. Lookups return pointers into the State's vectors, so callers change entries in place and
 * must save them afterwards. refresh_runtime() compares a machine's recorded state with the
 * processes behind it and, where they disagree, moves the machine to its final state and saves it.
 */
#include "sim/vbox/sim_state.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "sim/vbox/call_record.h"
#include "sim/vbox/faults.h"
#include "sim/vbox/machine_states.h"
#include "sim/vbox/sim_util.h"

namespace vboxsim {

using Line = std::vector<std::string>;

std::string Settings::prop(const std::string& key, const std::string& dflt) const {
  auto it = props.find(key);
  // The default stands in only for a missing key; a key stored with an empty value returns the
  // empty value.
  return it == props.end() ? dflt : it->second;
}

std::string Machine::folder() const { return dir_name(settings_file); }

Snapshot* Machine::find_snapshot(const std::string& key) {
  std::string u = normalize_uuid(key);
  // A key that gives no UUID is compared by name only; otherwise it could match an entry whose
  // uuid is empty. The first match wins, and the pointer is good only until the snapshots vector
  // changes.
  for (auto& s : snapshots)
    if ((!u.empty() && s.uuid == u) || s.name == key) return &s;
  return nullptr;
}

std::string registry_path(const std::string& home) { return home + "/vbox-sim-registry.txt"; }

std::string absolute_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char buf[PATH_MAX];
  // Without a working directory the path is returned still relative. "." and ".." parts are not
  // resolved in either case.
  if (!getcwd(buf, sizeof buf)) return path;
  return std::string(buf) + "/" + path;
}

static void emit(std::string& out, const Line& l) { out += encode_call(l) + "\n"; }

static void emit_settings(std::string& out, const Settings& s, const std::string& scope) {
  auto with = [&](Line l) {
    // A snapshot's settings carry "@<uuid>" as their first word, for example "@<uuid>", "prop",
    // "memory", "512". load_machine() uses it to route the record to that snapshot; the machine's
    // own settings have no such word.
    if (!scope.empty()) l.insert(l.begin(), "@" + scope);
    emit(out, l);
  };
  for (const auto& p : s.props) with({"prop", p.first, p.second});
  for (const auto& c : s.controllers)
    with({"ctl", c.name, c.bus, c.model, c.hostiocache, std::to_string(c.portcount)});
  for (const auto& a : s.attachments)
    with({"att", a.controller, std::to_string(a.port), std::to_string(a.device), a.type,
          a.medium, a.location});
  for (const auto& f : s.shared_folders)
    with({"sf", f.name, f.hostpath, f.readonly ? "1" : "0", f.automount ? "1" : "0"});
  for (const auto& r : s.natpf) with({"natpf", r});
  for (const auto& g : s.bandwidth_groups)
    with({"bwg", g.name, g.type, std::to_string(g.limit)});
}

static bool parse_settings_line(const Line& l, Settings& s) {
  const std::string& k = l[0];
  if (k == "prop" && l.size() >= 3) {
    s.props[l[1]] = l[2];
  } else if (k == "ctl" && l.size() >= 6) {
    StorageController c;
    c.name = l[1]; c.bus = l[2]; c.model = l[3]; c.hostiocache = l[4];
    c.portcount = atoi(l[5].c_str());
    // A count outside 1 to 256, such as 0 or 300, or text that is no number, becomes 1.
    if (c.portcount < 1 || c.portcount > 256) c.portcount = 1;  // no controller has more
    s.controllers.push_back(c);
  } else if (k == "att" && l.size() >= 7) {
    Attachment a;
    a.controller = l[1]; a.port = atoi(l[2].c_str()); a.device = atoi(l[3].c_str());
    a.type = l[4]; a.medium = l[5]; a.location = l[6];
    s.attachments.push_back(a);
  } else if (k == "sf" && l.size() >= 5) {
    SharedFolder f;
    f.name = l[1]; f.hostpath = l[2]; f.readonly = l[3] == "1"; f.automount = l[4] == "1";
    s.shared_folders.push_back(f);
  } else if (k == "natpf" && l.size() >= 2) {
    s.natpf.push_back(l[1]);
  } else if (k == "bwg" && l.size() >= 4) {
    BandwidthGroup g;
    g.name = l[1]; g.type = l[2]; g.limit = atoll(l[3].c_str());
    s.bandwidth_groups.push_back(g);
  } else {
    return false;
  }
  return true;
}

bool save_machine(const Machine& m) {
  std::string out;
  emit(out, {"vbox-sim-machine", "1"});
  emit(out, {"machine", m.uuid, m.name});
  char pid[32], wall[64], unlock[64];
  snprintf(pid, sizeof pid, "%ld", m.pid);
  snprintf(wall, sizeof wall, "%.6f", m.start_wall);
  snprintf(unlock, sizeof unlock, "%.6f", m.unlock_wall);
  emit(out, {"state", m.state, m.state_time, m.state_file, pid, wall, unlock});
  emit(out, {"current", m.current_snapshot});
  // Written only while an operation is held. The loader starts from a fresh Machine, so a missing
  // record reads back as hold_pid 0.
  if (m.hold_pid != 0) emit(out, {"hold", std::to_string(m.hold_pid), m.hold_then});
  emit_settings(out, m.settings, "");
  for (const auto& s : m.snapshots) {
    // The snapshot record must come before its settings, because the loader looks the snapshot up
    // by UUID and drops settings whose snapshot it has not met yet.
    emit(out, {"snapshot", s.uuid, s.parent, s.name, s.description, s.time,
               s.online ? "1" : "0", s.state_file});
    emit_settings(out, s.settings, s.uuid);
  }
  make_dirs(m.folder());
  return write_file_atomic(m.settings_file, out);
}

bool load_machine(const std::string& settings_file, Machine& m) {
  std::string text;
  if (!read_file(settings_file, text)) return false;
  // Reset only once the file could be read, so a missing file leaves m as it was. The settings
  // path is not stored in the file and is taken from the argument.
  m = Machine();
  m.settings_file = settings_file;
  bool magic = false;
  for (const auto& raw : split_lines(text)) {
    Line l;
    if (!decode_call(raw, l) || l.empty()) continue;
    if (l[0] == "vbox-sim-machine") {
      magic = true;
    } else if (l[0] == "machine" && l.size() >= 3) {
      m.uuid = l[1]; m.name = l[2];
    } else if (l[0] == "state" && l.size() >= 6) {
      m.state = l[1]; m.state_time = l[2]; m.state_file = l[3];
      m.pid = atol(l[4].c_str()); m.start_wall = atof(l[5].c_str());
      // The seventh word is optional; without it unlock_wall stays 0.
      if (l.size() >= 7) m.unlock_wall = atof(l[6].c_str());
    } else if (l[0] == "hold" && l.size() >= 3) {
      m.hold_pid = atol(l[1].c_str());
      m.hold_then = l[2];
    } else if (l[0] == "current" && l.size() >= 2) {
      m.current_snapshot = l[1];
    } else if (l[0] == "snapshot" && l.size() >= 8) {
      Snapshot s;
      s.uuid = l[1]; s.parent = l[2]; s.name = l[3]; s.description = l[4]; s.time = l[5];
      s.online = l[6] == "1"; s.state_file = l[7];
      m.snapshots.push_back(s);
    } else if (l[0].size() > 1 && l[0][0] == '@') {
      Snapshot* s = m.find_snapshot(l[0].substr(1));
      if (s) parse_settings_line(Line(l.begin() + 1, l.end()), s->settings);
    } else {
      // Whatever is no known record is ignored here, since the result is not looked at.
      parse_settings_line(l, m.settings);
    }
  }
  return magic && !m.uuid.empty();
}

State::State(const std::string& home) : home_(home) {}

void State::load() {
  registry_ = Registry();
  machines_.clear();
  std::string text;
  if (!read_file(registry_path(home_), text)) return;
  for (const auto& raw : split_lines(text)) {
    Line l;
    if (!decode_call(raw, l) || l.empty()) continue;
    if (l[0] == "machine" && l.size() >= 2) {
      Machine m;
      // A machine whose file does not load is left out of both lists, which keeps them in step; a
      // later save() then writes only the machines that loaded.
      if (load_machine(l[1], m)) {
        registry_.machine_files.push_back(l[1]);
        machines_.push_back(m);
      }
    } else if (l[0] == "medium" && l.size() >= 4) {
      registry_.media.push_back(Medium{l[1], l[2], l[3]});
    }
  }
}

bool State::save() {
  std::string out;
  // The list is rebuilt from machines_, so that vector decides which machines are registered.
  registry_.machine_files.clear();
  for (const auto& m : machines_) {
    registry_.machine_files.push_back(m.settings_file);
    emit(out, {"machine", m.settings_file});
  }
  for (const auto& md : registry_.media) emit(out, {"medium", md.uuid, md.location, md.type});
  make_dirs(home_);
  return write_file_atomic(registry_path(home_), out);
}

bool State::save_machine_and_registry(const Machine& m) {
  bool ok = save_machine(m);
  // save() stands first so that the registry is written even when the machine file failed; the
  // result is true only if both succeeded.
  return save() && ok;
}

Machine* State::find_machine(const std::string& key) {
  std::string u = normalize_uuid(key);
  for (auto& m : machines_)
    if ((!u.empty() && m.uuid == u) || m.name == key) return &m;
  return nullptr;
}

// Maps attachment types and registry types alike to the registry's words, with "hdd" for anything
// else. Its own results map to themselves, so open_medium() can pass an already mapped type on to
// find_medium().
static std::string dvd_type_word(const std::string& t) {
  if (t == "dvddrive" || t == "dvd") return "dvd";
  if (t == "fdd" || t == "floppy") return "floppy";
  return "hdd";
}

Medium* State::find_medium(const std::string& key, const std::string& type) {
  std::string u = normalize_uuid(key);
  std::string path = absolute_path(key);
  for (auto& md : registry_.media) {
    // An empty type matches media of every type.
    if (!type.empty() && md.type != dvd_type_word(type)) continue;
    if ((!u.empty() && md.uuid == u) || md.location == path) return &md;
  }
  return nullptr;
}

Medium& State::open_medium(const std::string& path, const std::string& type) {
  std::string t = dvd_type_word(type);
  if (Medium* m = find_medium(path, t)) return *m;
  // Path and type together identify a medium, so one file opened as dvd and as floppy gets two
  // entries. The returned reference holds only until the media vector changes.
  registry_.media.push_back(Medium{derived_uuid(absolute_path(path) + "|" + t),
                                   absolute_path(path), t});
  return registry_.media.back();
}

void State::close_medium(const std::string& uuid) {
  for (size_t i = 0; i < registry_.media.size(); ++i)
    if (registry_.media[i].uuid == uuid) {
      registry_.media.erase(registry_.media.begin() + (long)i);
      return;
    }
}

std::vector<const Machine*> State::users_of(const std::string& uuid) const {
  std::vector<const Machine*> out;
  for (const auto& m : machines_) {
    bool used = false;
    for (const auto& a : m.settings.attachments) used = used || a.medium == uuid;
    for (const auto& s : m.snapshots)
      for (const auto& a : s.settings.attachments) used = used || a.medium == uuid;
    // Added after all attachments were checked, so a machine appears once however often it uses
    // the medium.
    if (used) out.push_back(&m);
  }
  return out;
}

void mark_vm_died(Machine& m, const FaultRules& rules) {
  // Must be worked out before the state is overwritten on the next line.
  bool had_saved_state = m.state == "restoring" && !m.state_file.empty();
  m.state = "aborted";
  if (had_saved_state && played_version_major(rules) >= 7) {
    // VirtualBox 7 keeps the saved state of a VM that died while restoring it.
    m.state = "aborted-saved";
  } else if (had_saved_state) {
    unlink(m.state_file.c_str());
    m.state_file.clear();
  }
  m.state_time = utc_time_text();
  m.pid = 0;
  // The lock outlives the process by the configured delay. Saving the machine is left to the
  // caller.
  m.unlock_wall = wall_seconds() + lock_release_seconds(rules);
}

bool State::refresh_runtime(Machine& m) {
  bool changed = false;
  // Comes first because hold_then may itself be a state that needs a process; the check below then
  // judges the new state, not the transitional one.
  if (m.hold_pid != 0 && !process_alive(m.hold_pid)) {
    // The run that showed the transitional state was killed: the operation ends all the same.
    m.state = m.hold_then;
    m.hold_pid = 0;
    m.hold_then.clear();
    // Lets a stopped VM process run on. The pid must be positive, since kill() takes 0 and
    // negative values as process groups.
    if (m.state == "running" && m.pid > 0) kill((pid_t)m.pid, SIGCONT);
    changed = true;
  }
  if (!state_has_process(m.state) || process_alive(m.pid)) {
    if (changed) save_machine(m);
    return changed;
  }
  FaultRules rules = load_fault_rules(home_);
  std::string sav = m.folder() + "/Snapshots/current.sav";
  // "saving" counts as finished only if the saved-state file exists; without it the machine is
  // treated as having died.
  if (m.state == "stopping" || (m.state == "saving" && file_exists(sav))) {
    // A stop whose caller did not see it to the end.
    m.state_file = m.state == "saving" ? sav : "";
    // Comes after state_file is set, because that choice tests the same m.state this line
    // replaces.
    m.state = m.state == "saving" ? "saved" : "poweroff";
    m.state_time = utc_time_text();
    m.pid = 0;
    m.unlock_wall = wall_seconds() + lock_release_seconds(rules);
  } else {
    char line[160];
    // Shows the pid in decimal and hex, so 4660 gives "Pid 4660 (1234)". It has to be formatted
    // before mark_vm_died() sets the pid to 0.
    snprintf(line, sizeof line, "Reaper: Pid %ld (%lx) exited abnormally", m.pid, (unsigned long)m.pid);
    svc_log(home_, "Watcher", line);
    mark_vm_died(m, rules);
  }
  save_machine(m);
  return true;
}

}  // namespace vboxsim
