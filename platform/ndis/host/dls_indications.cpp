/*
 * Filters status records for three private direct-link codes, decodes the peer and value, and
 * words them as one line. DescribeDlsIndication leaves all checking to DecodeDlsIndication and
 * returns an empty string for what that refuses.
 */
#include "platform/ndis/host/dls_indications.h"

#include <cstdio>
#include <cstring>

namespace platform::ndis::host {
namespace {

const char* confirmText(uint32_t v) {
  switch (v) {
    case 0: return "established";
    case 1: return "already requested";
    case 2: return "not started";
    case 4: return "no response";
    case 5: return "invalid peer or parameters";
    case 6: return "not allowed in the BSS";
    case 7: return "peer not in the BSS";
    case 8: return "peer not a QoS station";
    case 9: return "declined";
    default: return "unknown";
  }
}

}  // namespace

std::optional<DlsNotice> DecodeDlsIndication(const StatusRecord& r) {
  // The exact size, a 4-byte head and 12 data bytes, keeps the fixed offsets below in bounds.
  if (!r.private_code || r.buffer.size() != 4 + 12) return std::nullopt;
  const uint16_t code = *r.private_code;
  if (code != kDlsIndConfirm && code != kDlsIndTeardownConfirm && code != kDlsIndDirect) return std::nullopt;
  const uint8_t* p = r.buffer.data() + 4;
  DlsNotice n;
  n.code = code;
  std::memcpy(n.peer.data(), p, 6);
  // The top byte is widened to unsigned first, so shifting it by 24 cannot reach an int's sign
  // bit. Bytes 6 and 7 are skipped.
  n.value = p[8] | p[9] << 8 | p[10] << 16 | static_cast<uint32_t>(p[11]) << 24;
  return n;
}

std::string DescribeDlsIndication(const StatusRecord& r) {
  const auto n = DecodeDlsIndication(r);
  if (!n) return {};
  char peer[18];
  snprintf(peer, sizeof peer, "%02x:%02x:%02x:%02x:%02x:%02x", n->peer[0], n->peer[1], n->peer[2], n->peer[3],
           n->peer[4], n->peer[5]);
  char text[96];
  // The value's meaning depends on the code: 0 reads as established, done or through the AP.
  if (n->code == kDlsIndConfirm)
    snprintf(text, sizeof text, "DLS confirm %s: %u %s", peer, n->value, confirmText(n->value));
  else if (n->code == kDlsIndTeardownConfirm)
    snprintf(text, sizeof text, "DLS teardown confirm %s: %u %s", peer, n->value,
             n->value == 0 ? "done" : "no request recorded");
  else
    snprintf(text, sizeof text, "DLS direct %s: %u %s", peer, n->value, n->value ? "direct" : "through the AP");
  return text;
}

}  // namespace platform::ndis::host
