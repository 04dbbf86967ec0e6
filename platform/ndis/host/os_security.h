// The OS's security road over a connection to a PSK network: the frames the driver
// indicates that carry EAPOL (ethertype 0x888E after the LLC/SNAP header) go to the OS's
// supplicant; the supplicant's PDUs go out as ToDS data frames with that ethertype; the
// keys it hands over (after its message 4 or group message 2 was sent) are set by
// OID_DOT11_CIPHER_KEY_MAPPING_KEY (pairwise) and OID_DOT11_CIPHER_DEFAULT_KEY (group, its
// id and receive sequence counter in the IV48 field). Group rekeys take the same road.
// PASSIVE_LEVEL, one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ndis/host/dot11_keys.h"
#include "platform/ndis/host/host.h"
#include "platform/ndis/host/supplicant.h"

namespace platform::ndis::host::dot11 {

constexpr uint16_t kEtherTypeEapol = 0x888E;

// How the road reaches the adapter: a native 802.11 frame to send, an OID to set.
struct OsSecurityIo {
  std::function<void(const std::vector<uint8_t>& frame)> send;
  std::function<OidResult(NDIS_OID oid, const std::vector<uint8_t>& data)> set;
};
// The adapter's own Send and Set.
OsSecurityIo IoOf(HostAdapter& adapter);

// The EAPOL PDU of a native 802.11 data frame carrying ethertype 0x888E: false for another
// frame, or one too short for its header (24 bytes, 30 with four addresses, 2 more with
// QoS and 4 more again with QoS and the Order bit), its LLC/SNAP header and ethertype.
bool EapolPduOf(const std::vector<uint8_t>& frame, std::vector<uint8_t>* pdu);

// The security indications the OS reads from the driver, decoded in the order indicated:
// TKIP MIC failures and PMKID candidate lists; an indication that does not decode is
// named in `errors` ("<status name>: <why>").
struct SecurityIndications {
  std::vector<supplicant::TkipMicFailure> micFailures;
  std::vector<std::vector<supplicant::PmkidCandidate>> candidateLists;
  std::vector<std::string> errors;
};
// Those of `log` (the host's status log) from `from` on.
SecurityIndications DecodeSecurityIndications(const std::vector<StatusRecord>& log, size_t from = 0);

struct OsSecurityRoadConfig {
  supplicant::Protocol protocol = supplicant::Protocol::Wpa2;
  uint32_t pairwiseCipher = kCipherCcmp, groupCipher = kCipherCcmp;
  std::string passphrase, ssid;  // the PSK comes from these
  MacAddress bssid{}, own{};
  std::vector<uint8_t> ownElement;  // the RSN or WPA element of the association request
  std::vector<uint8_t> apElement;   // the AP's, from its beacon; empty: not compared
  std::function<void(uint8_t* out, size_t length)> random;  // empty: the supplicant's own
};

// A key OID the road set, with its result.
struct KeyOidStep {
  NDIS_OID oid = 0;
  std::vector<uint8_t> data;
  OidResult result;
};

class OsSecurityRoad {
 public:
  OsSecurityRoad(const OsSecurityRoadConfig& config, OsSecurityIo io);
  ~OsSecurityRoad();
  OsSecurityRoad(const OsSecurityRoad&) = delete;
  OsSecurityRoad& operator=(const OsSecurityRoad&) = delete;

  // False when the passphrase or SSID gives no PSK (nothing is handed on then).
  bool ready() const { return supplicant_ != nullptr; }
  // One frame the driver indicated: true when it carried EAPOL and went to the supplicant
  // (what it did is appended to results()).
  bool Receive(const std::vector<uint8_t>& frame);
  // The records of `receives` from `*mark` on, each through Receive(); *mark moves past
  // them. The number of EAPOL frames handed on.
  size_t Poll(const std::vector<ReceiveRecord>& receives, size_t* mark);

  const std::vector<supplicant::RxResult>& results() const { return results_; }
  const std::vector<KeyOidStep>& keyOids() const { return keyOids_; }

 private:
  void Send(const std::vector<uint8_t>& pdu);
  void SetKey(NDIS_OID oid, const std::vector<uint8_t>& data);
  void OnPairwiseKey(const supplicant::PairwiseKey& k);
  void OnGroupKey(const supplicant::GroupKey& k);

  OsSecurityRoadConfig config_;
  OsSecurityIo io_;
  std::unique_ptr<supplicant::Supplicant> supplicant_;
  std::vector<supplicant::RxResult> results_;
  std::vector<KeyOidStep> keyOids_;
};

}  // namespace platform::ndis::host::dot11
