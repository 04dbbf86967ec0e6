// Direct links on the simulated air: the DLS side of the second station of the serving
// AP's BSS (DlsPeer, BssNeighbour::Dls()) and of the serving AP (ApDls, ServingAp::Dls()).
// Both decode and encode DLS bodies with dls_frames.h, their own codec.
//
// The second station answers a DLS Request addressed to it as its settings say (accept
// with its rates and capability, decline with 37, or stay silent), starts requests of its
// own, tears links down with a reason, and sends and takes direct data frames (ToDS and
// FromDS clear, address 1 the peer, address 2 the sender, address 3 the BSSID). Every DLS
// frame and every direct frame it takes or sends is recorded. Its DLS frames go to the AP
// (address 1 and 3 the BSSID) as management action frames.
//
// The serving AP takes DLS frames of associated stations and relays each, body
// unchanged, to the station the body names (request and teardown: the destination;
// response: the source, the initiator), from its BSSID. A request for a station that is
// not associated to it is answered by the AP itself with 49; with an answer set, every
// request is answered by the AP with that status (48, 49 or 50) and nothing is relayed.
// Answers and relays go out after the AP's delay; the AP records what it took.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/air/dls_frames.h"
#include "sim/air/medium.h"

namespace sim::air {

class ServingAp;

enum class DlsAnswer { kAccept, kDecline, kSilent };

// How the second station answers and what it advertises.
struct DlsPeerSettings {
  DlsAnswer answer = DlsAnswer::kAccept;
  // Its rates (500 kbit/s units, bit 7 basic), in its rates elements.
  std::vector<uint8_t> rates = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
  uint16_t capability = 0x0200;  // QoS
  // µs between taking a frame and airing the answer (virtual time).
  uint32_t delayUs = 500;
};

// A DLS frame the second station took (relayed to it) or sent, decoded by its kind.
struct DlsPeerFrame {
  int64_t time = 0;         // virtual ticks
  bool sent = false;        // false: taken
  Mac transmitter{};        // address 2 of the frame
  std::vector<uint8_t> body;  // from the category byte
  std::optional<DlsRequest> request;
  std::optional<DlsResponse> response;
  std::optional<DlsTeardown> teardown;
};

// A link as the second station holds it. A request of its own waits for the response;
// a response of status 0 (or its acceptance of a request) makes it established; a
// teardown either way, or a response of another status, forgets it.
struct DlsPeerLink {
  Mac peer{};
  uint16_t timeout = 0;  // seconds, as requested
  bool initiator = false;
  bool established = false;
  std::optional<uint16_t> status;  // the response's status, once one came
};

// A data frame with ToDS and FromDS clear, taken from or sent to a link peer.
struct DirectFrame {
  int64_t time = 0;
  uint16_t frameControl = 0;
  Mac addr1{}, addr2{}, addr3{};
  std::vector<uint8_t> frame;  // as aired, header first
};

// The second station's DLS side. Thread-safe; answers are aired with no lock held.
class DlsPeer {
 public:
  DlsPeer(Medium& medium, const Mac& address, const Mac& bssid, uint16_t channel, uint32_t rate);
  ~DlsPeer();
  DlsPeer(const DlsPeer&) = delete;
  DlsPeer& operator=(const DlsPeer&) = delete;

  void SetSettings(const DlsPeerSettings& settings);
  DlsPeerSettings Settings();
  void SetAnswer(DlsAnswer answer);

  // Airs at once, through the AP, and returns the body sent:
  // a DLS Request to `peer` with its rates and capability (the link waits for the answer);
  std::vector<uint8_t> Request(const Mac& peer, uint16_t timeoutSec);
  // a DLS Teardown to `peer` with `reason` (the link is forgotten);
  std::vector<uint8_t> Teardown(const Mac& peer, uint16_t reason);
  // any body as given (a short or lying frame); nothing of the links changes.
  std::vector<uint8_t> SendBody(const std::vector<uint8_t>& body);
  // A data frame straight to `peer` carrying an LLC/SNAP header and `payload` bytes (QoS
  // data of `tid` when given); aired at once, returns the frame.
  std::vector<uint8_t> SendDirect(const Mac& peer, size_t payload, std::optional<uint8_t> tid = {});

  // What it took and sent, in order.
  std::vector<DlsPeerFrame> Frames();
  std::vector<DirectFrame> DirectTaken();
  std::vector<DirectFrame> DirectSent();
  std::optional<DlsPeerLink> Link(const Mac& peer);
  std::vector<DlsPeerLink> Links();
  void ClearRecords();

  // BssNeighbour's receive path: a management action frame of category 2, or a data
  // frame with both DS bits clear. True when the frame was one of these.
  bool Take(const std::vector<uint8_t>& frame);

 private:
  void Record(bool sent, const Mac& transmitter, const std::vector<uint8_t>& body);
  std::vector<uint8_t> ActionFrame(const std::vector<uint8_t>& body);
  void AirLater(std::vector<uint8_t> frame);

  Medium& medium_;
  Mac address_;
  Mac bssid_;
  uint16_t channel_;
  uint32_t rate_;
  std::mutex mu_;
  DlsPeerSettings settings_;
  std::vector<DlsPeerFrame> frames_;
  std::vector<DirectFrame> directTaken_, directSent_;
  std::vector<DlsPeerLink> links_;
  std::vector<uint64_t> pending_;
  uint16_t sequence_ = 0x800;
  uint16_t qosSequence_[16] = {};
};

// A DLS frame the AP took from a station, what it did with it.
struct ApDlsHeard {
  int64_t time = 0;
  Mac from{};                 // address 2
  std::vector<uint8_t> body;  // from the category byte
  uint8_t action = 0;
  std::optional<Mac> relayedTo;         // the station it went on to
  std::optional<uint16_t> answered;     // the status of the AP's own response
};

// The serving AP's DLS side; its state lives under the AP's lock.
struct ApDlsSettings {
  // Set: every DLS Request is answered by the AP with this status (48, 49 or 50).
  std::optional<uint16_t> answer;
  uint32_t delayUs = 500;
};

}  // namespace sim::air
