// The status record the application reads: what the client asked and what its heartbeat
// said, kept by the timer thread. On the runtime's lowest floor, with its state.
#pragma once

#include "runtime/shared_word.h"

/// Filled by the timer thread, read by the application directly (cirro_status). Each field is a
/// relaxed shared word: reads may be one tick old.
struct RUNTIME_STATUS {
  shared_word<int> no_heartbeat;     // client gone and the runtime may not end the process
  shared_word<int> suspended;        // "<suspend/>" sets, "<resume/>" clears
  shared_word<int> quit_request;     // "<quit/>"
  shared_word<int> reread_app_info;  // "<reread_app_info/>"; the application clears it
  shared_word<int> abort_request;    // "<abort/>"
  shared_word<double> wss;           // heartbeat "<wss>"
  shared_word<double> max_wss;       // heartbeat "<max_wss>"
  shared_word<int> network_suspended;  // heartbeat suspend_network; reset by every heartbeat
};

/// The runtime's status record.
extern RUNTIME_STATUS cirro_status;
