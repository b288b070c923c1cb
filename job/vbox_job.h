// The job description: what VM to build and how to run it, read once at start-up from
// "vbox_job.xml" in the slot directory. The main line parses it, applies the command line's
// overrides to it and hands it to the VM controller, which only reads it.
#pragma once

#include <string>
#include <vector>

class XML_READER;

/// The most port-forward rules a job may ask for, counting each port of an `nports` range:
/// each rule is one VBoxManage run at creation. A job asking for more is refused at start-up.
constexpr int MAX_PORT_FORWARD_RULES = 100;

/// The log lines for items of an XML file that its reader does not know. An unknown element
/// gives one line, "<where>: unknown element <name> skipped", with "(did you mean <known>?)"
/// when a name of `known` (null-terminated) is close; its content and end tag give none.
/// Other stray text and end tags give "<where>: unexpected text ...". The reader goes on
/// after each as before: an element is skipped, nothing else changes.
class UNKNOWN_ELEMENTS {
 public:
  UNKNOWN_ELEMENTS(const char* where, const char* const* known) : where_(where), known_(known) {}
  /// Logs the current item of `xp`, which no reader took. At most MAX_LOGGED lines of one
  /// parse, then one line that says the rest is not logged.
  void note(XML_READER& xp);
  static constexpr int MAX_LOGGED = 100;

 private:
  /// False once MAX_LOGGED lines were written (the line that says so is the last).
  bool may_log();
  int logged_ = 0;
  const char* where_;
  const char* const* known_;
  std::vector<std::string> open_;  // unknown elements announced and not yet closed
};

/// One port-forward rule. `nports` is only meaningful in the file (the number of consecutive
/// ports an element stands for); it is 0 in every stored rule.
struct VBOX_PORT_FORWARD {
  int host_port;
  int guest_port;
  bool is_remote;  // listen on every host address, not only the loopback
  int nports;

  VBOX_PORT_FORWARD() { clear(); }
  void clear();
  /// Reads the rest of one "port_forward" element: 0 when both ports were given, ERR_XML_PARSE
  /// otherwise (the caller stores the rule all the same).
  int parse(XML_READER& xp);
};

/// One file in "shared" to upload while the job runs; the flags are state of this run only.
struct VBOX_UPLOAD_ENTRY {
  std::string file_name;
  bool requested = false;  // the upload has been asked of the client
  bool finished = false;   // nothing more to do for this file (uploaded, or the request failed)
};

class VBOX_JOB {
 public:
  std::string os_name;
  std::string vm_disk_controller_type;
  std::string vm_disk_controller_model;
  double memory_size_mb;
  bool enable_dede_dataformat;
  bool enable_isocontextualization;
  bool enable_cache_disk;
  bool enable_network;
  bool network_bridged_mode;
  bool enable_shared_directory;
  bool enable_scratch_directory;
  bool enable_floppyio;
  bool enable_remotedesktop;
  bool enable_vorm;  // read and kept; nothing consults it
  bool enable_graphics_support;
  bool enable_vm_savestate_usage;
  bool disable_automatic_checkpoints;
  double job_duration;  // seconds; 0 means the guest decides when it is done
  std::string fraction_done_filename;
  int pf_guest_port;
  int pf_host_port;  // read and kept; the controller's own pf_host_port (from the checkpoint,
                     // or a free port chosen at creation) is the port that is forwarded
  std::vector<VBOX_PORT_FORWARD> port_forwards;  // at most MAX_PORT_FORWARD_RULES
  long long port_forward_rules_asked;  // rules the file asked for, also those not stored
  double minimum_checkpoint_interval;
  std::vector<std::string> copy_to_shared;
  std::vector<std::string> trickle_trigger_files;
  std::vector<VBOX_UPLOAD_ENTRY> intermediate_upload_files;
  std::string completion_trigger_file;
  std::string temporary_exit_trigger_file;

  VBOX_JOB();
  /// Every field to its default: controller "ide"/"PIIX4", minimum checkpoint interval 600,
  /// everything else empty, 0 or false.
  void clear();
  /// Reads "vbox_job.xml" (or the file a "<soft_link>" file of that name points to) into the
  /// fields, without clearing them first. 0; ERR_FOPEN when the file cannot be opened;
  /// ERR_XML_PARSE when the root is not "vbox_job", the input ends before its end tag, or the
  /// port-forward rules number more than MAX_PORT_FORWARD_RULES (logged).
  int parse();
  /// The same for a given logical file name (tests, tools).
  int parse(const char* logical_name);
  /// A job_duration below 0 or not a number is logged and taken as none (0).
  void drop_duration_out_of_range();
};
