// DLS action bodies (category byte first) from the simulated stations' encoder
// (sim/air/dls_frames.h), one body per file: requests, responses of each status and
// length, teardowns of each reason, and the rates elements the rate match walks.
//   dls_seeds <directory>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "sim/air/dls_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace sim::air;

// In the requests and teardowns below, the first address is the destination and the second the
// source; the responses carry the pair the other way round.
const DlsMac kOwn = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
const DlsMac kPeer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
// The top bit marks a basic rate and the low seven bits count units of 500 kbit/s: 0x82 is a basic
// 1 Mbit/s, 0x0C a plain 6 Mbit/s. Only the first four entries are basic.
const Bytes kRates = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};

// Takes its argument by value, so the caller's full body stays usable for later seeds. n must not
// exceed the body's size, because resize would then pad with zeros instead of cutting.
Bytes Cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dls_seeds <directory>\n");
    return 2;
  }
  std::vector<std::pair<std::string, Bytes>> seeds;
  const Bytes rates = DlsRatesElements(kRates);
  const Bytes request = EncodeDlsRequest({kOwn, kPeer, 0x0200, 30, rates});
  seeds.emplace_back("request", request);
  seeds.emplace_back("request_other_destination", EncodeDlsRequest({kPeer, kPeer, 0x0200, 30, rates}));
  // Category, action and two addresses take 14 bytes, so 15 ends the body halfway through the
  // 16-bit capability field.
  seeds.emplace_back("request_15_bytes", Cut(request, 15));
  // Neither 0x0C (6 Mbit/s) nor 0x12 (9 Mbit/s) has the basic bit set.
  seeds.emplace_back("request_no_common_basic_rate", EncodeDlsRequest({kOwn, kPeer, 0, 0, DlsRatesElements({0x0C, 0x12})}));
  // A basic 7 Mbit/s rate (not a rate of the table), then a valid extended element.
  seeds.emplace_back("request_unknown_basic_rate",
                     EncodeDlsRequest({kOwn, kPeer, 0, 30, Bytes{1, 2, 0x8E, 0x82, 50, 2, 0x30, 0x6C}}));
  // Element 3 sits between the rates (1) and extended rates (50) elements, so a walk has to step
  // over it by its length to reach the second one.
  seeds.emplace_back("request_foreign_element",
                     EncodeDlsRequest({kOwn, kPeer, 0, 30, Bytes{1, 1, 0x82, 3, 1, 6, 50, 1, 0x6C}}));
  // The element states 9 bytes but only two follow.
  seeds.emplace_back("request_element_past_end", EncodeDlsRequest({kOwn, kPeer, 0, 30, Bytes{1, 9, 0x82, 0x84}}));
  const Bytes accepted = EncodeDlsResponse({kDlsStatusSuccess, kPeer, kOwn, 0x0200, rates});
  seeds.emplace_back("response_accepted", accepted);
  seeds.emplace_back("response_accepted_20_bytes", Cut(accepted, 20));
  for (uint16_t status : {kDlsStatusDeclined, kDlsStatusInvalidParameters, kDlsStatusNotAllowed, kDlsStatusNotPresent,
                          kDlsStatusNotQos, uint16_t(1)})
    seeds.emplace_back("response_status_" + std::to_string(status), EncodeDlsResponse({status, kPeer, kOwn, 0, {}}));
  seeds.emplace_back("response_other_initiator", EncodeDlsResponse({kDlsStatusSuccess, kPeer, kPeer, 0x0200, rates}));
  for (uint16_t reason : {kDlsReasonLeaving, kDlsReasonDeclined, kDlsReasonInvalid, kDlsReasonTimeout,
                          kDlsReasonPeerUnreachable, uint16_t(1)})
    seeds.emplace_back("teardown_reason_" + std::to_string(reason), EncodeDlsTeardown({kOwn, kPeer, reason}));
  // A whole teardown is 16 bytes, so this one loses the second byte of its reason code.
  seeds.emplace_back("teardown_15_bytes", Cut(EncodeDlsTeardown({kOwn, kPeer, kDlsReasonTimeout}), 15));
  for (const auto& [name, bytes] : seeds) {
    const std::string path = std::string(argv[1]) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The file is closed before the write result is looked at, so the handle is released on a
    // short write too, and a failure while flushing buffered bytes also counts.
    if (std::fclose(f) != 0 || !ok) return 1;
  }
  return 0;
}
