// The host's protocol side: loads an NDIS protocol driver (a shared object by file name,
// or a DriverEntry linked into the program), offers it the host's adapters as the
// operating system binds them, routes its OID requests to the miniports and the
// miniports' status indications to it, and sends it network PnP events. Contract
// breaches are recorded as violations (platform/ndis/contract.h): a close with requests
// outstanding, a request on a closed binding, a protocol left registered at unload, an
// unbind that returns with the binding open, devices, links or pool memory left behind.
//
// Calls are made from PASSIVE_LEVEL on the calling thread; binds, unbinds and PnP events
// of one driver one at a time. Waits move the virtual clock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/ndis/host/host.h"
#include "platform/ndis/protocol.h"

namespace platform::ndis::host {

// How the host opens and closes one binding.
struct BindOptions {
  std::u16string adapter_name;   // empty: "\DEVICE\{<generation-based GUID>}"
  std::u16string instance_name;  // empty: "Simulated Adapter #<n>"
  bool pend_open = false;        // NdisOpenAdapterEx pends, completes after open_delay_ms
  uint64_t open_delay_ms = 0;
  NDIS_STATUS open_status = NDIS_STATUS_SUCCESS;  // the open's result (pended or not)
  bool pend_close = false;       // NdisCloseAdapterEx pends, completes after close_delay_ms
  uint64_t close_delay_ms = 0;
};

class ProtocolDriver {
 public:
  // Loads the shared object at `path` (exporting DriverEntry) and calls DriverEntry; the
  // driver must register one protocol. Null (with `error`) otherwise.
  static std::unique_ptr<ProtocolDriver> Load(const std::string& path, std::string* error);
  static std::unique_ptr<ProtocolDriver> FromEntry(DRIVER_ENTRY entry, std::string* error);
  ~ProtocolDriver();  // unloads when Unload was not called
  ProtocolDriver(const ProtocolDriver&) = delete;
  ProtocolDriver& operator=(const ProtocolDriver&) = delete;

  PDRIVER_OBJECT driver_object();
  const NDIS_PROTOCOL_DRIVER_CHARACTERISTICS& handlers() const;
  std::u16string name() const;  // the registered protocol name

  // Offers the adapter (initialised; running or paused) to the protocol: its bind handler
  // gets bind parameters made from the adapter's attributes. The bind's status (a pended
  // bind's final status). A failed bind must leave no binding open.
  NDIS_STATUS Bind(HostAdapter& adapter, const BindOptions& options = {});
  // Runs the unbind handler (waiting for a pended unbind); the binding must be closed then.
  NDIS_STATUS Unbind(HostAdapter& adapter);
  bool Bound(HostAdapter& adapter) const;  // a binding of the adapter is open
  // Binds complete (NetEventBindsComplete, no binding context).
  NDIS_STATUS BindsComplete();
  // NetEventPause and NetEventRestart with their parameter records, NetEventSetPower with
  // the device power state; any other code with the given buffer.
  NDIS_STATUS Pause(HostAdapter& adapter);
  NDIS_STATUS Restart(HostAdapter& adapter);
  NDIS_STATUS SetPower(HostAdapter& adapter, NDIS_DEVICE_POWER_STATE state);
  NDIS_STATUS PnPEvent(HostAdapter* adapter, NET_PNP_EVENT_CODE code, std::vector<uint8_t> buffer = {});
  // OID requests of the binding not yet completed to the protocol.
  size_t OutstandingRequests(HostAdapter& adapter) const;
  // Requests the protocol sent so far, in order (copies, as the miniport got them).
  struct SentRequest {
    NDIS_REQUEST_TYPE type;
    NDIS_OID oid;
    NDIS_PORT_NUMBER port;
    PVOID request_id;
    ULONG input_length;   // information buffer length (set), input length (method)
    ULONG output_length;  // method output length
    std::vector<uint8_t> input;  // the information buffer's bytes as sent
  };
  std::vector<SentRequest> sent_requests(HostAdapter& adapter) const;

  // Unbinds every open binding, runs the unload routine, and reports what the driver left:
  // a protocol still registered, devices, symbolic links, files still open, pool blocks.
  void Unload();

  struct Impl;  // the host's own

 private:
  explicit ProtocolDriver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::ndis::host
