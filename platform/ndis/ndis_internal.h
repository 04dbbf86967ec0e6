// Internals shared by the NDIS stand-in's files.
#pragma once

#include <cstdint>

#include "platform/ndis/ndis.h"

namespace platform::ndis {

// Maps `length` bytes of host memory at `host` into the bus space; the device reaches it
// by the returned bus address until UnmapForDevice. Bus addresses of mappings are never
// reused, so a stale one stays caught; with `below4g` (a device that addresses 32 bits)
// they come from a window below 4 GiB that wraps round past the mappings still live.
uint64_t MapForDevice(void* host, uint64_t length, bool below4g = false);
// `call` names the call that ended the mapping, for the device's fatal error.
void UnmapForDevice(uint64_t bus_address, const char* call);

}  // namespace platform::ndis
