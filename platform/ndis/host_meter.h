// Time spent in the operating system's side of NDIS: the host's sends and completions, the
// list, MDL and scatter-gather services. Each such entry point opens a HostScope; the time
// from the outermost scope's start to its end counts, less every DriverCallout inside it
// (a miniport handler the host calls), so the driver's own code never counts as host time.
// Benchmarks subtract HostTicks() from their spans the way they subtract the model's time.
// The scopes are the virtual clock's owner scopes (platform/sched/meter.h): stand-in
// services the host calls stay host time.
#pragma once

#include <cstdint>

#include "platform/sched/meter.h"

namespace platform::ndis {

inline uint64_t HostTick() { return sched::meter::Tick(); }

// Host ticks counted so far, all threads together.
inline uint64_t HostTicks() { return sched::meter::HostTicks(); }

using HostScope = sched::meter::HostScope;
// Around a call into the miniport from host or stand-in code: the host's and the
// platform's clocks stop until it returns; the services the miniport calls meanwhile open
// scopes of their own.
using DriverCallout = sched::meter::DriverCallout;
using PlatformScope = sched::meter::PlatformScope;

}  // namespace platform::ndis
