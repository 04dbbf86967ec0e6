/*
 * Carries a PSK key handshake between the adapter and the supplicant. Received frames come in
 * through Poll or Receive, EapolPduOf strips them to the EAPOL PDU, and the supplicant answers
 * through callbacks set up in the constructor. Its PDUs are wrapped in 802.11 headers and sent,
 * and its keys are encoded and set by OID, each step being recorded with its result. Apart from
 * that, the driver's security indications are decoded from the status log.
 */
#include "platform/ndis/host/os_security.h"

#include <cstring>

namespace platform::ndis::host::dot11 {
namespace {

// The first six of the eight LLC/SNAP bytes; the ethertype fills the last two.
constexpr uint8_t kSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

// The TKIP key field of a 32-byte key: the temporal key, then the two Michael keys.
std::vector<uint8_t> KeyField(uint32_t cipher, uint64_t iv48, const std::vector<uint8_t>& key) {
  // Bytes 0-15 are the temporal key and 16-31 the Michael keys, which the encoder takes
  // separately.
  if (cipher == kCipherTkip && key.size() == 32)
    return EncodeTkipKey(iv48, std::vector<uint8_t>(key.begin(), key.begin() + 16),
                         std::vector<uint8_t>(key.begin() + 16, key.end()));
  return EncodeCcmpKey(iv48, key);
}

}  // namespace

// Both functions hold a reference to the adapter, so it must outlive the returned object and any
// road built on it.
OsSecurityIo IoOf(HostAdapter& adapter) {
  OsSecurityIo io;
  io.send = [&adapter](const std::vector<uint8_t>& frame) {
    SendSpec spec;
    spec.frame = frame;
    adapter.Send(spec);
  };
  io.set = [&adapter](NDIS_OID oid, const std::vector<uint8_t>& data) { return adapter.Set(oid, data); };
  return io;
}

bool EapolPduOf(const std::vector<uint8_t>& frame, std::vector<uint8_t>* pdu) {
  if (frame.size() < 24) return false;
  const uint8_t fc0 = frame[0], fc1 = frame[1];
  // 0x08 (data) and 0x88 (QoS data) pass; 0x48 (null function) has the no-data bit and is refused.
  if ((fc0 & 0x0C) != 0x08 || (fc0 & 0x40)) return false;  // a data frame that carries data
  size_t header = (fc1 & 0x03) == 0x03 ? 30 : 24;
  if (fc0 & 0x80) header += (fc1 & 0x80) ? 6 : 2;  // QoS control, and the HT control with Order
  // Keeps the comparisons below inside the frame. A QoS frame without Order has a 26-byte header,
  // so it needs 34 bytes, and its PDU starts at byte 34.
  if (frame.size() < header + 8) return false;
  if (std::memcmp(frame.data() + header, kSnap, 6) != 0) return false;
  if (frame[header + 6] != (kEtherTypeEapol >> 8) || frame[header + 7] != (kEtherTypeEapol & 0xFF)) return false;
  pdu->assign(frame.begin() + static_cast<std::ptrdiff_t>(header + 8), frame.end());
  return true;
}

SecurityIndications DecodeSecurityIndications(const std::vector<StatusRecord>& log, size_t from) {
  SecurityIndications out;
  for (size_t i = from; i < log.size(); i++) {
    const StatusRecord& s = log[i];
    if (s.private_code) continue;
    std::string error;
    if (s.code == NDIS_STATUS_DOT11_TKIPMIC_FAILURE) {
      supplicant::TkipMicFailure f;
      if (supplicant::DecodeTkipMicFailure(s.buffer, &f, &error))
        out.micFailures.push_back(f);
      else
        out.errors.push_back(StatusName(s.code) + ": " + error);
    } else if (s.code == NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST) {
      std::vector<supplicant::PmkidCandidate> list;
      if (supplicant::DecodePmkidCandidateList(s.buffer, &list, &error))
        out.candidateLists.push_back(std::move(list));
      else
        out.errors.push_back(StatusName(s.code) + ": " + error);
    }
  }
  return out;
}

OsSecurityRoad::OsSecurityRoad(const OsSecurityRoadConfig& config, OsSecurityIo io)
    : config_(config), io_(std::move(io)) {
  supplicant::SupplicantConfig c;
  c.protocol = config_.protocol;
  c.pairwiseCipher = config_.pairwiseCipher;
  c.groupCipher = config_.groupCipher;
  c.pmk = supplicant::PskFromPassphrase(config_.passphrase,
                                         std::vector<uint8_t>(config_.ssid.begin(), config_.ssid.end()));
  // Without a PSK supplicant_ stays null: ready() is false and Receive turns every frame away.
  if (c.pmk.empty()) return;
  c.aa = config_.bssid;
  c.spa = config_.own;
  c.ownElement = config_.ownElement;
  c.apElement = config_.apElement;
  c.random = config_.random;
  // The callbacks hold `this`, so the road must stay at one address; the header deletes copying
  // for it.
  c.send = [this](const supplicant::Bytes& pdu) { Send(pdu); };
  c.onPairwiseKey = [this](const supplicant::PairwiseKey& k) { OnPairwiseKey(k); };
  c.onGroupKey = [this](const supplicant::GroupKey& k) { OnGroupKey(k); };
  supplicant_ = std::make_unique<supplicant::Supplicant>(std::move(c));
}

OsSecurityRoad::~OsSecurityRoad() = default;

bool OsSecurityRoad::Receive(const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> pdu;
  if (!supplicant_ || !EapolPduOf(frame, &pdu)) return false;
  results_.push_back(supplicant_->Receive(pdu));
  return true;
}

size_t OsSecurityRoad::Poll(const std::vector<ReceiveRecord>& receives, size_t* mark) {
  size_t n = 0;
  // The mark moves past every record, EAPOL or not, so repeated polls of a growing list hand no
  // frame on twice.
  for (; *mark < receives.size(); ++*mark) n += Receive(receives[*mark].data) ? 1 : 0;
  return n;
}

// The 24-byte header is followed by LLC/SNAP at 24, the ethertype at 30 and the PDU at 32.
// Duration and sequence control stay zero.
void OsSecurityRoad::Send(const std::vector<uint8_t>& pdu) {
  // Data, ToDS: to the AP, from this station, its destination the AP itself.
  std::vector<uint8_t> f(24 + 8 + pdu.size(), 0);
  f[0] = 0x08;
  f[1] = 0x01;
  std::memcpy(&f[4], config_.bssid.data(), 6);
  std::memcpy(&f[10], config_.own.data(), 6);
  std::memcpy(&f[16], config_.bssid.data(), 6);
  std::memcpy(&f[24], kSnap, 6);
  f[30] = kEtherTypeEapol >> 8;
  f[31] = kEtherTypeEapol & 0xFF;
  if (!pdu.empty()) std::memcpy(&f[32], pdu.data(), pdu.size());
  if (io_.send) io_.send(f);
}

void OsSecurityRoad::SetKey(NDIS_OID oid, const std::vector<uint8_t>& data) {
  // The step is recorded even without a `set` function; its result then keeps its defaults.
  KeyOidStep s{oid, data, {}};
  if (io_.set) s.result = io_.set(oid, data);
  keyOids_.push_back(std::move(s));
}

void OsSecurityRoad::OnPairwiseKey(const supplicant::PairwiseKey& k) {
  KeyMappingKey m;
  m.peer = k.peer;
  m.algorithm = k.cipher;
  m.direction = kDirectionBoth;
  // A pairwise key starts with its counter at 0, while a group key may already be in use and takes
  // the counter that came with it.
  m.key = KeyField(k.cipher, 0, k.key);
  SetKey(kOidCipherKeyMappingKey, EncodeKeyMappingKeys({m}));
}

void OsSecurityRoad::OnGroupKey(const supplicant::GroupKey& k) {
  DefaultKey d;
  d.index = k.keyId;
  d.algorithm = k.cipher;
  d.key = KeyField(k.cipher, k.rsc, k.key);
  SetKey(kOidCipherDefaultKey, EncodeDefaultKey(d));
}

}  // namespace platform::ndis::host::dot11
