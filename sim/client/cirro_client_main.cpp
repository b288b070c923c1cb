// The client stand-in: runs one program as the CIRRO client runs a task in a slot directory.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sim/client/client_options.h"
#include "sim/client/client_session.h"

int main(int argc, char** argv) {
  CLIENT_OPTIONS options;
  std::string error;
  if (parse_client_options(argc - 1, argv + 1, options, error) != 0) {
    std::fprintf(stderr, "cirro-client: %s\n%s", error.c_str(), client_usage());
    return 2;
  }
  if (options.help) {
    std::fputs(client_usage(), stdout);
    return 0;
  }
  options.progress_bar = isatty(1) != 0;
  struct sigaction action = {};
  action.sa_handler = client_request_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  CLIENT_SESSION session(options, stdout);
  return session.run();
}
