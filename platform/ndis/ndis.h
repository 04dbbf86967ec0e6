// NDIS stand-in, miniport side: handles, memory, timer objects, configuration (registry)
// access. Further pieces live in their own headers here: constants (ndis_constants.h),
// hardware (miniport.h), packets (nbl.h), scatter-gather DMA (sg_dma.h), registration,
// attributes, OIDs, status, ports and work items (driver.h), the native 802.11 records
// (dot11.h), the contract checks (contract.h), and the host that loads a miniport (host/).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/kernel/event.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis_constants.h"

using NDIS_HANDLE = void*;
using PNDIS_HANDLE = NDIS_HANDLE*;
using NDIS_STRING = UNICODE_STRING;
using PNDIS_STRING = NDIS_STRING*;
using NDIS_PORT_NUMBER = ULONG;
using NDIS_OID = ULONG;

#define NDIS_SUCCESS(s) ((s) == NDIS_STATUS_SUCCESS)

struct NDIS_OBJECT_HEADER {
  UCHAR Type;
  UCHAR Revision;
  USHORT Size;
};


// ---- Memory --------------------------------------------------------------------------
enum EX_POOL_PRIORITY { LowPoolPriority = 0, NormalPoolPriority = 16, HighPoolPriority = 32 };

PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE handle, UINT length, ULONG tag, EX_POOL_PRIORITY priority);
void NdisFreeMemory(PVOID va, UINT length, UINT flags);
void NdisFreeMemoryWithTagPriority(NDIS_HANDLE handle, PVOID va, ULONG tag);
inline void NdisZeroMemory(PVOID p, SIZE_T n) { RtlZeroMemory(p, n); }
inline void NdisMoveMemory(PVOID d, const void* s, SIZE_T n) { RtlMoveMemory(d, s, n); }
inline ULONG NdisEqualMemory(const void* a, const void* b, SIZE_T n) { return RtlCompareMemory(a, b, n) == n; }

// Sleeps at PASSIVE_LEVEL (moves the virtual clock; due work runs meanwhile).
void NdisMSleep(ULONG microseconds);
inline void NdisStallExecution(ULONG microseconds) { KeStallExecutionProcessor(microseconds); }
void NdisGetCurrentSystemTime(PLARGE_INTEGER time);
// Milliseconds since the (virtual) machine started.
void NdisGetSystemUpTimeEx(PLARGE_INTEGER upTime);

// ---- Spin locks ----------------------------------------------------------------------
struct NDIS_SPIN_LOCK {
  KSPIN_LOCK SpinLock;
  KIRQL OldIrql;
};
using PNDIS_SPIN_LOCK = NDIS_SPIN_LOCK*;
inline void NdisAllocateSpinLock(NDIS_SPIN_LOCK* l) { KeInitializeSpinLock(&l->SpinLock); }
inline void NdisFreeSpinLock(NDIS_SPIN_LOCK*) {}
inline void NdisAcquireSpinLock(NDIS_SPIN_LOCK* l) { KeAcquireSpinLock(&l->SpinLock, &l->OldIrql); }
inline void NdisReleaseSpinLock(NDIS_SPIN_LOCK* l) { KeReleaseSpinLock(&l->SpinLock, l->OldIrql); }
inline void NdisDprAcquireSpinLock(NDIS_SPIN_LOCK* l) { KeAcquireSpinLockAtDpcLevel(&l->SpinLock); }
inline void NdisDprReleaseSpinLock(NDIS_SPIN_LOCK* l) { KeReleaseSpinLockFromDpcLevel(&l->SpinLock); }

// ---- Events -------------------------------------------------------------------------
// A notification event (stays set until reset). Waits move the virtual clock
// (platform/kernel/event.h).
struct NDIS_EVENT {
  KEVENT Event;
};
using PNDIS_EVENT = NDIS_EVENT*;
// Up to DISPATCH_LEVEL; the event starts not set.
void NdisInitializeEvent(NDIS_EVENT* event);
// Up to DISPATCH_LEVEL.
void NdisSetEvent(NDIS_EVENT* event);
void NdisResetEvent(NDIS_EVENT* event);
// Waits up to `ms_to_wait` milliseconds (0: without time-out) at PASSIVE_LEVEL; TRUE when
// the event was set.
BOOLEAN NdisWaitEvent(NDIS_EVENT* event, UINT ms_to_wait);

// ---- Timer objects (NDIS 6) ----------------------------------------------------------
using NDIS_TIMER_FUNCTION = void (*)(PVOID system_specific1, PVOID function_context, PVOID system_specific2,
                                     PVOID system_specific3);
using PNDIS_TIMER_FUNCTION = NDIS_TIMER_FUNCTION;

struct NDIS_TIMER_CHARACTERISTICS {
  NDIS_OBJECT_HEADER Header;
  ULONG AllocationTag;
  PNDIS_TIMER_FUNCTION TimerFunction;
  PVOID FunctionContext;
};

// Allocates a timer object for an adapter (or driver) handle; the object's memory is
// pool memory of the characteristics' tag.
NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE handle, NDIS_TIMER_CHARACTERISTICS* characteristics,
                                    PNDIS_HANDLE timer_object);
// Due time: negative = relative, in 100 ns units; positive = absolute system time.
// Period in milliseconds (0 = one shot). Returns TRUE when the timer was already queued.
BOOLEAN NdisSetTimerObject(NDIS_HANDLE timer_object, LARGE_INTEGER due_time, LONG period_ms, PVOID function_context);
// TRUE when the timer was in the queue and has been removed.
BOOLEAN NdisCancelTimerObject(NDIS_HANDLE timer_object);
// Cancels the timer; waits for a callback of it that is running on another processor;
// an expiry taken from the queue whose callback was not yet entered is dropped.
void NdisFreeTimerObject(NDIS_HANDLE timer_object);

// ---- Configuration -------------------------------------------------------------------
enum NDIS_PARAMETER_TYPE {
  NdisParameterInteger = 0,
  NdisParameterHexInteger = 1,
  NdisParameterString = 2,
  NdisParameterMultiString = 3,
  NdisParameterBinary = 4
};

struct BINARY_DATA {
  USHORT Length;
  PVOID Buffer;
};

struct NDIS_CONFIGURATION_PARAMETER {
  NDIS_PARAMETER_TYPE ParameterType;
  union {
    ULONG IntegerData;
    NDIS_STRING StringData;
    BINARY_DATA BinaryData;
  } ParameterData;
};
using PNDIS_CONFIGURATION_PARAMETER = NDIS_CONFIGURATION_PARAMETER*;

struct NDIS_CONFIGURATION_OBJECT {
  NDIS_OBJECT_HEADER Header;
  NDIS_HANDLE NdisHandle;  // the miniport adapter handle
  ULONG Flags;
};

NDIS_STATUS NdisOpenConfigurationEx(NDIS_CONFIGURATION_OBJECT* object, PNDIS_HANDLE configuration_handle);
void NdisCloseConfiguration(NDIS_HANDLE configuration_handle);
// The parameter returned stays valid until the configuration handle is closed.
void NdisReadConfiguration(NDIS_STATUS* status, PNDIS_CONFIGURATION_PARAMETER* parameter,
                           NDIS_HANDLE configuration_handle, const NDIS_STRING* keyword, NDIS_PARAMETER_TYPE type);
void NdisWriteConfiguration(NDIS_STATUS* status, NDIS_HANDLE configuration_handle, const NDIS_STRING* keyword,
                            const NDIS_CONFIGURATION_PARAMETER* value);
void NdisReadNetworkAddress(NDIS_STATUS* status, PVOID* network_address, UINT* length,
                            NDIS_HANDLE configuration_handle);

namespace platform::ndis {

// The registry of one adapter, as NdisReadConfiguration sees it. Keywords compare
// case-insensitively, as registry value names do. Values written back stay readable.
class ConfigStore {
 public:
  struct Value {
    enum Kind { Integer, String, Binary } kind = Integer;
    ULONG integer = 0;
    std::u16string text;
    std::vector<uint8_t> bytes;
  };
  void SetInt(const std::string& keyword, ULONG value);
  void SetString(const std::string& keyword, const std::u16string& text);
  void SetString(const std::string& keyword, const std::string& ascii);
  void SetBinary(const std::string& keyword, const std::vector<uint8_t>& bytes);
  void Remove(const std::string& keyword);
  void Clear();
  const Value* Find(const std::string& keyword) const;
  bool Has(const std::string& keyword) const { return Find(keyword) != nullptr; }
  // Fail every NdisReadConfiguration of this keyword (an unreadable value).
  void SetUnreadable(const std::string& keyword, bool on = true);
  bool IsUnreadable(const std::string& keyword) const;
  // "NetworkAddress" as NdisReadNetworkAddress reads it: raw bytes, or absent.
  std::vector<uint8_t> network_address;
  bool has_network_address = false;
  bool fail_open = false;  // NdisOpenConfigurationEx fails

 private:
  static std::string Fold(const std::string& k);
  std::map<std::string, Value> values_;
  std::map<std::string, bool> unreadable_;
};

// A miniport adapter as the platform knows it: the handle NDIS gives the miniport.
// Tests and the host create one per simulated adapter.
class Adapter {
 public:
  Adapter();
  ~Adapter();
  NDIS_HANDLE handle() { return this; }
  ConfigStore& config() { return config_; }
  static Adapter* FromHandle(NDIS_HANDLE h);

 private:
  uint64_t magic_;
  ConfigStore config_;
};

// Opens a configuration handle directly on a store (what NdisOpenConfigurationEx gives
// for an adapter); close it with NdisCloseConfiguration.
NDIS_HANDLE OpenConfiguration(ConfigStore& store, NDIS_HANDLE owner = nullptr);
int OpenConfigurationCount();  // configuration handles not yet closed

}  // namespace platform::ndis
