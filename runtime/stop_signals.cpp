/*
 * A handler and ordinary code share one atomic word here: the handler only sets bits, and a later
 * take_stop_signals empties the word and does the logging, since stdio is not async-signal-safe.
 * Repeats of a signal between two takes merge into one.
 */
#include "runtime/stop_signals.h"

#include <signal.h>

#include <atomic>
#include <initializer_list>
#include <cstdio>

#include "runtime/runtime_state.h"
#include "support/errors.h"

namespace {

// One bit per signal number, set by the handler. A lock-free atomic is safe in a handler.
std::atomic<unsigned> g_noted{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "the handler needs a lock-free word");

extern "C" void note_stop_signal(int signal_number) {
  // SIGTERM is 15, so it sets 0x8000; a number must stay below the word's 32 bits.
  g_noted.fetch_or(1u << signal_number, std::memory_order_relaxed);
}

}  // namespace

int cirro_watch_stop_signals() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action = {};
    action.sa_handler = note_stop_signal;
    // Lets many interrupted system calls resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    // A failure leaves the handlers already installed in place.
    if (sigaction(sig, &action, nullptr)) return ERR_SIGNAL_OP;
  }
  return 0;
}

bool take_stop_signals() {
  if (g_noted.load(std::memory_order_relaxed) == 0) return false;
  // Reading and clearing in one step keeps a signal that lands in between; a separate store of 0
  // could erase it.
  unsigned noted = g_noted.exchange(0, std::memory_order_relaxed);
  char buf[256];
  if (noted & (1u << SIGHUP)) {
    fprintf(stderr, "%s Received SIGHUP; ignored, the task goes on.\n", log_prefix(buf, sizeof buf));
  }
  bool quit = false;
  for (int sig : {SIGTERM, SIGINT}) {
    if (!(noted & (1u << sig))) continue;
    fprintf(stderr, "%s Received %s; taken as the client's quit.\n", log_prefix(buf, sizeof buf),
            sig == SIGTERM ? "SIGTERM" : "SIGINT");
    quit = true;
  }
  return quit;
}
