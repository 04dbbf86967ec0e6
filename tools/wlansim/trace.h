// The driver's trace as wlansim prints it: the breadcrumb ring, kept from the run before the
// driver's log goes, and the error log.
#pragma once

#include <cstdio>

#include "platform/ndis/host/host.h"

namespace wlansim {

// Keeps the ring of the lower MAC linked into the tool (its log is the tool's own).
void KeepLowerTrace();
// Keeps the ring of a driver loaded through the host, by its log OID (copied and reset).
void KeepDriverTrace(platform::ndis::host::HostAdapter& adapter);
// Prints what was kept and the error-log entries.
void PrintTrace(FILE* out);

}  // namespace wlansim
