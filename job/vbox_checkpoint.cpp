#include "job/vbox_checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "job/vbox_job.h"

#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"
#include "support/text_stream.h"
#include "support/xml_reader.h"

namespace {

const char* const CHECKPOINT_FILE = "vbox_checkpoint.xml";
const char* const CHECKPOINT_TEMP_FILE = "vbox_checkpoint.xml.tmp";
const char* const WEBAPI_FILE = "vbox_webapi.xml";
const char* const REMOTE_DESKTOP_FILE = "vbox_remote_desktop.xml";

// Writes a port announcement unless the file exists already: it names the ports of the first
// run in this slot directory.
void write_port_file_once(const char* path, const char* element, int port) {
  if (file_exists(path)) return;
  FILE* f = open_file(path, "w");
  if (!f) return;
  TEXT_STREAM ts;
  ts.init_file(f);
  ts.printf("<%s>\n  <host_port>%d</host_port>\n</%s>\n", element, port, element);
  fclose(f);
}

}  // namespace

void VBOX_CHECKPOINT::clear() {
  elapsed_time = 0;
  cpu_time = 0;
  webapi_port = 0;
  remote_desktop_port = 0;
}

int VBOX_CHECKPOINT::update(double elapsed, double cpu) {
  elapsed_time = elapsed;
  cpu_time = cpu;
  return write();
}

// The checkpoint file is the only record of the task's time across runs. It is replaced,
// never rewritten in place: the text goes to a temporary file beside it, is flushed and
// synced, and only then renamed over the old file, so a crash or a full disk leaves either
// the old or the new checkpoint, never an empty or cut one.
static int write_checkpoint_file(const VBOX_CHECKPOINT& cp) {
  FILE* f = open_file(CHECKPOINT_TEMP_FILE, "w");
  if (!f) return ERR_FOPEN;
  TEXT_STREAM ts;
  ts.init_file(f);
  int n = ts.printf(
      "<vbox_checkpoint>\n"
      "    <elapsed_time>%f</elapsed_time>\n"
      "    <cpu_time>%f</cpu_time>\n"
      "    <webapi_port>%d</webapi_port>\n"
      "    <remote_desktop_port>%d</remote_desktop_port>\n"
      "</vbox_checkpoint>\n",
      cp.elapsed_time, cp.cpu_time, cp.webapi_port, cp.remote_desktop_port);
  int retval = 0;
  if (n < 0) {
    retval = ERR_FWRITE;
  } else if (fflush(f) != 0) {
    retval = ERR_FFLUSH;
  } else if (fsync(fileno(f)) != 0) {
    retval = ERR_FSYNC;
  }
  if (fclose(f) != 0 && retval == 0) retval = ERR_FWRITE;
  if (retval == 0 && rename(CHECKPOINT_TEMP_FILE, CHECKPOINT_FILE) != 0) retval = ERR_RENAME;
  if (retval) {
    unlink(CHECKPOINT_TEMP_FILE);
    return retval;
  }
  // Make the rename itself durable.
  int dir = open(".", O_RDONLY);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return 0;
}

int VBOX_CHECKPOINT::write() {
  int retval = write_checkpoint_file(*this);
  write_port_file_once(WEBAPI_FILE, "webapi", webapi_port);
  write_port_file_once(REMOTE_DESKTOP_FILE, "remote_desktop", remote_desktop_port);
  return retval;
}

// A value the file cannot mean - a time that is not a number of seconds from 0 to 1e9, or a port
// outside 0 .. 65535 - is logged and replaced by the first run's value, 0: the client would
// be sent NaN as CPU time, a port beyond the range would be announced.
void VBOX_CHECKPOINT::drop_values_out_of_range() {
  struct TIME {
    const char* name;
    double& value;
  } times[] = {{"elapsed_time", elapsed_time}, {"cpu_time", cpu_time}};
  // Some 31 years: no task runs longer; 1e308 seconds would end every task as used up.
  const double most = 1e9;
  for (TIME& t : times) {
    if (std::isfinite(t.value) && t.value >= 0 && t.value <= most) continue;
    log_message("WARNING: vbox_checkpoint.xml: %s '%f' is out of range; using 0.", t.name,
                t.value);
    t.value = 0;
  }
  struct PORT {
    const char* name;
    int& value;
  } ports[] = {{"webapi_port", webapi_port}, {"remote_desktop_port", remote_desktop_port}};
  for (PORT& p : ports) {
    if (p.value >= 0 && p.value <= 65535) continue;
    log_message("WARNING: vbox_checkpoint.xml: %s '%d' is out of range; using 0.", p.name,
                p.value);
    p.value = 0;
  }
}

int VBOX_CHECKPOINT::parse() {
  FILE* f = open_file(CHECKPOINT_FILE, "r");
  if (!f) return ERR_FOPEN;
  int rc = read_checkpoint(f);
  fclose(f);
  if (rc) {
    log_message("WARNING: vbox_checkpoint.xml is damaged (%d); the times it lost start from 0.",
                rc);
  }
  drop_values_out_of_range();
  return rc;
}

int VBOX_CHECKPOINT::read_checkpoint(FILE* f) {
  static const char* const KNOWN[] = {"elapsed_time", "cpu_time", "webapi_port",
                                      "remote_desktop_port", nullptr};
  TEXT_STREAM ts;
  ts.init_file(f);
  XML_READER xp(&ts);
  if (!xp.expect_root("vbox_checkpoint")) return ERR_XML_PARSE;
  UNKNOWN_ELEMENTS unknown("VBOX_CHECKPOINT::parse()", KNOWN);
  while (!xp.next_item()) {
    if (xp.item_is_tag) {
      if (xp.tag_is("/vbox_checkpoint")) return 0;
      if (xp.read_double("elapsed_time", elapsed_time)) continue;
      if (xp.read_double("cpu_time", cpu_time)) continue;
      if (xp.read_int("webapi_port", webapi_port)) continue;
      if (xp.read_int("remote_desktop_port", remote_desktop_port)) continue;
    }
    unknown.note(xp);
  }
  return ERR_XML_PARSE;
}
