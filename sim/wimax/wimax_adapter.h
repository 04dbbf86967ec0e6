// The simulated WiMAX adapter: an NDIS 6 miniport of physical medium 12 (WiMAX, media
// 802.3) with no device under it, loaded by the host beside the wireless miniport. It
// answers OIDs from tables a test fills (pending them after a delay when told), serves
// the private pass-through set 0xFF000000 by checking its 40-byte wrapper and writing
// the answer and its byte count through the wrapper's pointers, and raises status
// indications at DISPATCH_LEVEL on the virtual clock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ndis/host/host.h"

namespace sim::wimax {

// The private status whose payload is the adapter's byte stream.
constexpr NDIS_STATUS kStatusStreamData = static_cast<NDIS_STATUS>(0x20000109u);
// The private pass-through OID and its wrapper's fixed values.
constexpr NDIS_OID kPrivateOid = 0xFF000000u;
constexpr uint32_t kWrapperSize = 40;
constexpr uint32_t kWrapperMagic = 0x00FFFFFFu;
// The largest data area a private request may describe; larger ones are refused.
constexpr uint32_t kMaxPrivateLength = 0x10000;

// One table row: what a request of this OID gets.
struct OidAnswer {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  std::vector<uint8_t> data;  // query, method and private: the bytes written (cut to the buffer)
  ULONG bytes_read = ~0u;     // set and method: bytes read (default: the whole input)
  uint64_t delay_ms = 0;      // > 0: the request pends and completes after this virtual time
};

// A request as the adapter received it.
struct ReceivedRequest {
  NDIS_REQUEST_TYPE type;
  NDIS_OID oid;
  NDIS_PORT_NUMBER port;
  ULONG method_id;
  ULONG buffer_length;  // information buffer (input length for a method)
  ULONG output_length;  // method
  PVOID request_id;
  std::vector<uint8_t> input;  // set and method input, the wrapper of a private set
  // Private set: the wrapper's check result (NDIS_STATUS_SUCCESS when it was sound) and
  // the caller's data area as it was before the answer was written.
  NDIS_STATUS wrapper_status = NDIS_STATUS_SUCCESS;
  std::vector<uint8_t> private_request;
};

// The adapter's state; every call is thread-safe.
class WimaxModel {
 public:
  // Rows, by OID (a method row by OID and method id).
  void SetQuery(NDIS_OID oid, const OidAnswer& answer);
  void SetSet(NDIS_OID oid, const OidAnswer& answer);
  void SetMethod(NDIS_OID oid, ULONG method_id, const OidAnswer& answer);
  // Private pass-through rows by the first u32 of the caller's data area (its inner
  // request code); `SetPrivateDefault` answers the rest.
  void SetPrivate(uint32_t inner_code, const OidAnswer& answer);
  void SetPrivateDefault(const OidAnswer& answer);
  void Clear();  // every row (an OID without a row: NDIS_STATUS_NOT_SUPPORTED)

  std::vector<ReceivedRequest> requests() const;
  size_t pending_requests() const;  // pended and not yet completed

  // Raises a status indication `delay_ms` from now (0: at the next clock movement or
  // RunPending), at DISPATCH_LEVEL, with a well-formed header.
  void Indicate(NDIS_STATUS code, const std::vector<uint8_t>& data, uint64_t delay_ms = 0,
                NDIS_PORT_NUMBER port = 0);
  // The same with the header as given (type, revision, size) and, with `null_buffer`,
  // a null status buffer that still claims `data.size()` bytes.
  void IndicateRaw(NDIS_OBJECT_HEADER header, NDIS_STATUS code, const std::vector<uint8_t>& data,
                   bool null_buffer = false, uint64_t delay_ms = 0);
  // `kStatusStreamData` with the bytes.
  void Stream(const std::vector<uint8_t>& bytes, uint64_t delay_ms = 0) { Indicate(kStatusStreamData, bytes, delay_ms); }
  uint64_t indications() const;  // raised so far

  // Internal to the miniport.
  struct Impl;
  std::shared_ptr<Impl> impl;
};

// The miniport's DriverEntry, for platform::ndis::host::Driver::FromEntry.
NTSTATUS WimaxMiniportEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

// A host adapter of the WiMAX miniport (loaded with WimaxMiniportEntry): its model is
// created with it. The host runs no periodic check for hang on it.
class WimaxHostAdapter : public platform::ndis::host::HostAdapter {
 public:
  explicit WimaxHostAdapter(platform::ndis::host::Driver& driver,
                            const platform::ndis::host::AdapterOptions& options = {});
  ~WimaxHostAdapter() override;
  WimaxModel& model() { return model_; }

 private:
  static platform::ndis::host::AdapterOptions WithoutHangCheck(platform::ndis::host::AdapterOptions o);
  WimaxModel model_;
};

}  // namespace sim::wimax
