/*
 * Turns the command line into an Options record, driven by two tables: one of modes, one of
 * modifiers. Arguments are read once from left to right, filling the record and a bit set of the
 * modifiers seen; only after the last argument is the mode settled and each modifier checked
 * against what that mode takes. The first error stops the parse with its text in the caller's
 * string.
 */
#include "tools/wlansim/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/wlansim/protected_link.h"
#include "tools/wlansim/secure.h"

namespace wlansim {

using sim::device::Family;

// Each row pairs a mode's option with the mask of restricted modifiers it accepts and the line
// --list prints. The default run must stay the first row, since RowOf falls back to it, and its
// empty option keeps it from being named on the command line.
const ModeRow kModes[] = {
    {Mode::Driver, "", kTakesDriver | kTakesImageDir | kTakesCapture,
     "loads wlanmp6 through the NDIS host and connects to a simulated AP as the OS does"},
    {Mode::LowerOnly, "--lower-only", kTakesImageDir | kTakesTxPower,
     "starts the lower MAC alone and prints its set-up, channels and first power table (--txpower: the power loop)"},
    {Mode::HardwareOnly, "--hardware-only", kTakesImageDir | kTakesInterrupt,
     "brings up the hardware layer alone (polled, or --interrupt)"},
    {Mode::Connect, "--connect", kTakesBurst | kTakesCapture | kTakesCipher,
     "runs the lower MAC's connect scenario (--burst N sends N MSDUs once associated, --cipher protects it)"},
    {Mode::Send, "--send", kTakesBurst | kTakesCapture | kTakesAmsdu,
     "runs the send scenario on the access-category road (--amsdu aggregates)"},
    {Mode::Receive, "--receive", kTakesCapture, "indicates an AP's frames through the receive service"},
    {Mode::Ampdu, "--ampdu", kTakesCapture, "block ack both ways: negotiated on the air as recipient, A-MPDUs reordered, a session sent and ended"},
    {Mode::Ibss, "--ibss", kTakesCapture, "starts an IBSS with two simulated peers"},
    {Mode::Adhoc, "--adhoc", kTakesDriver | kTakesCapture, "plays the OS's ad hoc road through the host"},
    {Mode::Scan, "--scan", kTakesCapture, "scans channels 1-11 among simulated APs"},
    {Mode::Roam, "--roam", kTakesDriver | kTakesCapture, "connects to one of two APs and roams as it fades and vanishes"},
    {Mode::Rates, "--rates", kTakesDriver | kTakesCapture, "sends to an AP that moves 5 m -> 60 m -> 5 m; the rates each second"},
    {Mode::Choose, "--choose", kTakesDriver | kTakesImageDir | kTakesCapture, "connects among open, WEP and WPA2-PSK APs of one SSID as the OS does"},
    {Mode::Secure, "--secure", kTakesDriver | kTakesImageDir | kTakesCapture,
     "joins a WPA2-PSK, WPA-PSK or WEP network through the OS's road (wpa2-psk|wpa-psk|wep|wep-shared)"},
    {Mode::Qos, "--qos", kTakesDriver | kTakesCapture,
     "connects to a WMM AP with admission control on voice: the QoS element, parameters, TIDs, power votes"},
    {Mode::Dls, "--dls", kTakesDriver | kTakesCapture,
     "links to the BSS's second station through the AP, sends a burst direct; DLS frames, indications, view 2"},
    {Mode::Wimax, "--wimax", kTakesDriver,
     "loads wmxlnk beside wlanmp6 and a WiMAX adapter; a program binds, enumerates, sends OIDs, waits and reads the stream"},
    {Mode::Calibrate, "--calibrate", 0, "calibrates a Calvex, Ostrel (calvex-c) or Brisel radio at start-up and prints each slot's commands, time, results and residual"},
    {Mode::WriteImages, "--write-images", 0, "writes the family's microcode image files into DIR, as --image-dir reads them"},
};
// Derived from the table, so the --list loop in main follows when a row is added.
const size_t kModeCount = sizeof(kModes) / sizeof(kModes[0]);

namespace {

// Finds a mode's row; a mode without one yields the default run's row, so the result is never
// null.
const ModeRow* RowOf(Mode m) {
  for (const ModeRow& r : kModes)
    if (r.mode == m) return &r;
  return &kModes[0];
}

// Read in both directions: ParseFamily goes from name to family, FamilyOption from family to name.
const struct {
  const char* name;
  Family family;
} kFamilies[] = {{"brisel", Family::Brisel},
                 {"tolvar", Family::Tolvar},
                 {"calvex-a", Family::CalvexA},
                 {"calvex-b", Family::CalvexB},
                 {"calvex-c", Family::CalvexC}};

// Matches the exact lower-case spelling; on failure *f keeps its earlier value.
bool ParseFamily(const std::string& s, Family* f) {
  for (auto& n : kFamilies)
    if (s == n.name) {
      *f = n.family;
      return true;
    }
  return false;
}

// A burst count: decimal digits only, 1 to 1,000,000.
bool ParseBurst(const std::string& s, int* n) {
  // Seven characters are enough for 1000000 and cap the number at 9999999, so strtol cannot
  // overflow even a 32-bit long. Leading zeros count towards the length: "0000005" is 5,
  // "00000005" is refused.
  if (s.empty() || s.size() > 7) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  const long v = std::strtol(s.c_str(), nullptr, 10);
  // Catches what the digit and length tests let through, such as "0" and "1000001".
  if (v < 1 || v > 1000000) return false;
  *n = static_cast<int>(v);
  return true;
}

// One option that adjusts a mode. Its position in kModifiers is also its bit in the set of given
// modifiers, so the table may not outgrow the bits of an unsigned.
struct Modifier {
  const char* option;
  unsigned takes;  // the Takes bit a mode must have; 0: every mode takes it
  bool value;      // takes a value
};
// Reordering rows is harmless to the bits, which are computed from the position at run time, but
// it changes which misplaced modifier is reported first. A new row also needs its branch in
// ParseOptions, or it is accepted without effect.
const Modifier kModifiers[] = {
    {"--family", 0, true},          {"--driver", kTakesDriver, true},     {"--image-dir", kTakesImageDir, true},
    {"--capture", kTakesCapture, true}, {"--burst", kTakesBurst, true},   {"--interrupt", kTakesInterrupt, false},
    {"--amsdu", kTakesAmsdu, false},   {"--trace", 0, false},           {"--cipher", kTakesCipher, true},
    {"--txpower", kTakesTxPower, false},
};

// The bit of `given` that stands for the modifier `option`.
unsigned BitOf(const char* option) {
  // The row's index is the shift: --capture is at index 3, so its bit is 1 << 3 = 8. An unknown
  // name gives 0, which sets nothing.
  for (const Modifier& x : kModifiers)
    if (std::strcmp(x.option, option) == 0) return 1u << (&x - kModifiers);
  return 0;
}

}  // namespace

// Fills *o as it goes, so after an Error or Help result the record may be partly written. Fields
// whose options are absent keep the caller's values, which is how main's preset driver path
// survives.
Parse ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  const ModeRow* mode = nullptr;  // the mode named
  unsigned given = 0;             // the modifiers given, by their index in kModifiers
  bool burstGiven = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // Help and list end the parse at once: later arguments are not examined, though an error in an
    // earlier one has already been returned.
    if (a == "--help" || a == "-h") return Parse::Help;
    if (a == "--list") return Parse::List;
    const ModeRow* named = nullptr;
    // The test for a non-empty option keeps an empty argument from matching the default run's row;
    // it falls through and is refused as unknown.
    for (const ModeRow& r : kModes)
      if (r.option[0] && a == r.option) named = &r;
    if (named) {
      // Both refusals need an earlier mode; a different one and the same one repeated get
      // different messages.
      if (mode && mode != named) {
        *error = "'" + std::string(mode->option) + "' and '" + a + "' are two modes: give one";
        return Parse::Error;
      }
      if (mode) {
        *error = "'" + a + "' given twice";
        return Parse::Error;
      }
      mode = named;
      if (named->mode == Mode::WriteImages) {
        // The next argument counts as a value unless it is missing, empty or starts with two
        // dashes, so a forgotten value does not swallow the following option. A single leading
        // dash is allowed.
        if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0 || argv[i + 1][0] == '\0') {
          *error = "'" + a + "' needs a value";
          return Parse::Error;
        }
        o->writeDir = argv[++i];
      }
      if (named->mode == Mode::Secure) {
        if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0 || argv[i + 1][0] == '\0') {
          *error = "'" + a + "' needs a value";
          return Parse::Error;
        }
        o->network = argv[++i];
        // Checked here so that an unknown network is refused before anything is run.
        if (!IsSecureNetwork(o->network)) {
          *error = "unknown network '" + o->network + "' (wpa2-psk, wpa-psk, wep or wep-shared)";
          return Parse::Error;
        }
      }
      // The positional capture file of --ibss and --adhoc, kept from their first form.
      if ((named->mode == Mode::Ibss || named->mode == Mode::Adhoc) && i + 1 < argc && argv[i + 1][0] != '-') {
        o->capture = argv[++i];
        // Marks the positional file as a given --capture, so a --capture later on the line is
        // refused as given twice.
        given |= BitOf("--capture");
      }
      continue;
    }
    const Modifier* m = nullptr;
    for (const Modifier& x : kModifiers)
      if (a == x.option) m = &x;
    if (!m) {
      *error = "unknown option '" + a + "'";
      return Parse::Error;
    }
    // The pointer difference is the row's index, the same numbering BitOf and the final check use.
    const unsigned bit = 1u << (m - kModifiers);
    if (given & bit) {
      *error = "'" + a + "' given twice";
      return Parse::Error;
    }
    given |= bit;
    std::string value;
    if (m->value) {
      if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0 || argv[i + 1][0] == '\0') {
        *error = "'" + a + "' needs a value";
        return Parse::Error;
      }
      value = argv[++i];
    }
    if (a == "--family") {
      if (!ParseFamily(value, &o->family)) {
        *error = "unknown family '" + value + "' (brisel, tolvar, calvex-a, calvex-b or calvex-c)";
        return Parse::Error;
      }
    } else if (a == "--driver") {
      o->driverPath = value;
    } else if (a == "--image-dir") {
      o->imageDir = value;
    } else if (a == "--capture") {
      o->capture = value;
    } else if (a == "--burst") {
      if (!ParseBurst(value, &o->burst)) {
        *error = "'--burst " + value + "': the count is a whole number from 1 to 1000000";
        return Parse::Error;
      }
      // Remembered apart from the bit set because a burst without a mode changes which mode is
      // chosen.
      burstGiven = true;
    } else if (a == "--interrupt") {
      o->interrupt = true;
    } else if (a == "--amsdu") {
      o->amsdu = true;
    } else if (a == "--txpower") {
      o->txpower = true;
    } else if (a == "--trace") {
      o->trace = true;
    } else if (a == "--cipher") {
      if (!IsLinkCipher(value)) {
        *error = "unknown cipher '" + value + "' (wep, tkip, ccmp or ckip)";
        return Parse::Error;
      }
      o->cipher = value;
    }
  }
  // --burst alone is the connect scenario with a burst.
  if (!mode) mode = burstGiven ? RowOf(Mode::Connect) : RowOf(Mode::Driver);
  o->mode = mode->mode;
  // Runs after the loop because a modifier may precede its mode, as in "--burst 5 --connect". With
  // "--scan --burst 5" the scan row lacks kTakesBurst and the line is refused; "--cipher ccmp"
  // alone is refused too, since it selects the default run.
  for (const Modifier& x : kModifiers)
    if (x.takes && (given & (1u << (&x - kModifiers))) && !(mode->takes & x.takes)) {
      *error = "'" + std::string(x.option) + "' is not an option of " +
               (mode->option[0] ? "'" + std::string(mode->option) + "'" : std::string("the default run"));
      return Parse::Error;
    }
  return Parse::Run;
}

// Gives back the spelling ParseFamily accepts, or "?" for a family not in the table.
const char* FamilyOption(Family f) {
  for (auto& n : kFamilies)
    if (n.family == f) return n.name;
  return "?";
}

// The text is a literal, not built from the tables, so a change to an option's spelling there must
// be repeated here.
void Synopsis(FILE* out) {
  std::fprintf(out,
               "usage: wlansim [--family brisel|tolvar|calvex-a|calvex-b|calvex-c] [--image-dir DIR]\n"
               "               [--driver PATH | --lower-only [--txpower] | --hardware-only [--interrupt] | --connect [--cipher wep|tkip|ccmp|ckip]\n"
               "                | --receive | --ampdu | --ibss [PCAP] | --adhoc [PCAP] | --scan | --send [--amsdu] | --roam | --rates\n"
               "                | --choose | --secure wpa2-psk|wpa-psk|wep|wep-shared | --qos | --wimax] [--burst N] [--capture FILE] [--trace] | --write-images DIR | --list | --help\n");
}

}  // namespace wlansim
