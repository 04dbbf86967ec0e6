// The security service on a running adapter (the binding loaded through the host, the
// simulated NIC below), asked as the operating system asks: OIDs through the host.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/ndis/host/dot11_connect.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_machines_fixture.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace hsec_test {

using namespace hpolicy_test;
namespace dot11 = platform::ndis::host::dot11;
using Bytes = std::vector<uint8_t>;

constexpr ULONG kSecurityServiceId = 13;

inline Bytes Word(ULONG v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
inline ULONG64 At64(const Bytes& b, size_t at) {
  ULONG64 v = 0;
  if (b.size() >= at + 8) std::memcpy(&v, b.data() + at, 8);
  return v;
}

class SecurityTest : public MachinesTest {
 public:
  HmacSecurityContext* S() { return secContextOf(scGetService(c_->upperFp->services, kSecurityServiceId)); }
  OidResult Set(NDIS_OID oid, const Bytes& data) { return adapter_->Set(oid, data); }
  OidResult Query(NDIS_OID oid, ULONG length) { return adapter_->Query(oid, length); }
  OidResult SetList(NDIS_OID oid, const std::vector<uint32_t>& ids) {
    return Set(oid, dot11::EncodeAuthAlgorithmList(ids));
  }
  // A list query's ids; fails the test when the answer does not decode.
  std::vector<uint32_t> QueryList(NDIS_OID oid) {
    const OidResult r = Query(oid, 64);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS) << std::hex << oid;
    dot11::AlgorithmList list;
    std::string error;
    EXPECT_TRUE(dot11::DecodeAlgorithmList(r.buffer, r.bytes_written, &list, &error)) << error;
    return list.ids;
  }
};

}  // namespace hsec_test
