// The recording wrap of the upper MAC's internal commands (see hqos_fixture.h).
#include "win_driver/upper_mac/qos/tests/hqos_fixture.h"

// With the linker's symbol wrapping, a call to the mangled name lands in the __wrap_ function and
// the __real_ name reaches the wrapped function. The mangled name encodes the parameter types, so
// a changed signature needs new names here and in the link options.
extern "C" NDIS_STATUS __real__Z22hmacAlPtSetInformationP13FlowProcessorjPvjPjS2_(FlowProcessor* fp, ULONG oid,
                                                                                   PVOID buffer, ULONG length,
                                                                                   ULONG* read, ULONG* needed);

extern "C" NDIS_STATUS __wrap__Z22hmacAlPtSetInformationP13FlowProcessorjPvjPjS2_(FlowProcessor* fp, ULONG oid,
                                                                                   PVOID buffer, ULONG length,
                                                                                   ULONG* read, ULONG* needed) {
  {
    // The guard ends with this block, before the hook and the real call. A hook may send a command
    // itself, which comes back through here and would deadlock on this non-recursive mutex if it
    // were still held.
    std::lock_guard<std::mutex> g(hqos_test::Commands::lock);
    hqos_test::Command c{oid, {}};
    // The bytes are copied, so a test can read them after the caller's buffer is gone. A null
    // buffer or zero length leaves the entry empty.
    if (buffer && length) c.buffer.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
    hqos_test::Commands::seen.push_back(c);
  }
  if (hqos_test::Commands::hook && hqos_test::Commands::hookOid == oid) {
    // Each hook fires once: it is moved out and cleared before it runs, so a command with the same
    // OID sent from inside it does not start it again. The outer command is already recorded, so
    // it precedes the nested one in the list.
    auto hook = std::move(hqos_test::Commands::hook);
    hqos_test::Commands::hook = nullptr;
    hook();
  }
  const NDIS_STATUS status =
      __real__Z22hmacAlPtSetInformationP13FlowProcessorjPvjPjS2_(fp, oid, buffer, length, read, needed);
  // On success this replaces whatever count the real call reported with the full input length.
  if (hqos_test::Commands::reportRead && status == NDIS_STATUS_SUCCESS && read) *read = length;
  return status;
}

extern "C" NDIS_STATUS __real__Z20cfCancelDelayedEventP11FlowContextj(FlowContext* flow, ULONG eventId);

extern "C" NDIS_STATUS __wrap__Z20cfCancelDelayedEventP11FlowContextj(FlowContext* flow, ULONG eventId) {
  // The hook runs ahead of the real cancel, so it acts while the event is still as the caller left
  // it.
  if (hqos_test::Cancels::hook && hqos_test::Cancels::hookEvent == eventId) {
    auto hook = std::move(hqos_test::Cancels::hook);
    hqos_test::Cancels::hook = nullptr;
    hook();
  }
  return __real__Z20cfCancelDelayedEventP11FlowContextj(flow, eventId);
}

extern "C" NDIS_STATUS __real__Z15prvAddtsReqSendP10QosServiceP11FlowContextPKhS4_jjPh(QosService* s, FlowContext* flow,
                                                                                     const UCHAR* tsInfo,
                                                                                     const UCHAR* peer, ULONG lockHeld,
                                                                                     ULONG setPending, UCHAR* sent);

extern "C" NDIS_STATUS __wrap__Z15prvAddtsReqSendP10QosServiceP11FlowContextPKhS4_jjPh(QosService* s, FlowContext* flow,
                                                                                     const UCHAR* tsInfo,
                                                                                     const UCHAR* peer, ULONG lockHeld,
                                                                                     ULONG setPending, UCHAR* sent) {
  // Only the first byte of tsInfo is kept, and a null pointer records 0 just as a zero byte does.
  // A null peer gives an empty address instead of six bytes.
  hqos_test::AddtsSends::seen.push_back({tsInfo ? tsInfo[0] : uint8_t{0}, peer ? hqos_test::Bytes(peer, peer + 6) : hqos_test::Bytes{}});
  if (hqos_test::AddtsSends::hook) {
    auto hook = std::move(hqos_test::AddtsSends::hook);
    hqos_test::AddtsSends::hook = nullptr;
    hook();
  }
  return __real__Z15prvAddtsReqSendP10QosServiceP11FlowContextPKhS4_jjPh(s, flow, tsInfo, peer, lockHeld, setPending,
                                                                        sent);
}

extern "C" NDIS_STATUS __real__Z22prvAddtsIndicationSendP10QosServiceP11FlowContexttPKhS4_j(QosService* s, FlowContext* flow,
                                                                                          USHORT status,
                                                                                          const UCHAR* tsInfo,
                                                                                          const UCHAR* peer, ULONG delay);

extern "C" NDIS_STATUS __wrap__Z22prvAddtsIndicationSendP10QosServiceP11FlowContexttPKhS4_j(QosService* s, FlowContext* flow,
                                                                                          USHORT status,
                                                                                          const UCHAR* tsInfo,
                                                                                          const UCHAR* peer, ULONG delay) {
  // Nothing is recorded here, and no argument is compared: the next indication fires the hook,
  // whatever its status or peer.
  if (hqos_test::AddtsIndications::hook) {
    auto hook = std::move(hqos_test::AddtsIndications::hook);
    hqos_test::AddtsIndications::hook = nullptr;
    hook();
  }
  return __real__Z22prvAddtsIndicationSendP10QosServiceP11FlowContexttPKhS4_j(s, flow, status, tsInfo, peer, delay);
}

extern "C" void __real__ZN7QosLockC1EP10QosServicebb(QosLock* lock, QosService* s, bool ownLock, bool staTable);

// This wraps a constructor, so the object arrives as an explicit first argument and is raw storage
// until the real constructor has run.
extern "C" void __wrap__ZN7QosLockC1EP10QosServicebb(QosLock* lock, QosService* s, bool ownLock, bool staTable) {
  // The condition is evaluated only while a hook is set, at each construction until it holds. Both
  // are cleared first, so the hook can construct a QosLock of its own without coming back here.
  if (hqos_test::LockTakes::hook && hqos_test::LockTakes::when && hqos_test::LockTakes::when()) {
    auto hook = std::move(hqos_test::LockTakes::hook);
    hqos_test::LockTakes::hook = nullptr;
    hqos_test::LockTakes::when = nullptr;
    hook();
  }
  __real__ZN7QosLockC1EP10QosServicebb(lock, s, ownLock, staTable);
}

extern "C" NDIS_STATUS __real__Z24prvHqosGetCurrentPhyRateP10QosServicePj(QosService* s, ULONG* rate);

extern "C" NDIS_STATUS __wrap__Z24prvHqosGetCurrentPhyRateP10QosServicePj(QosService* s, ULONG* rate) {
  // When forced, the real function is skipped and the service is not read.
  if (!hqos_test::PhyRate::forced) return __real__Z24prvHqosGetCurrentPhyRateP10QosServicePj(s, rate);
  if (rate) *rate = hqos_test::PhyRate::rate;
  return NDIS_STATUS_SUCCESS;
}
