#include "records/init_data.h"

#include <cstdlib>
#include <cstring>

#include "records/xml_fields.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/util.h"

INIT_DATA::INIT_DATA() : project_preferences(nullptr) { clear(); }

INIT_DATA::~INIT_DATA() {
  free(project_preferences);
  project_preferences = nullptr;
}

INIT_DATA::INIT_DATA(const INIT_DATA& other) : project_preferences(nullptr) {
  // operator= frees the old project_preferences, so a new object needs a null pointer before the
  // assignment; the initializer and clear() both see to that.
  clear();
  *this = other;
}

// sizeof(field) is the capacity of the member, so this works for char arrays; project_preferences
// is a pointer and is duplicated separately.
#define COPY_TEXT(field) copy_string_bounded(field, other.field, sizeof(field))

// Members are copied by hand, so one that is added to the struct stays unchanged here until a line
// is added for it.
INIT_DATA& INIT_DATA::operator=(const INIT_DATA& other) {
  if (this == &other) return *this;
  major_version = other.major_version;
  minor_version = other.minor_version;
  release = other.release;
  app_version = other.app_version;
  COPY_TEXT(app_name);
  COPY_TEXT(symstore);
  COPY_TEXT(acct_mgr_url);
  // Each object needs a copy of its own, as both destructors call free. The duplicate is made
  // before the old text is released.
  char* prefs = other.project_preferences ? strdup(other.project_preferences) : nullptr;
  free(project_preferences);
  project_preferences = prefs;
  userid = other.userid;
  teamid = other.teamid;
  hostid = other.hostid;
  COPY_TEXT(user_name);
  COPY_TEXT(team_name);
  COPY_TEXT(project_dir);
  COPY_TEXT(cirro_dir);
  COPY_TEXT(wu_name);
  COPY_TEXT(result_name);
  COPY_TEXT(authenticator);
  slot = other.slot;
  client_pid = other.client_pid;
  user_total_credit = other.user_total_credit;
  user_expavg_credit = other.user_expavg_credit;
  host_total_credit = other.host_total_credit;
  host_expavg_credit = other.host_expavg_credit;
  resource_share_fraction = other.resource_share_fraction;
  host_info = other.host_info;
  proxy_info = other.proxy_info;
  global_prefs = other.global_prefs;
  starting_elapsed_time = other.starting_elapsed_time;
  using_sandbox = other.using_sandbox;
  vm_extensions_disabled = other.vm_extensions_disabled;
  rsc_fpops_est = other.rsc_fpops_est;
  rsc_fpops_bound = other.rsc_fpops_bound;
  rsc_memory_bound = other.rsc_memory_bound;
  rsc_disk_bound = other.rsc_disk_bound;
  computation_deadline = other.computation_deadline;
  fraction_done_start = other.fraction_done_start;
  fraction_done_end = other.fraction_done_end;
  COPY_TEXT(gpu_type);
  gpu_device_num = other.gpu_device_num;
  gpu_opencl_dev_index = other.gpu_opencl_dev_index;
  gpu_usage = other.gpu_usage;
  ncpus = other.ncpus;
  vbox_window = other.vbox_window;
  app_files = other.app_files;
  checkpoint_period = other.checkpoint_period;
  shm_key = other.shm_key;
  wu_cpu_time = other.wu_cpu_time;
  return *this;
}

#undef COPY_TEXT

// Resets members without releasing project_preferences: the pointer is just dropped, so a caller
// that holds text must free it first, as parse_init_data_file does.
void INIT_DATA::clear() {
  major_version = minor_version = release = app_version = 0;
  app_name[0] = symstore[0] = acct_mgr_url[0] = '\0';
  project_preferences = nullptr;
  userid = teamid = hostid = 0;
  user_name[0] = team_name[0] = '\0';
  project_dir[0] = cirro_dir[0] = '\0';
  wu_name[0] = result_name[0] = authenticator[0] = '\0';
  slot = 0;
  client_pid = 0;
  user_total_credit = user_expavg_credit = 0;
  host_total_credit = host_expavg_credit = 0;
  resource_share_fraction = 0;
  host_info.clear();
  // A reread must not keep the coprocessors of an earlier file.
  host_info.coprocs.clear();
  proxy_info.clear();
  global_prefs.reset();
  starting_elapsed_time = 0;
  using_sandbox = false;
  vm_extensions_disabled = false;
  rsc_fpops_est = rsc_fpops_bound = rsc_memory_bound = rsc_disk_bound = 0;
  computation_deadline = 0;
  fraction_done_start = fraction_done_end = 0;
  gpu_type[0] = '\0';
  gpu_device_num = -1;
  gpu_opencl_dev_index = -1;
  gpu_usage = 0;
  ncpus = 0;
  vbox_window = false;
  checkpoint_period = 0;
  shm_key = 0;
  wu_cpu_time = 0;
}


// The scalar elements; true when the current tag was one of them.
static bool parse_scalar(XML_READER& xp, INIT_DATA& d) {
// The macros turn a member name into both the element name and the target: INT(slot) becomes
// xp.read_int("slot", d.slot). Renaming a member therefore changes which element is read, while
// write_init_data spells the names out separately.
#define INT(f) xp.read_int(#f, d.f)
#define DBL(f) xp.read_double(#f, d.f)
#define BOOL(f) read_flag(xp, #f, d.f)
#define TEXT(f) read_text(xp, #f, d.f, sizeof(d.f))
  return INT(major_version) || INT(minor_version) || INT(release) || INT(app_version) ||
         TEXT(app_name) || TEXT(symstore) || TEXT(acct_mgr_url) || INT(userid) ||
         INT(teamid) || INT(hostid) || TEXT(user_name) || TEXT(team_name) ||
         TEXT(project_dir) || TEXT(cirro_dir) || TEXT(wu_name) || TEXT(result_name) ||
         TEXT(authenticator) || INT(slot) || INT(client_pid) || DBL(user_total_credit) ||
         DBL(user_expavg_credit) || DBL(host_total_credit) || DBL(host_expavg_credit) ||
         DBL(resource_share_fraction) || DBL(starting_elapsed_time) || BOOL(using_sandbox) ||
         BOOL(vm_extensions_disabled) || DBL(rsc_fpops_est) || DBL(rsc_fpops_bound) ||
         DBL(rsc_memory_bound) || DBL(rsc_disk_bound) || DBL(computation_deadline) ||
         DBL(fraction_done_start) || DBL(fraction_done_end) || TEXT(gpu_type) ||
         INT(gpu_device_num) || INT(gpu_opencl_dev_index) || DBL(gpu_usage) || DBL(ncpus) ||
         BOOL(vbox_window) || DBL(checkpoint_period) || INT(shm_key) || DBL(wu_cpu_time);
#undef INT
#undef DBL
#undef BOOL
#undef TEXT
}

int parse_init_data_file(FILE* f, INIT_DATA& data, double now) {
  char when[64];
  copy_string_bounded(when, format_local_time(now), sizeof when);
  TEXT_STREAM stream;
  stream.init_file(f);
  XML_READER xp(&stream);
  if (!xp.expect_root("app_init_data")) {
    fprintf(stderr, "%s: no start tag in app init data\n", when);
    return ERR_XML_PARSE;
  }
  free(data.project_preferences);
  data.clear();
  data.fraction_done_start = 0;
  data.fraction_done_end = 1;

  while (!xp.next_item()) {
    if (!xp.item_is_tag) {
      fprintf(stderr, "%s: unexpected text in init_data.xml: %s\n", when, xp.tag);
      continue;
    }
    if (xp.tag_is("/app_init_data")) return 0;
    if (xp.tag_is("project_preferences")) {
      free(data.project_preferences);
      data.project_preferences = nullptr;
      int retval = read_element_whole(f, "project_preferences", data.project_preferences);
      if (retval) return retval;
      continue;
    }
    if (xp.tag_is("global_preferences")) {
      bool found_venue = false;
      int retval = data.global_prefs.parse(xp, "", found_venue, now);
      if (retval) return retval;
      continue;
    }
    if (xp.tag_is("host_info")) {
      data.host_info.parse(xp);
      continue;
    }
    if (xp.tag_is("proxy_info")) {
      data.proxy_info.parse(xp);
      continue;
    }
    // read_chars has already decoded the entities of user_name and team_name once;
    // decoding them again would turn a name holding "&amp;lt;" into "<".
    if (parse_scalar(xp, data)) continue;
    char tag[sizeof(xp.tag)];
    copy_string_bounded(tag, xp.tag, sizeof(tag));
    xp.skip_element(tag, false, "parse_init_data_file");
  }
  fprintf(stderr, "%s: parse_init_data_file: no end tag\n", when);
  return ERR_XML_PARSE;
}

// The stored project preferences begin with the line "<project_preferences>" and end with
// "</project_preferences>"; the reader starts the stored text with that line followed by the
// rest of the opening line. Writing the opening tag without its line feed therefore makes
// the element read back exactly as it was stored. Text that lacks either tag gets it.
static void write_project_preferences(FILE* f, const char* prefs) {
  static const char open_line[] = "<project_preferences>\n";
  static const char close_tag[] = "</project_preferences>";
  const size_t open_len = sizeof(open_line) - 1;
  const size_t close_len = sizeof(close_tag) - 1;
  const char* body = prefs;
  if (!strncmp(body, open_line, open_len)) {
    // Writing the line feed here too would add an empty line at each write and reread.
    body += open_len;
    fputs("<project_preferences>", f);
  } else {
    fputs(open_line, f);
  }
  fputs(body, f);
  size_t n = strlen(body);
  bool ends_in_newline = n > 0 && body[n - 1] == '\n';
  // One final line feed is left out of the comparison. For a body of x, line feed, closing tag,
  // line feed, n is 25 and content_end 24, so the 22-character tag is looked for at offset 2. The
  // length test keeps that offset from going below 0 for short text.
  size_t content_end = ends_in_newline ? n - 1 : n;
  bool has_close =
      content_end >= close_len && !strncmp(body + content_end - close_len, close_tag, close_len);
  // Ends an unfinished last line first, so the closing tag or the next element starts on a line of
  // its own.
  if (n > 0 && !ends_in_newline) fputc('\n', f);
  if (!has_close) fprintf(f, "%s\n", close_tag);
}

int write_init_data(FILE* f, const INIT_DATA& d) {
  fprintf(f, "<app_init_data>\n");
  fprintf(f,
          "<major_version>%d</major_version>\n"
          "<minor_version>%d</minor_version>\n"
          "<release>%d</release>\n"
          "<app_version>%d</app_version>\n"
          "<userid>%d</userid>\n"
          "<teamid>%d</teamid>\n"
          "<hostid>%d</hostid>\n",
          d.major_version, d.minor_version, d.release, d.app_version, d.userid, d.teamid,
          d.hostid);
  // Empty texts are omitted in this group; a missing element reads back as the empty value set by
  // clear().
  if (d.app_name[0]) fprintf(f, "<app_name>%s</app_name>\n", d.app_name);
  if (d.symstore[0]) fprintf(f, "<symstore>%s</symstore>\n", d.symstore);
  if (d.acct_mgr_url[0]) fprintf(f, "<acct_mgr_url>%s</acct_mgr_url>\n", d.acct_mgr_url);
  if (d.project_preferences && d.project_preferences[0]) {
    write_project_preferences(f, d.project_preferences);
  }
  char buf[2048];
  if (d.team_name[0]) {
    escape_xml(d.team_name, buf, sizeof(buf));
    fprintf(f, "<team_name>%s</team_name>\n", buf);
  }
  if (d.user_name[0]) {
    escape_xml(d.user_name, buf, sizeof(buf));
    fprintf(f, "<user_name>%s</user_name>\n", buf);
  }
  if (d.project_dir[0]) fprintf(f, "<project_dir>%s</project_dir>\n", d.project_dir);
  if (d.cirro_dir[0]) fprintf(f, "<cirro_dir>%s</cirro_dir>\n", d.cirro_dir);
  if (d.authenticator[0]) fprintf(f, "<authenticator>%s</authenticator>\n", d.authenticator);
  if (d.wu_name[0]) fprintf(f, "<wu_name>%s</wu_name>\n", d.wu_name);
  if (d.result_name[0]) fprintf(f, "<result_name>%s</result_name>\n", d.result_name);
  fprintf(f, "<shm_key>%d</shm_key>\n", d.shm_key);
  fprintf(f, "<slot>%d</slot>\n<client_pid>%d</client_pid>\n", d.slot, d.client_pid);
  fprintf(f,
          "<wu_cpu_time>%f</wu_cpu_time>\n"
          "<starting_elapsed_time>%f</starting_elapsed_time>\n",
          d.wu_cpu_time, d.starting_elapsed_time);
  fprintf(f,
          "<using_sandbox>%d</using_sandbox>\n"
          "<vm_extensions_disabled>%d</vm_extensions_disabled>\n",
          d.using_sandbox ? 1 : 0, d.vm_extensions_disabled ? 1 : 0);
  fprintf(f,
          "<user_total_credit>%f</user_total_credit>\n"
          "<user_expavg_credit>%f</user_expavg_credit>\n"
          "<host_total_credit>%f</host_total_credit>\n"
          "<host_expavg_credit>%f</host_expavg_credit>\n"
          "<resource_share_fraction>%f</resource_share_fraction>\n"
          "<checkpoint_period>%f</checkpoint_period>\n"
          "<fraction_done_start>%f</fraction_done_start>\n"
          "<fraction_done_end>%f</fraction_done_end>\n",
          d.user_total_credit, d.user_expavg_credit, d.host_total_credit, d.host_expavg_credit,
          d.resource_share_fraction, d.checkpoint_period, d.fraction_done_start,
          d.fraction_done_end);
  fprintf(f, "<gpu_type>%s</gpu_type>\n", d.gpu_type);
  fprintf(f,
          "<gpu_device_num>%d</gpu_device_num>\n"
          "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n",
          d.gpu_device_num, d.gpu_opencl_dev_index);
  fprintf(f,
          "<gpu_usage>%f</gpu_usage>\n"
          "<ncpus>%f</ncpus>\n"
          "<rsc_fpops_est>%f</rsc_fpops_est>\n"
          "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
          "<rsc_memory_bound>%f</rsc_memory_bound>\n"
          "<rsc_disk_bound>%f</rsc_disk_bound>\n"
          "<computation_deadline>%f</computation_deadline>\n",
          d.gpu_usage, d.ncpus, d.rsc_fpops_est, d.rsc_fpops_bound, d.rsc_memory_bound,
          d.rsc_disk_bound, d.computation_deadline);
  fprintf(f, "<vbox_window>%d</vbox_window>\n", d.vbox_window ? 1 : 0);
  // The stream wraps the same FILE that fprintf uses. The nested records land in the right place
  // as long as it passes text on to f without holding it back.
  TEXT_STREAM out;
  out.init_file(f);
  d.host_info.write(out, true, true);
  d.proxy_info.write(out);
  d.global_prefs.write(out);
  for (const std::string& name : d.app_files) fprintf(f, "<app_file>%s</app_file>\n", name.c_str());
  fprintf(f, "</app_init_data>\n");
  return 0;
}

int follow_soft_link(const char* name, std::string& out) {
  char buf[1024];
  // The path is limited to 1023 characters by buf. On an error out keeps its old value.
  int retval = follow_soft_link(name, buf, sizeof(buf));
  if (retval) return retval;
  out = buf;
  return 0;
}

int follow_soft_link(const char* name, char* out, int len) {
  if (name == nullptr) return ERR_NULL_POINTER;
  if (out == nullptr || len <= 0) return 0;
  // The default answer is the name itself, put in place first so that the early returns below
  // leave a usable path in out.
  copy_string_bounded(out, name, static_cast<size_t>(len));
  // A real symbolic link needs no lookup, as opening the name already follows it.
  if (is_symlink(name)) return 0;
  FILE* f = open_file(name, "r");
  if (f == nullptr) return 0;
  char line[512];
  bool have_line = fgets(line, sizeof(line), f) != nullptr;
  fclose(f);
  // The first line, up to 511 characters of it, decides; a file without the tag there is an
  // ordinary file and keeps its own name.
  if (!have_line || !strstr(line, "<soft_link>")) return 0;
  if (!parse_line_str(line, "<soft_link>", out, len)) {
    // Restores the name, whatever the failed call has left in out.
    copy_string_bounded(out, name, static_cast<size_t>(len));
  }
  return 0;
}

std::string soft_link_project_file(const char* project_subdir, const char* path) {
  if (project_subdir == nullptr || path == nullptr) return "";
  FILE* f = open_file(path, "r");
  if (f == nullptr) return "";
  char line[1024];
  bool have_line = fgets(line, sizeof(line), f) != nullptr;
  fclose(f);
  std::string target;
  if (!have_line || !parse_line_str(line, "<soft_link>", target)) return "";
  // With project_subdir projects/abc the prefix is ../../projects/abc/, so a target of
  // ../../projects/abc/in.dat gives in.dat. The final slash keeps projects/abcd from matching.
  std::string prefix = std::string("../../") + project_subdir + "/";
  if (target.compare(0, prefix.size(), prefix) != 0) return "";
  return target.substr(prefix.size());
}

void project_dir_path(const char* project_url, char* out, int len) {
  if (out == nullptr || len <= 0) return;
  if (project_url == nullptr) project_url = "";
  // Room for the URL and its terminating zero: url_to_file_name must not make the text longer.
  std::vector<char> escaped(strlen(project_url) + 1);
  url_to_file_name(project_url, escaped.data());
  // snprintf cuts the result to len - 1 characters and terminates it, which needs the len check
  // above.
  snprintf(out, static_cast<size_t>(len), "%s/%s", "projects", escaped.data());
}
