/*
 * Copies breadcrumb records from one of two sources into a single list shared by the module, and
 * prints that list with the error log. Either keep function replaces the previous list and the
 * text naming its source, so the printout shows the latest one kept. The list owns its strings and
 * can be printed after the driver has gone, whereas the error log is read at printing time.
 */
#include "tools/wlansim/trace.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/ndis/miniport.h"
#include "tools/wlansim/names.h"
#include "win_driver/framework/trace.h"

namespace wlansim {

namespace {

constexpr NDIS_OID kOidLogBuffer = 0xFF400006;  // two words, then the ring's record area
constexpr ULONG kLogBufferLength = 8 + kBreadcrumbRecordAreaSize + 16384;

struct Crumb {
  std::string function;
  ULONG line;
  ULONG milliseconds;
};
std::vector<Crumb> g_kept;
std::string g_source = "no trace kept";

}  // namespace

void KeepLowerTrace() {
  std::vector<BreadcrumbEntry> ring(kBreadcrumbRingSize);
  ULONG position = 0;
  const ULONG n = dbgLogSnapshot(ring.data(), kBreadcrumbRingSize, &position);
  g_kept.clear();
  for (ULONG i = 0; i < n; i++)
    g_kept.push_back({ring[i].function ? ring[i].function : "?", ring[i].line, ring[i].milliseconds});
  g_source = "the lower MAC's breadcrumb ring";
}

void KeepDriverTrace(platform::ndis::host::HostAdapter& adapter) {
  const auto r = adapter.Query(kOidLogBuffer, kLogBufferLength);
  g_kept.clear();
  // A refused query and a short answer both leave the list empty, and the source text carries the
  // status for the printout.
  if (r.status != NDIS_STATUS_SUCCESS || r.buffer.size() < 8 + kBreadcrumbRecordAreaSize) {
    g_source = "the driver's log OID answered " + StatusText(r.status);
    return;
  }
  ULONG count = 0;
  std::memcpy(&count, r.buffer.data(), 4);
  // Keeps the loop below within the ring: a count above its size is treated as no records at all.
  if (count > kBreadcrumbRingSize) count = 0;  // no index record
  for (ULONG i = 0; i < count; i++) {
    BreadcrumbDumpRecord d;
    std::memcpy(&d, r.buffer.data() + 8 + i * sizeof(d), sizeof(d));
    // The copied name may fill its array without a terminating zero, so one is forced before it
    // becomes a string.
    d.function[sizeof(d.function) - 1] = 0;
    g_kept.push_back({d.function, d.line, d.milliseconds});
  }
  g_source = "the driver's breadcrumb ring (its log OID)";
}

void PrintTrace(FILE* out) {
  std::fprintf(out, "trace      %s: %zu breadcrumbs, oldest first\n", g_source.c_str(), g_kept.size());
  for (const Crumb& c : g_kept)
    std::fprintf(out, "trace      %10u ms  %s:%u\n", static_cast<unsigned>(c.milliseconds), c.function.c_str(),
                 static_cast<unsigned>(c.line));
  const auto log = platform::ndis::ErrorLogEntries();
  std::fprintf(out, "trace      %zu error-log entries\n", log.size());
  for (const platform::ndis::ErrorLogEntry& e : log) {
    std::string values;
    for (ULONG v : e.values) {
      char t[16];
      std::snprintf(t, sizeof t, " 0x%X", static_cast<unsigned>(v));
      values += t;
    }
    std::fprintf(out, "trace      error log %s:%s\n", ErrorLogText(e.code).c_str(), values.c_str());
  }
}

}  // namespace wlansim
