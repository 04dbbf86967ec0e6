// What the host's tests and the test miniport agree on: the registry values that choose
// the miniport's behaviour, its private OIDs, and the faults it commits on purpose.
#pragma once

#include <cstdint>

namespace test_miniport {

// Registry (integer) values read at initialise.
constexpr char kFaultValue[] = "TestFault";   // one of Fault
constexpr char kPendPauseValue[] = "PendPause";  // 1: pause always pends, completed from a timer
// 1: restart pends and a timer completes it with success; 2: with NDIS_STATUS_FAILURE.
constexpr char kPendRestartValue[] = "PendRestart";
// 1: sets of the native 802.11 OIDs (0x0D01xxxx, 0x0E01xxxx) succeed, their bytes all read
// (a stand-in that takes what the OS's connect road sets).
constexpr char kAcceptDot11SetsValue[] = "AcceptDot11Sets";

// Private OIDs of the test miniport.
constexpr uint32_t kOidIndicate = 0xFF000001;   // set {u32 count, u32 resources flag, u32 VLAN id[, u32 port]}
constexpr uint32_t kOidStatus = 0xFF000002;     // set {u32 status code, u32 port, data...}
constexpr uint32_t kOidPend = 0xFF000003;       // set: pended, completed 5 ms later from a timer
constexpr uint32_t kOidLastSgAddress = 0xFF000004;  // query: u64 bus address of the last freed list
constexpr uint32_t kOidHang = 0xFF000005;       // set: the next check for hang answers hung
constexpr uint32_t kOidCount = 0xFF000006;      // method: writes bytes 0, 1, ... over its output (at most 8)
constexpr uint32_t kOidEcho = 0xFF100001;       // private, inside the method OID with envelope: echoes
constexpr uint32_t kVendorDriverVersion = 0x00020001;
constexpr uint32_t kOidVendorDriverVersion = 0x00010116;  // query: kVendorDriverVersion
constexpr uint32_t kOidPrivateMethod = 0x0D01035C;        // method: the private OIDs, as the host builds them
constexpr uint32_t kOidPnpSetPower = 0xFD010101;   // set {u32 device power state}: kept, success
constexpr uint32_t kOidPnpQueryPower = 0xFD010102;  // query {u32 device power state}: success, nothing written

constexpr uint32_t kRxLists = 8;
constexpr uint32_t kMaxMapping = 2048;  // scatter-gather elements are at most this long
constexpr uint32_t kContextTag = 0x78436D54;  // "TmCx"

enum Fault : uint32_t {
  kNone = 0,
  kCompleteTwice,
  kNeverComplete,
  kWrongCompleteFlags,
  kCompleteAfterPause,
  kIndicateWhilePaused,
  kReindicateWithResources,
  kOidCompleteTwice,
  kOidNeverComplete,
  kResetCompleteTwice,
  kResetNeverComplete,
  kResetCompleteAndReturn,  // completes the reset inside the handler and returns success
  kPauseCompleteAndReturn,  // the same for the pause
  kRestartCompleteAndReturn,  // the same for the restart
  kFreePoolWithListsOut,
  kUseClosedConfiguration,
  kNoDeregister,
  // Halt leaves one object of a kind behind.
  kLeakPool,
  kLeakNbl,
  kLeakMdl,
  kLeakMemory,
  kLeakLookaside,
  kLeakTimer,
  kLeakWorkItem,
  kLeakPort,
  kLeakSgDma,
  kLeakSgList,
  kLeakSharedMemory,
  kLeakInterrupt,
  kLeakWindow,
  kLeakConfiguration,
  // The vendor driver version query (and, for kOidWritePast, the counting method) answers:
  kOidClaimUnwritten,     // claims the bytes without writing them
  kOidClaimTail,          // writes its 4 bytes and claims the whole buffer
  kOidWritePast,          // writes one byte past the count it claims
  kOidWrittenOverBuffer,  // claims 4 bytes more than the buffer holds
  kOidNoBytesNeeded,      // refuses a short buffer without saying how many bytes it needs
  kOidReadOverBuffer,     // the indicate set claims 4 bytes more read than it was given
  kPauseWithListsHeld,    // completes the pause without waiting for its received lists
  kLockInBugCheckShutdown,  // takes its spin lock in the bug-check shutdown (at HIGH_LEVEL)
  kPausedSendSucceeds,      // completes a send while paused with NDIS_STATUS_SUCCESS
  kOidRefusedWhilePaused,   // answers the vendor driver version query NDIS_STATUS_PAUSED while paused
  kPowerSetFails,           // answers OID_PNP_SET_POWER to a low power state NDIS_STATUS_FAILURE
  kFaultCount
};

}  // namespace test_miniport
