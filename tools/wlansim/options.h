// wlansim's command line: one mode, the options that mode takes, each at most once.
#pragma once

#include <cstdio>
#include <string>

#include "sim/device/family.h"

namespace wlansim {

enum class Mode { Driver, LowerOnly, HardwareOnly, Connect, Send, Receive, Ampdu, Ibss, Adhoc, Scan, Roam, Rates, Choose, Secure, Qos, Dls, Wimax, Calibrate, WriteImages };

// The options a mode takes beyond --family.
enum Takes : unsigned {
  kTakesDriver = 1u << 0,
  kTakesImageDir = 1u << 1,
  kTakesCapture = 1u << 2,
  kTakesBurst = 1u << 3,
  kTakesInterrupt = 1u << 4,
  kTakesAmsdu = 1u << 5,
  kTakesCipher = 1u << 6,
  kTakesTxPower = 1u << 7,
};

struct ModeRow {
  Mode mode;
  const char* option;  // "" for the default
  unsigned takes;
  const char* line;  // what the mode does, one line
};

extern const ModeRow kModes[];
extern const size_t kModeCount;

struct Options {
  Mode mode = Mode::Driver;
  sim::device::Family family = sim::device::Family::CalvexA;
  std::string driverPath;
  std::string imageDir;
  std::string capture;
  std::string writeDir;  // --write-images DIR
  std::string network;   // --secure NETWORK
  int burst = 0;
  bool interrupt = false;
  bool amsdu = false;
  bool txpower = false;  // --lower-only: the transmit-power loop's steps
  std::string cipher;  // --cipher: the connect scenario runs protected (wep, tkip, ccmp, ckip)
  bool trace = false;  // print the driver's trace at the end (a failed run prints it anyway)
};

enum class Parse { Run, Help, List, Error };

// Parses argv into *o (o->driverPath is kept when --driver is absent); on Parse::Error
// *error says what was wrong.
Parse ParseOptions(int argc, char** argv, Options* o, std::string* error);

void Synopsis(FILE* out);
// The --family value that names f ("calvex-a").
const char* FamilyOption(sim::device::Family f);

}  // namespace wlansim
