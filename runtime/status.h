// The application's calls: status reports, checkpoints and critical sections, network and
// graphics, on the runtime's top floor with the start-up (runtime/runtime.h). The status
// record they read (cirro_status) is kept by the ticker (runtime/ticker.h).
#pragma once

#include "runtime/status_record.h"

// ---- status reports (return at once when standalone) ----

/// Explicit status message on status_out. 0 when sent or standalone; ERR_WRITE while the channel
/// still holds an unread message.
int cirro_report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                        int other_pid, double bytes_sent, double bytes_received);
/// cirro_report_status with other_pid 0 and no byte counts.
int cirro_report_progress(double cpu_time, double checkpoint_cpu_time, double fraction_done);
/// For the automatic status message only.
int cirro_set_fraction_done(double fraction);
double cirro_get_fraction_done();
void cirro_set_bytes_transferred(double sent, double received);
/// The current CPU time as last computed. Always 0.
int cirro_current_cpu_time(double& cpu_time);
/// Running (not suspended) ticks times 0.1.
double cirro_running_seconds();
int cirro_copy_status(RUNTIME_STATUS& out);

/// Reads the client's heartbeat and control channels now, in the caller's thread, and applies
/// what waits there as the timer thread would. Only without act_on_control (with it, the
/// runtime acts on the messages itself); does nothing once the timer thread has finished.
void cirro_read_client_messages();

// ---- checkpoints and critical sections (application thread) ----

// An application asks cirro_checkpoint_due as often as it likes; asking changes nothing. When
// it takes a checkpoint, it calls cirro_begin_checkpoint first and cirro_checkpoint_done
// after: in between the checkpoint is one critical section, so that a suspension or an exit
// the runtime acts on itself waits for it. A due that is not acted on leaves nothing behind.

/// 1 when a checkpoint is due (the client's period has passed since the last
/// cirro_checkpoint_done), else 0.
int cirro_checkpoint_due();
/// A checkpoint starts: enters its critical section (once, however often called before
/// cirro_checkpoint_done). Always 0.
int cirro_begin_checkpoint();
/// Records the checkpoint CPU time, restarts the countdown, and leaves the checkpoint's
/// critical section when cirro_begin_checkpoint entered one.
int cirro_checkpoint_done();
int cirro_set_min_checkpoint_interval(int seconds);
void cirro_enter_critical_section();
/// Back at depth 0 with act_on_control: ends the process on quit/abort/dead client, carries out
/// a suspension that arrived inside the section.
void cirro_leave_critical_section();

// ---- network and graphics ----

void cirro_want_network();
/// 0 when the network is available, else 1.
int cirro_network_check();
void cirro_network_finished();
/// Stored (at most 255 characters) and sent on graphics_out when that channel is free.
void cirro_set_web_graphics_url(const char* url);
void cirro_set_remote_desktop_addr(const char* addr);
/// Called once a second in the timer thread.
void cirro_set_timer_callback(void (*callback)());

/// Writes "graphics_status.xml" in the slot directory. Always 0.
int write_graphics_status(double cpu_time, double elapsed_time, double fraction_done);
/// Reads it back: 0, ERR_FOPEN (missing), ERR_XML_PARSE (not a graphics status or cut short).
int read_graphics_status(double& updated_time, double& cpu_time, double& elapsed_time,
                         double& fraction_done, RUNTIME_STATUS& status);
