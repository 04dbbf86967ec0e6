// wimaxstack: the simulated WiMAX stack as a program of its own, for a relay run by
// hand. Listens on the socket path given (the path a client's CHANRELAY_STACK_SOCKET
// names) with the default answers until it reads a line or the end of its input.
#include <cstdio>
#include <iostream>
#include <string>

#include "sim/chanrelay/wimax_stack.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wimaxstack SOCKET_PATH\n");
    return 2;
  }
  sim::chanrelay::WimaxStack stack(argv[1]);
  if (!stack.Start()) {
    std::fprintf(stderr, "wimaxstack: cannot listen on %s\n", argv[1]);
    return 1;
  }
  std::printf("wimaxstack: listening on %s\n", argv[1]);
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  const auto requests = stack.MocRequests();
  stack.Stop();
  std::printf("wimaxstack: %zu MoC requests\n", requests.size());
  return 0;
}
