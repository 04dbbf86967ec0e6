// bindsetup: installs or removes the WiMAX protocol component (the network-transport
// component whose driver is wmxlnk) from its INF through the network configuration
// interface, removes the INF's OEM copies, and stops or starts the component's service.
#pragma once

#include <cstdint>

enum BindsetupExit : int {
  BINDSETUP_EXIT_OK = 0,
  BINDSETUP_EXIT_USAGE = 1,
  BINDSETUP_EXIT_NOT_FOUND = 2,
  BINDSETUP_EXIT_NO_ID_IN_INF = 3,
  BINDSETUP_EXIT_NETCFG_UNUSABLE = 4,
  BINDSETUP_EXIT_ERROR = 5,
  BINDSETUP_EXIT_SERVICE_TIMEOUT = 7,
  BINDSETUP_EXIT_NO_SCM_ACCESS = 8,
  BINDSETUP_EXIT_REBOOT_NEEDED = 9,
};

/**
 * BindsetupMain - runs the tool on its command line.
 * @argc: number of arguments, the program name first
 * @argv: the arguments as wide strings; they stay the caller's
 *
 * Prints progress to standard output. Runs in the calling thread; sleeps move the
 * virtual clock. Returns the exit code (a BindsetupExit value).
 */
int BindsetupMain(int argc, const char16_t* const* argv);
