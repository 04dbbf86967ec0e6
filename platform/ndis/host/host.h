// The NDIS host: loads a miniport (a shared object by file name, or a DriverEntry linked
// into the program), calls its DriverEntry, and drives adapters, each on the bus device it
// is given (sim/host gives it a simulated NIC), as the operating system would, checking
// the NDIS contract at every step. Violations are recorded with the call that broke the
// contract (platform/ndis/contract.h); halt reports every object the miniport left behind.
//
// Every host call is made from PASSIVE_LEVEL on the calling thread (sends and returns may
// also be made at DISPATCH_LEVEL when asked). Waits (a pended pause, OID or reset) move
// the virtual clock; in threaded mode the scheduler's workers run what falls due.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ndis/contract.h"
#include "platform/ndis/driver.h"
#include "platform/ndis/miniport.h"
#include "platform/ndis/sg_dma.h"

namespace platform::ndis::host {

class HostAdapter;

// The driver's private method OID (its 8-byte header, then the 12-byte envelope).
constexpr NDIS_OID kPrivateMethodOid = 0x0D01035C;
// The power requests, the only ones NDIS sends an adapter in a low power state.
constexpr NDIS_OID kOidPnpSetPower = 0xFD010101;
constexpr NDIS_OID kOidPnpQueryPower = 0xFD010102;

// A loaded miniport driver.
class Driver {
 public:
  // Loads the shared object at `path` and calls its DriverEntry. Null (with `error`) when
  // the object cannot be loaded, exports no DriverEntry, or DriverEntry fails.
  static std::unique_ptr<Driver> Load(const std::string& path, std::string* error);
  // The same for a DriverEntry linked into this program.
  static std::unique_ptr<Driver> FromEntry(DRIVER_ENTRY entry, std::string* error);
  ~Driver();  // unloads when Unload was not called
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& handlers() const { return handlers_; }
  NDIS_HANDLE driver_context() const { return driver_context_; }
  PDRIVER_OBJECT driver_object() { return &object_; }
  // The shared object's handle (null for a linked DriverEntry).
  void* library() const { return library_; }

  // Runs the unload handler (every adapter must be halted), reports a missing
  // deregistration and what the driver left behind since it was loaded, and closes the
  // shared object.
  void Unload();

 private:
  Driver() = default;
  bool Enter(DRIVER_ENTRY entry, std::string* error);
  DRIVER_OBJECT object_{};
  NDIS_MINIPORT_DRIVER_CHARACTERISTICS handlers_{};
  NDIS_HANDLE driver_context_ = nullptr;
  void* library_ = nullptr;
  bool unloaded_ = false;
  std::map<ULONG, uint64_t> pool_at_load_;
  friend class HostAdapter;
  std::vector<HostAdapter*> adapters_;
};

// How received lists go back to the miniport.
enum class ReturnPolicy {
  AtOnce,  // from a DPC queued by the indication (as soon as the indication returned)
  Inside,  // from inside NdisMIndicateReceiveNetBufferLists
  Later,   // when ReturnHeld() is called
  Never,   // kept by the host
};

enum class AdapterState { Halted, Initializing, Paused, Restarting, Running, Pausing, ShutDown };
const char* AdapterStateName(AdapterState s);

struct AdapterOptions {
  // Fills the adapter's registry before initialise.
  std::function<void(ConfigStore&)> registry;
  bool message_interrupts = false;
  bool check_for_hang = true;  // the periodic check (and the reset when it answers hung)
  bool keep_records = true;    // receive records, completion statuses, the status log (off for benchmarks)
};

// Builds the device an adapter sits on, its register window at `window_base` (where the
// bus put it). The host attaches it to the adapter's slot and holds it, with whatever the
// pointer owns beside it, until the adapter goes.
using DeviceFactory = std::function<std::shared_ptr<BusDevice>(uint64_t window_base)>;

// A frame the host sends.
struct SendSpec {
  std::vector<uint8_t> frame;  // native 802.11 frame; split into `pieces` MDLs
  // One frame per list of the chain instead (at least this many lists; `frame` unused).
  std::vector<std::vector<uint8_t>> frames;
  unsigned pieces = 1;
  unsigned lists = 1;          // lists in the chain
  bool send_context = false;   // a DOT11_EXTSTA_SEND_CONTEXT in the media-specific slot
  std::optional<uint16_t> vlan;  // 802.1Q VLAN id (user priority from `priority`)
  uint8_t priority = 0;
  uint8_t wmm = 0;               // the WLAN tag's WMM information (user priority 1-7; 0 none)
  bool dispatch_level = false;   // send from DISPATCH_LEVEL
  unsigned resend = 0;           // times each list is sent again from its completion
  NDIS_PORT_NUMBER port = NDIS_DEFAULT_PORT_NUMBER;
};

struct ReceiveRecord {
  NET_BUFFER_LIST* nbl;
  NDIS_PORT_NUMBER port;
  ULONG flags;
  KIRQL irql;
  std::vector<uint8_t> data;
  uint16_t vlan;
  uint8_t priority;
  bool has_receive_context;
  DOT11_EXTSTA_RECV_CONTEXT receive_context;
};

struct StatusRecord {
  NDIS_STATUS code;
  std::string name;  // decoded
  NDIS_PORT_NUMBER port;
  std::vector<uint8_t> buffer;
  // Media-specific indications that carry the driver's private record: its 16-bit code.
  std::optional<uint16_t> private_code;
  std::string Text() const;
};

struct OidResult {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  bool pended = false;
  UINT bytes_written = 0, bytes_read = 0, bytes_needed = 0;
  std::vector<uint8_t> buffer;  // the information buffer after the request
};

// A protocol binding on an adapter (platform/ndis/host/protocol_host.h): it sees the
// adapter's status indications and the completions of the requests it routed.
class ProtocolSink {
 public:
  virtual ~ProtocolSink() = default;
  // True when the request was one the sink routed (it then owns the completion).
  virtual bool OidComplete(NDIS_OID_REQUEST* request, NDIS_STATUS status) = 0;
  // At the indication's IRQL; the buffer is the miniport's again when this returns.
  virtual void Status(const NDIS_STATUS_INDICATION& indication) = 0;
  // The adapter is about to halt: the binding is unbound first (PASSIVE_LEVEL).
  virtual void Halting() {}
  // The adapter halted with the sink still attached: it must not call the adapter again.
  virtual void Gone() {}
};

class HostAdapter : public OsSide {
 public:
  // Builds the adapter's device with `device` (called once, here).
  HostAdapter(Driver& driver, const AdapterOptions& options, const DeviceFactory& device);
  ~HostAdapter() override;  // halts when still initialised
  HostAdapter(const HostAdapter&) = delete;
  HostAdapter& operator=(const HostAdapter&) = delete;

  NDIS_HANDLE handle() { return adapter_.handle(); }
  NDIS_HANDLE context() const { return context_; }
  ConfigStore& registry() { return adapter_.config(); }
  AdapterState state() const { return state_.load(); }

  // ---- Life cycle ----
  NDIS_STATUS Initialize();
  NDIS_STATUS Restart();
  NDIS_STATUS Pause();  // waits for NdisMPauseComplete when the miniport pends
  void Halt(NDIS_HALT_ACTION action = NdisHaltDeviceDisabled);
  // At PASSIVE_LEVEL; the bug-check action at HIGH_LEVEL, as the system calls it.
  void Shutdown(NDIS_SHUTDOWN_ACTION action = NdisShutdownPowerOff);
  void DevicePnPEvent(NDIS_DEVICE_PNP_EVENT event, const std::vector<uint8_t>& buffer = {});
  // The system's road to a device power state. To a low power state (D1-D3): a running
  // adapter is paused, then OID_PNP_QUERY_POWER and OID_PNP_SET_POWER carry the state; to D0:
  // OID_PNP_SET_POWER, then the adapter this road paused is restarted. The set's result;
  // the adapter is in the new state once the set succeeded. In a low power state the host
  // sends no request but these two, no restart and no check for hang.
  OidResult SetPower(NDIS_DEVICE_POWER_STATE state);
  NDIS_DEVICE_POWER_STATE power_state() const { return power_.load(); }
  // Runs the check for hang now (the timer does it every period); true when hung.
  bool CheckForHang();
  uint64_t hang_checks() const { return hang_checks_.load(); }
  uint64_t resets() const { return resets_.load(); }
  bool reset_pending() const { return reset_pending_.load(); }
  // NdisMResetComplete calls and what the last one said.
  uint64_t reset_completions() const { return reset_completions_.load(); }
  NDIS_STATUS last_reset_status() const { return last_reset_status_.load(); }
  bool last_addressing_reset() const { return last_addressing_reset_.load(); }

  // ---- Sends ----
  void Send(const SendSpec& spec);
  uint64_t sends_outstanding() const;
  uint64_t sends_completed() const { return sends_completed_.load(); }
  std::vector<NDIS_STATUS> completion_statuses() const;

  // ---- Receives ----
  void SetReturnPolicy(ReturnPolicy policy);
  void ReturnHeld();  // returns every held list (Later policy)
  std::vector<ReceiveRecord> receives() const;
  size_t receives_held() const;

  // ---- OIDs (one at a time) ----
  OidResult Query(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port = 0);
  OidResult Set(NDIS_OID oid, const std::vector<uint8_t>& data, NDIS_PORT_NUMBER port = 0);
  OidResult Method(NDIS_OID oid, const std::vector<uint8_t>& input, ULONG output_length, NDIS_PORT_NUMBER port = 0);
  // The private method OID: its 8-byte header {inner OID, kind} before `data`; with
  // `envelope`, the 12-byte envelope {total length, kind, result} before the data too.
  OidResult PrivateMethod(NDIS_OID inner, USHORT kind, const std::vector<uint8_t>& data, ULONG output_length,
                          bool envelope);
  // Any request: `data` is the input (set, method), `length` the buffer's size (at
  // least the input). With `wait` false a pended request is left pending (its result
  // says pended); a request while one is pending is refused and reported.
  OidResult Issue(NDIS_REQUEST_TYPE type, NDIS_OID oid, const std::vector<uint8_t>& data, ULONG length,
                  NDIS_PORT_NUMBER port = 0, bool wait = true);
  bool oid_pending() const { return pending_oid_.load() != nullptr; }
  // Waits for the pended request to complete; its result (pended stays true).
  OidResult WaitForPendedOid(uint64_t timeout_ms = 10000);

  // ---- Protocol bindings ----
  void AttachProtocol(ProtocolSink* sink);
  // Waits for status deliveries to the sink on other threads; called from inside the sink's
  // own Status() it returns at once, with that delivery still in progress up the stack.
  void DetachProtocol(ProtocolSink* sink);
  // Hands a protocol's request to the miniport (PASSIVE_LEVEL or DISPATCH_LEVEL); a pended
  // request completes through the sink that routed it. The adapter must be paused or running.
  NDIS_STATUS RouteRequest(NDIS_OID_REQUEST* request);
  // Order of initialisation among the live adapters (names a binding).
  uint64_t generation() const { return generation_; }

  // ---- Status ----
  std::vector<StatusRecord> status_log() const;
  // Empties the status log (a process that runs input after input on one adapter, whose
  // log would grow without bound); positions taken in it before are void.
  void ForgetStatusLog();

  // ---- Waits ----
  // Moves the virtual clock 1 ms at a time until `done` or `timeout_ms` passed.
  static bool WaitFor(const std::function<bool()>& done, uint64_t timeout_ms);

  // ---- OsSide ----
  void SendComplete(NET_BUFFER_LIST* chain, ULONG flags) override;
  void IndicateReceive(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, ULONG count, ULONG flags) override;
  void OidComplete(NDIS_OID_REQUEST* request, NDIS_STATUS status) override;
  void Status(const NDIS_STATUS_INDICATION& indication) override;
  void ResetComplete(NDIS_STATUS status, BOOLEAN addressing_reset) override;
  void PauseComplete() override;
  void RestartComplete(NDIS_STATUS status) override;

 private:
  struct SentList;
  struct Snapshot {
    std::map<ULONG, uint64_t> pool_blocks;
    uint64_t lookaside, shared_blocks, interrupts, windows, configurations;
  };
  Snapshot Take() const;
  void ReportLeaks(const char* call, const Snapshot& before, bool global);
  void ReturnOne(NET_BUFFER_LIST* nbl, ULONG flags);
  void SendChain(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, bool dispatch);
  void FreeSent(SentList* s);
  void StartHangTimer();
  void StopHangTimer();
  static void HangTimer(void* context);
  void CheckAndReset();
  struct OidCall {
    NDIS_OID_REQUEST request;
    std::vector<uint8_t> buffer;
    size_t input = 0;  // bytes the host supplied; the rest of the buffer holds its fill
  };
  OidResult ResultOf(const OidCall& call, NDIS_STATUS status, bool pended) const;
  // Takes the power state `to` (0: none) of a set that succeeded; the result unchanged.
  OidResult Track(ULONG to, OidResult result);
  // Checks a finished request's byte counts and buffer against what it claims.
  void CheckOidAnswer(const OidCall& call, NDIS_STATUS status, const char* where);

  Driver& driver_;
  AdapterOptions options_;
  // Shared with the DPCs the host queues, which do nothing once the adapter is gone.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  Adapter adapter_;
  std::shared_ptr<BusDevice> device_;
  std::unique_ptr<ResourceList> resources_;
  NDIS_HANDLE context_ = nullptr;
  std::atomic<AdapterState> state_{AdapterState::Halted};
  std::atomic<NDIS_DEVICE_POWER_STATE> power_{NdisDeviceStateD0};
  bool restart_at_d0_ = false;  // SetPower paused a running adapter for its low power state
  Snapshot at_initialize_{};
  uint64_t generation_ = 0;  // order of initialisation among live adapters

  // The host's own objects: its pool (owner = host_owner_) and the lists it sent.
  NDIS_HANDLE host_owner_;
  NDIS_HANDLE send_pool_ = nullptr;
  mutable std::mutex m_;
  std::map<NET_BUFFER_LIST*, SentList*> sent_;       // with the miniport
  std::map<NET_BUFFER_LIST*, SentList*> completed_;  // completed, kept to catch a second completion
  std::vector<SentList*> completed_order_;
  std::vector<NDIS_STATUS> statuses_;
  std::atomic<uint64_t> sends_completed_{0};

  ReturnPolicy policy_ = ReturnPolicy::AtOnce;
  std::vector<ReceiveRecord> receives_;
  std::set<NET_BUFFER_LIST*> held_;  // indicated without the resources flag, not returned
  std::vector<StatusRecord> status_log_;

  std::atomic<NDIS_OID_REQUEST*> pending_oid_{nullptr};
  std::vector<std::unique_ptr<OidCall>> oid_calls_;  // kept: a late completion writes into them
  std::atomic<NDIS_STATUS> pended_status_{NDIS_STATUS_PENDING};
  std::atomic<bool> oid_completed_{false};
  std::atomic<bool> pause_pending_{false};
  std::atomic<bool> restart_pending_{false};
  std::atomic<NDIS_STATUS> restart_status_{NDIS_STATUS_SUCCESS};  // of a pended restart's completion
  std::atomic<bool> reset_pending_{false};
  std::atomic<NDIS_STATUS> last_reset_status_{NDIS_STATUS_SUCCESS};
  std::atomic<bool> last_addressing_reset_{false};
  std::atomic<uint64_t> reset_completions_{0};  // NdisMResetComplete calls, to catch one for an unpended reset
  std::atomic<uint64_t> hang_checks_{0}, resets_{0};
  sched::Timer* hang_timer_ = nullptr;
  // Delivers to every attached sink, outside the sinks' lock (a handler may send a
  // request that completes inline, or close its binding).
  void DeliverStatus(const NDIS_STATUS_INDICATION& indication);
  mutable std::mutex sinks_m_;
  std::condition_variable sinks_cv_;
  std::vector<ProtocolSink*> sinks_;
  std::map<ProtocolSink*, int> delivering_;  // deliveries in progress, per sink
};

// Decoded name of a status code ("NDIS_STATUS_DOT11_SCAN_CONFIRM", or hex).
std::string StatusName(NDIS_STATUS code);

}  // namespace platform::ndis::host
