/*
 * Prints one merged timeline of a run: connection commands from the microcode's log, management
 * frames from the medium's capture and connection indications from the adapter's status log. The
 * constructor puts a cursor at the end of each log, and Flush reads from the cursors to the new
 * ends, sorts the lines by time and prints them. Step flushes first, so an OID line follows the
 * events already waiting. Commands and indications get the time of the Flush that finds them, so a
 * caller must flush often to have them dated closely.
 */
#include "tools/wlansim/os_trace.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/sched/sched.h"
#include "sim/ucode/hcmd_decode.h"
#include "tools/wlansim/names.h"

namespace wlansim {

using namespace platform::ndis::host;
namespace dot11 = platform::ndis::host::dot11;

std::string MacText(const uint8_t* a) {
  char t[18];
  std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return t;
}

double Ms(uint64_t us) { return static_cast<double>(us) / 1000.0; }

namespace {

// The integer division drops fractions of a microsecond before the scaling to milliseconds.
double MsOfTicks(int64_t ticks) { return static_cast<double>(ticks / sched::kTicksPerUs) / 1000.0; }

// Null means the command is not printed; Flush still moves its cursor past it.
const char* CommandName(uint8_t id) {
  namespace cmd = sim::ucode::cmd;
  switch (id) {
    case cmd::kRxOn: return "RXON";
    case cmd::kRxOnAssoc: return "RXON_ASSOC";
    case cmd::kRxOnTiming: return "RXON_TIMING";
    case cmd::kAddSta: return "ADD_STA";
    case cmd::kRemoveSta: return "REMOVE_STA";
    case cmd::kApsd: return "APSD";
    case cmd::kPanRxOn: return "PAN_RXON";
    case cmd::kPanRxOnAssoc: return "PAN_RXON_ASSOC";
    default: return nullptr;
  }
}

const char* FrameName(uint16_t fc) {
  // The mask keeps the type and subtype bits and drops the protocol version and the flags byte: a
  // protected authentication, 0x40B0, still matches 0xB0.
  switch (fc & 0xFC) {
    case 0x00: return "association request";
    case 0x10: return "association response";
    case 0x20: return "reassociation request";
    case 0x30: return "reassociation response";
    case 0x40: return "probe request";
    case 0x50: return "probe response";
    case 0xA0: return "disassociation";
    case 0xB0: return "authentication";
    case 0xC0: return "deauthentication";
    case 0xD0: return "action";
    default: return nullptr;
  }
}

}  // namespace

Trace::Trace(HostAdapter& adapter, sim::ucode::Microcode& microcode, sim::air::Medium& medium)
    : adapter_(adapter), microcode_(microcode), medium_(medium) {
  commands_ = microcode_.commands().Conn().Log().size();
  frames_ = medium_.Capture().size();
  statuses_ = adapter_.status_log().size();
}

void Trace::Step(const dot11::OsStep& s) {
  Flush();
  std::printf("%9.3f ms oid        %-26s %s", Ms(s.timeUs), s.what.c_str(), wlansim::StatusText(s.result.status).c_str());
  if (s.what == "bss list") std::printf(", %u bytes", static_cast<unsigned>(s.result.bytes_written));
  std::printf("\n");
}

// Commands and indications carry the time of the look, frames their own.
void Trace::Flush() {
  const double now = Ms(dot11::NowUs());
  std::vector<std::pair<double, std::string>> lines;
  char t[200];
  const auto& log = microcode_.commands().Conn().Log();
  for (; commands_ < log.size(); commands_++) {
    const char* name = CommandName(log[commands_]);
    if (!name) continue;
    std::string line = std::string("command    ") + name;
    // The log holds only command ids, so the channel, BSSID and filter come from slot 0 as it
    // stands at this flush.
    const auto& rxon = microcode_.commands().Conn().RxOnSlot(0);
    if (log[commands_] == sim::ucode::cmd::kRxOn && rxon) {
      std::snprintf(t, sizeof t, " channel %u, bssid %s, %s", rxon->channel, MacText(rxon->bssid.data()).c_str(),
                    (rxon->filter & 0x20) ? "associated" : "not associated");
      line += t;
    }
    lines.push_back({now, line});
  }
  const auto capture = medium_.Capture();
  for (; frames_ < capture.size(); frames_++) {
    const sim::air::CapturedFrame& f = capture[frames_];
    // 24 bytes is the management header. Shorter frames, such as an ACK, lack the address at
    // offset 10 that is printed below.
    if (f.bytes.size() < 24) continue;
    const uint16_t fc = static_cast<uint16_t>(f.bytes[0] | f.bytes[1] << 8);
    if ((fc & 0x0C) == 0x08) {
      data_++;
      continue;
    }
    const char* name = (fc & 0x0C) == 0 ? FrameName(fc) : nullptr;
    if (!name || (fc & 0xFC) == 0x40 || (fc & 0xFC) == 0x50) continue;
    std::snprintf(t, sizeof t, "frame      %-22s %s -> %s, channel %u", name, MacText(&f.bytes[10]).c_str(),
                  MacText(&f.bytes[4]).c_str(), f.channel);
    std::string line = t;
    // t still holds the text just copied to line. Without this, a frame with no details, such as
    // an action frame, would print its text twice.
    t[0] = 0;
    if ((fc & 0xFC) == 0xB0 && (fc & 0x4000))
      std::snprintf(t, sizeof t, ", protected (shared key's frame 3)");
    else if ((fc & 0xFC) == 0xB0 && f.bytes.size() >= 30)
      std::snprintf(t, sizeof t, ", sequence %u status %u", f.bytes[26] | f.bytes[27] << 8, f.bytes[28] | f.bytes[29] << 8);
    // The body starts at 24 with the capability field, then status and AID. The AID's two top bits
    // are set on the air, so 0xC001 prints as 1.
    if (((fc & 0xFC) == 0x10 || (fc & 0xFC) == 0x30) && f.bytes.size() >= 30)
      std::snprintf(t, sizeof t, ", status %u aid %u", f.bytes[26] | f.bytes[27] << 8,
                    (f.bytes[28] | f.bytes[29] << 8) & 0x3FFF);
    if (((fc & 0xFC) == 0xA0 || (fc & 0xFC) == 0xC0) && f.bytes.size() >= 26)
      std::snprintf(t, sizeof t, ", reason %s",
                    wlansim::ReasonText(static_cast<uint16_t>(f.bytes[24] | f.bytes[25] << 8)).c_str());
    lines.push_back({MsOfTicks(f.time), line + t});
  }
  const auto statuses = adapter_.status_log();
  for (; statuses_ < statuses.size(); statuses_++) {
    const StatusRecord& s = statuses[statuses_];
    if (dot11::IsConnectionIndication(s)) lines.push_back({now, "indication " + dot11::Describe(s)});
  }
  // Lines with equal times keep the order they were collected in: commands, frames, indications.
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [ms, line] : lines) std::printf("%9.3f ms %s\n", ms, line.c_str());
}

}  // namespace wlansim
