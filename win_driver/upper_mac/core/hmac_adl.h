// The upper MAC's adaptation interface: what the upper MAC needs of the driver build that
// carries it, in a form both builds share. The binding of the build (the NDIS 6 binding in
// wlanmp6) defines these functions; the upper MAC reaches them by direct calls resolved at
// link time. What only the NDIS 6 build has is in hmac_adl_ndis6.h.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"

// ---- The adapter record ---------------------------------------------------------------
// The adapter context and adapter states: one context per adapter, zero-filled at
// allocation, owned by the binding from initialise to halt. Every other module reaches it
// through its flow processors. This is the part both builds have: a build's binding
// allocates a record that begins with it and adds its own fields (the NDIS 6 one: the PAN
// port, the pended pause, the PHY attribute list). Only the NDIS 6 binding pauses and
// restarts.
struct MiniportPendingOidRequest;

constexpr ULONG MINIPORT_STATE_SHUT_DOWN = 1;
constexpr ULONG MINIPORT_STATE_INITIALIZING = 2;
constexpr ULONG MINIPORT_STATE_PAUSED = 3;
constexpr ULONG MINIPORT_STATE_RESTARTING = 4;
constexpr ULONG MINIPORT_STATE_RUNNING = 5;
constexpr ULONG MINIPORT_STATE_PAUSING = 6;

constexpr ULONG kMpVendorDriverVersion = 0x00020001;
constexpr ULONG kMpSecondVersionWord = 0x000C0001;
constexpr ULONG kMpContextPoolTag = PoolTag("Vok2");

struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle;
  NDIS_HANDLE configurationHandle;  // open only during initialise
  FlowProcessor* upperFp;
  FlowProcessor* lowerFp;
  MiniportPendingOidRequest* pendingOid;
  Alon* alon;
  ULONG vendorDriverVersion;
  ULONG secondVersionWord;
  volatile ULONG state;
  KSPIN_LOCK lock;
  KIRQL savedIrql;
};

// Moves the adapter to `next` when the current state allows it (under the adapter lock,
// which the caller must not hold); a forbidden change writes a breadcrumb. Any IRQL up to
// DISPATCH_LEVEL. TRUE when the state was changed.
BOOLEAN MiniportChangeState(MiniportAdapterContext* adapter, ULONG next);
// The same with the adapter lock already held.
BOOLEAN MiniportChangeStateLocked(MiniportAdapterContext* adapter, ULONG next);

// ---- Status indications ---------------------------------------------------------------
// Status indications to the operating system: public native 802.11 and link-state codes as
// they are, the driver's private events wrapped in a ProprietaryIndication, diagnostic codes
// raw; every other code is dropped.
// The status buffer of NDIS_STATUS_MEDIA_SPECIFIC_INDICATION for a private event
// (little-endian); the caller's data follows it.
struct ProprietaryIndication {
  USHORT code;    // the driver code's low 16 bits
  USHORT length;  // data bytes
};
static_assert(sizeof(ProprietaryIndication) == 4);
constexpr ULONG kAdlPrivateWrapHeaderBytes = sizeof(ProprietaryIndication);
constexpr ULONG kAdlMaxPrivateDataBytes = 0xFFFF;  // the wrap's length field is 16 bits

// Indicates `code` on `port` (0 the station, 1 the access-point port) when one of the two
// maps knows it; `name` and `line` identify the caller for diagnostics. Any IRQL up to
// DISPATCH_LEVEL; no lock. 0 (also for a dropped code); STATUS_INSUFFICIENT_RESOURCES when
// no buffer could be had, or when private data is too long for its 16-bit length.
NDIS_STATUS adlIndicateStatusWithPort(NDIS_HANDLE adapterHandle, ULONG code, const void* data, ULONG length,
                                      const char* name, ULONG line, ULONG port);
// Writes {u16 code's low half, u16 length, data} into `out`, which holds outLength bytes
// (at least length + 4). Nothing when it does not fit.
void adlWrapProprietaryIndication(ULONG code, const void* data, ULONG length, UCHAR* out, ULONG outLength);
// adlIndicateStatusUnmapped - indicates `code` with `length` bytes at `data` as it is, past
// the two maps: for the one road that must tell a status no map carries (the media connect
// of an association the lower MAC kept across a restart). `port` as above; a build without
// ports ignores it. Any IRQL up to DISPATCH_LEVEL; no lock; the data is the caller's again
// when the call returns.
void adlIndicateStatusUnmapped(NDIS_HANDLE adapterHandle, ULONG code, const void* data, ULONG length, ULONG port);

// ---- The pended request ---------------------------------------------------------------
// adlCompletePendingOidRequest - completes the adapter's pended request, whichever it is,
// with `status`. Context: up to DISPATCH_LEVEL; takes the slot's spin lock, and releases it
// before the completion. TRUE when a request was pended (and is now completed).
BOOLEAN adlCompletePendingOidRequest(MiniportAdapterContext* adapter, NDIS_STATUS status);

// ---- The system clock -----------------------------------------------------------------
// adlGetSystemUpTimeMs - the milliseconds since the system started, in the low 32 bits
// (any IRQL).
ULONG adlGetSystemUpTimeMs();

// ---- Upper-MAC counters of the binding ------------------------------------------------
// Takes 1 off an upper ordinal when it is non-zero (compare-and-swap, any IRQL); the value
// it had, or 0 when nothing was taken.
ULONG mpCounterTakeOne(FlowProcessor* upperFp, ULONG ordinal);
// Adds to an upper ordinal (interlocked, any IRQL).
void mpCounterAdd(FlowProcessor* upperFp, ULONG ordinal, LONG addend);
// Reads an upper ordinal (acquire, any IRQL); 0 for an ordinal the counter table lacks.
ULONG mpCounterGet(FlowProcessor* upperFp, ULONG ordinal);
