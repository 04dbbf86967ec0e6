// A simulated access point: its beacons and probe responses (SimAccessPoint), the
// management frames of a link (authentication, (re)association, deauthentication and
// disassociation), decoded and encoded here from the standard layouts (never by the
// driver's builders), and ServingAp, the access point on the medium that answers a
// station's authentication and (re)association, keeps per-station state, beacons on the
// virtual clock and can be told to misbehave.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <map>
#include <tuple>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/air/ap_authenticator.h"
#include "sim/air/ap_block_ack.h"
#include "sim/air/ap_qos.h"
#include "sim/air/ap_tspec.h"
#include "sim/air/medium.h"
#include "sim/air/rogue_report.h"

namespace sim::air {

struct ApVendorElement {
  uint8_t oui[3];
  uint8_t type;
  std::vector<uint8_t> data;  // after the type byte
};

// A suite selector of an RSN or WPA element: OUI and type.
struct ApSuite {
  uint8_t oui[3];
  uint8_t type;
};
// Selectors under the three OUIs an element may use: 00-0F-AC (RSN), 00-50-F2 (WPA),
// 00-40-96. Cipher types 1 WEP-40, 2 TKIP, 4 CCMP, 5 WEP-104, 0 use group; AKM types 1
// 802.1X, 2 PSK.
ApSuite RsnSuite(uint8_t type);
ApSuite WpaSuite(uint8_t type);
ApSuite CcxSuite(uint8_t type);

// The fields of an RSN element (802.11 9.4.2.25: version, group cipher suite, pairwise
// suite count and list, AKM suite count and list, RSN capabilities) or of a WPA element
// (the same fields after 00-50-F2-01, up to the AKM list). The element ends after the
// version when `group` is unset, after the group suite when `pairwise` is unset, after
// the pairwise list when `akm` is unset, after the AKM list when `capabilities` is
// unset. Faults: a count other than the list's size, and bytes cut off the end.
struct ApSecurityElement {
  uint16_t version = 1;
  std::optional<ApSuite> group;
  std::optional<std::vector<ApSuite>> pairwise;
  std::optional<uint16_t> pairwiseCount;  // unset: the list's size
  std::optional<std::vector<ApSuite>> akm;
  std::optional<uint16_t> akmCount;
  std::optional<uint16_t> capabilities;   // bit 0 pre-authentication
  size_t cut = 0;

  // The element's body (after id and length; for WPA after the OUI and type too).
  std::vector<uint8_t> Body() const;
  // An RSN element of one cipher for group and pairwise, one AKM.
  static ApSecurityElement Rsn(uint8_t cipher, uint8_t akm, bool preauth = false);
  static ApSecurityElement Wpa(uint8_t cipher, uint8_t akm);
};

struct ApConfig {
  uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::vector<uint8_t> ssid = {'s', 'i', 'm'};
  bool hidden = false;          // beacons carry an empty SSID
  bool ibss = false;            // capability IBSS instead of ESS
  bool privacy = false;
  uint16_t beaconInterval = 100;
  uint8_t channel = 6;
  int dsChannel = -1;           // the DS Parameter Set's channel (-1: the channel; 0: none)
  std::vector<uint8_t> rates = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};  // bit 7 = basic
  std::vector<uint8_t> extendedRates = {0x30, 0x48, 0x60, 0x6C};
  uint8_t dtimPeriod = 1;
  // TIM partial virtual bitmap byte (-1: one that changes with the time stamp); bit 0 of
  // the bitmap control is set with `timMulticast` (group frames buffered).
  int timBitmap = -1;
  bool timMulticast = false;
  bool erp = true;
  bool rsn = false;
  bool wpa = false;
  bool wmm = false;             // a WMM element of subtype 0 that carries parameter records
  // A QoS dialect (ap_qos.h): its elements in beacons and probe responses, its capability
  // bits, and its answer to a station that asks for it in its (re)association request.
  ApQos qos;
  int ht = 0;                   // 0 none, 1 standard, 2 wrapped in 00-17-35
  uint8_t htPrimary = 0;        // 0: the channel
  bool quiet = false;
  bool channelSwitch = false;
  bool country = false;
  int capability = -1;          // the capability field as given (-1: ESS or IBSS, privacy when secured)
  // BSS Load (id 11): station count, channel utilization (of 255), available admission
  // capacity (units of 32 us/s).
  struct BssLoad {
    uint16_t stations = 0;
    uint8_t utilization = 0;
    uint16_t capacity = 0;
  };
  std::optional<BssLoad> bssLoad;
  int ccxVersion = -1;          // 00-40-96 type-3 version element (-1: none)
  int levelDbm = -50;           // the level the station receives it at (RxModel::SetLevel)
  std::vector<std::vector<uint8_t>> s53Ssids;  // extra SSIDs of a 00-50-F2 type-5 element
  std::vector<ApVendorElement> vendor;
  std::vector<std::vector<uint8_t>> extra;     // whole elements appended as they are
  // Security elements: each given one takes the place of the fixed element of `rsn` or
  // `wpa` (and sets privacy as they do).
  std::optional<ApSecurityElement> rsnElement;
  std::optional<ApSecurityElement> wpaElement;
  // An Aironet element (id 133, 30 bytes) whose flags byte (byte 10 of the element, id
  // first) is this: 0x08 CKIP message integrity, 0x10 key permutation. -1: none.
  int aironetFlags = -1;
  bool wps = false;             // a Wi-Fi Protected Setup element (00-50-F2 type 4)
  // A PSK network: with an RSN element (`rsn`, `rsnElement`) the AP runs the WPA2 4-way
  // handshake with CCMP, else with a WPA element the WPA one with TKIP (ServingAp). Read at
  // the first association.
  std::string passphrase;
  // Faults.
  bool shortElements = false;   // HT, TIM, IBSS parameters one byte long
  bool pastBody = false;        // the last element claims one byte more than the body holds
  bool ssid33 = false;          // an SSID element of 33 bytes
  int repeatKind = 0;           // 26 vendor elements of this one kind (0: none)
};

// Several serving APs on one medium, each from its named fields (declared below).
class ServingAp;
class ApScene {
 public:
  explicit ApScene(Medium& medium) : medium_(medium) {}
  ServingAp& Add(ApConfig config);
  ServingAp* Find(const Mac& bssid);
  const std::vector<std::unique_ptr<ServingAp>>& Aps() const { return aps_; }

 private:
  Medium& medium_;
  std::vector<std::unique_ptr<ServingAp>> aps_;
};

class SimAccessPoint {
 public:
  explicit SimAccessPoint(ApConfig config) : c_(std::move(config)) {}
  ApConfig& config() { return c_; }
  const ApConfig& config() const { return c_; }
  // A whole frame, header first. `tsf` is the time stamp; the TIM bitmap changes with it.
  std::vector<uint8_t> Beacon(uint64_t tsf) const;
  std::vector<uint8_t> ProbeResponse(uint64_t tsf, const uint8_t destination[6]) const;
  // The elements only (after the 12 fixed bytes).
  std::vector<uint8_t> Elements(bool probeResponse, uint64_t tsf) const;

 private:
  std::vector<uint8_t> Frame(uint8_t subtype, const uint8_t destination[6], uint64_t tsf, bool probe) const;
  ApConfig c_;
};

// Named-field presets: an AP of `ssid` (text; "" for none) on `channel` with its BSSID.
// Channels above 14 are 5 GHz: OFDM rates only (6, 12, 24 basic), no ERP, no extended
// rates. The other fields keep ApConfig's defaults for the caller to change.
ApConfig NamedAp(const std::string& ssid, const Mac& bssid, uint8_t channel);
// The BSSID of a configuration.
Mac BssidOf(const ApConfig& config);

// ---- Management frames of a link ------------------------------------------------------

// Frame-control words (subtype bits, type management) as they appear in the 16-bit word.
constexpr uint16_t kFcAssocRequest = 0x0000, kFcAssocResponse = 0x0010, kFcReassocRequest = 0x0020,
                   kFcReassocResponse = 0x0030, kFcProbeRequest = 0x0040, kFcProbeResponse = 0x0050,
                   kFcDisassoc = 0x00A0, kFcAuthentication = 0x00B0, kFcDeauth = 0x00C0, kFcAction = 0x00D0;

constexpr uint8_t kIeSsid = 0, kIeRates = 1, kIeChallenge = 16, kIeHtCapabilities = 45, kIeExtendedRates = 50,
                  kIeHtOperation = 61, kIeVendor = 221;

// Status and reason codes the AP uses.
constexpr uint16_t kStatusSuccess = 0;
constexpr uint16_t kStatusUnspecifiedFailure = 1;
constexpr uint16_t kStatusUnsupportedAlgorithm = 13;
// kStatusChallengeFailure (15) is ap_authenticator.h's.
constexpr uint16_t kStatusApFull = 17;
constexpr uint16_t kReasonUnspecified = 1;
constexpr uint16_t kReasonClass2FromUnauthenticated = 6;
constexpr uint16_t kReasonClass3FromUnassociated = 7;
constexpr uint16_t kReasonLeaving = 3;
// A short name of an 802.11 reason code (deauthentication, disassociation, DELBA); nullptr
// for a code not named.
const char* ReasonName(uint16_t reason);

// The 24-byte header of a management frame.
struct MgmtHeader {
  uint16_t frameControl = 0;
  uint16_t duration = 0;
  Mac addr1{}, addr2{}, addr3{};
  uint16_t sequenceControl = 0;
};

struct Element {
  uint8_t id = 0;
  std::vector<uint8_t> body;
};

// Splits `bytes` from `at` into elements; nullopt when one runs past the end.
std::optional<std::vector<Element>> ParseElements(const std::vector<uint8_t>& bytes, size_t at);
// {id, length, body...} of each element, in order.
std::vector<uint8_t> EncodeElements(const std::vector<Element>& elements);

// Authentication: algorithm, transaction sequence, status, then elements (the challenge
// text, id 16). A protected frame (WEP, frame 3 of shared key) keeps its body as it came:
// `protectedFrame` set, the fields left 0, `body` the bytes after the header.
struct AuthFrame {
  MgmtHeader header;
  bool protectedFrame = false;
  uint16_t algorithm = 0;
  uint16_t sequence = 0;
  uint16_t status = 0;
  std::vector<Element> elements;
  std::vector<uint8_t> body;
  // The challenge text, when the frame carries element 16.
  std::optional<std::vector<uint8_t>> Challenge() const;
};

// (Re)association request: capability, listen interval, the current AP (reassociation
// only), then the elements in the order they came.
struct AssocRequest {
  MgmtHeader header;
  bool reassociation = false;
  uint16_t capability = 0;
  uint16_t listenInterval = 0;
  Mac currentAp{};
  std::vector<Element> elements;
  std::vector<uint8_t> ElementIds() const;
  const Element* Find(uint8_t id) const;
  // A vendor-specific element (221) with this OUI and type byte, if any.
  const Element* FindVendor(const uint8_t oui[3], uint8_t type) const;
};

// The first WMM element (00-50-F2, type 2, version 1) of `subtype` among `elements`;
// nullptr when there is none.
const Element* FindWmm(const std::vector<Element>& elements, uint8_t subtype);

// The station's QoS elements of a (re)association request, as the AP decodes them.
struct ApQosRequest {
  uint16_t capability = 0;               // bit 9 QoS, bit 11 APSD, 14 and 15 block ack
  std::optional<uint8_t> qosCapability;  // the QoS Capability element's QoS info
  std::optional<uint8_t> wmmInfo;        // the WMM information element's QoS info
  bool wmmSa = false;                    // a WMM subtype-5 element
  uint32_t qosElements = 0;              // QoS Capability and WMM elements in the request
  bool Dot11e() const { return (capability & kCapabilityQos) || qosCapability; }
};
ApQosRequest DecodeQosRequest(const AssocRequest& request);

// (Re)association response: capability, status, association id (as sent, bits 14-15
// set), then the elements.
struct AssocResponse {
  MgmtHeader header;
  bool reassociation = false;
  uint16_t capability = 0;
  uint16_t status = 0;
  uint16_t aid = 0;
  std::vector<Element> elements;
};

// Deauthentication or disassociation: the reason code.
struct DeauthFrame {
  MgmtHeader header;
  bool disassociation = false;
  uint16_t reason = 0;
};

// Decoders of whole frames (header first, no FCS); nullopt when the frame is not of the
// kind, is short, or an element runs past its end.
std::optional<MgmtHeader> DecodeMgmtHeader(const std::vector<uint8_t>& frame);
std::optional<AuthFrame> DecodeAuth(const std::vector<uint8_t>& frame);
std::optional<AssocRequest> DecodeAssocRequest(const std::vector<uint8_t>& frame);
std::optional<AssocResponse> DecodeAssocResponse(const std::vector<uint8_t>& frame);
std::optional<DeauthFrame> DecodeDeauth(const std::vector<uint8_t>& frame);

// Encoders: a whole frame with addresses 1-3 as given and sequence number `sequence`.
std::vector<uint8_t> EncodeAuth(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence, uint16_t algorithm,
                                uint16_t transaction, uint16_t status, const std::vector<Element>& elements = {});
std::vector<uint8_t> EncodeAssocRequest(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence,
                                        const AssocRequest& request);
std::vector<uint8_t> EncodeAssocResponse(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence,
                                         bool reassociation, uint16_t capability, uint16_t status, uint16_t aid,
                                         const std::vector<Element>& elements);
std::vector<uint8_t> EncodeDeauth(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence, bool disassociation,
                                  uint16_t reason);

// ---- HT action frames ---------------------------------------------------------------------

constexpr uint8_t kHtActionCategory = 7;
constexpr uint8_t kHtActionNotifyWidth = 0, kHtActionSmPowerSave = 1;

// One HT action: the action byte, the bytes after it, and optionally forged addresses 2
// (transmitter) and 3 (BSSID); unset, both are the AP's BSSID.
struct HtAction {
  uint8_t action = kHtActionNotifyWidth;
  std::vector<uint8_t> parameters;
  std::optional<Mac> transmitter;
  std::optional<Mac> bssid;
  // Notify channel width: 0 20 MHz, 1 any width.
  static HtAction NotifyWidth(uint8_t width);
  // SM power save, 3-byte form: the power control byte (bit 0 enabled, bit 1 dynamic).
  static HtAction SmPowerSave(bool enabled, bool dynamic);
  // The older 4-byte form: an enabled byte and a mode byte (1 dynamic), as given.
  static HtAction SmPowerSaveOld(uint8_t enabled, uint8_t mode);
};

// A whole action frame (header first) with addresses 1-3 as given.
std::vector<uint8_t> EncodeHtAction(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence,
                                    const HtAction& action);

// ---- The serving access point -----------------------------------------------------------

// When an answer goes out: `delayUs` after the request was taken (virtual time), or never.
struct AnswerTiming {
  uint32_t delayUs = 1000;
  bool never = false;
};

// How the AP answers. Every field may be changed between attempts through SetAnswers().
struct ApAnswers {
  // Authentication frame 2: its status; with status 0 and algorithm 1 (shared key) it
  // carries `challenge` (element 16), or a fresh 128-byte one when the AP holds a key (Security(): its WEP key).
  uint16_t authStatus = kStatusSuccess;
  std::vector<uint8_t> challenge = std::vector<uint8_t>(128, 0x5C);
  // Frame 4 of shared key: its status. When the AP holds a key, frame 3 is decrypted
  // with it and its challenge checked first: 15 on a bad ICV or a wrong challenge.
  uint16_t auth4Status = kStatusSuccess;
  // (Re)association response: status (0, or 17 "AP full"), the association id (sent with
  // bits 14-15 set), the capability field, Supported and Extended Supported Rates, and
  // whether HT capabilities and operation and the WMM parameter element are added. The
  // WMM element (fixed parameters) goes only to a station whose request carried a WMM
  // information element, and only from an AP without a dialect (ApConfig::qos), whose
  // own elements answer a station that asks for them.
  uint16_t assocStatus = kStatusSuccess;
  uint16_t aid = 1;
  uint16_t capability = 0x0401;  // ESS, short slot time
  std::vector<uint8_t> rates = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
  std::vector<uint8_t> extendedRates = {0x30, 0x48, 0x60, 0x6C};
  bool ht = true;
  bool wmm = true;
  // Elements appended to the response as they are.
  std::vector<Element> extraResponseElements;
  AnswerTiming auth2, auth4, assoc;
  // A probe request addressed to the AP, for its SSID or the wildcard: the probe response
  // (the full QoS set of its dialect).
  AnswerTiming probe;
  // A station's ADDBA request (block-ack action, category 3): accepted (status 0, the
  // request's policy and TID with this buffer size, timeout and A-MSDU bit), declined
  // (status 37, the request's parameter set and timeout), or left unanswered (the
  // default, as an AP without block ack). An accepted session's receive window starts
  // at the request's starting sequence number once the response is aired.
  struct AddbaAnswer {
    enum class Kind { kAccept, kDecline, kNever } kind = Kind::kNever;
    uint16_t bufferSize = 64;
    uint16_t timeout = 0;
    bool amsdu = false;
    AnswerTiming timing;
  } addba;
  // A class-2 or class-3 frame from a station not in the state for it is dropped; with
  // this set the AP also tells the station (deauthentication reason 6 or 7, or
  // disassociation reason 7 for an authenticated station), as 802.11 has it.
  bool noticeClassErrors = true;
};

enum class StationState { kUnauthenticated, kAuthenticated, kAssociated };

// What the AP holds of one station.
struct ApStation {
  StationState state = StationState::kUnauthenticated;
  uint16_t algorithm = 0;
  bool challengeSent = false;  // shared key: frame 2 went out with a challenge
  uint16_t aid = 0;            // the AID given (bits 14-15 clear); 0 while not associated
  uint16_t listenInterval = 0;
  uint32_t associations = 0;   // successful (re)associations
  bool powerSave = false;      // the power-management bit of its last frame taken
  uint32_t nullFrames = 0;     // null data frames (subtype 4) taken
  // Of its last (re)association request: the RSN (48) or WPA (221, 00-50-F2-01) element
  // as it came, id and length first (empty when none); the PMKIDs of the RSN element; the
  // CCKM element (156, empty when none) and, when the AP holds a KRK for the station, the
  // check of its MIC (unset when it was not checked or is not a well-formed CCKM element).
  std::vector<uint8_t> securityElement;
  std::vector<std::array<uint8_t, 16>> pmkids;
  std::vector<uint8_t> cckmElement;
  std::optional<CckmCheck> cckm;
  // Its last request's QoS elements, and whether the answer gave it QoS (the AP's
  // dialect, or the fixed WMM parameters of ApAnswers::wmm).
  ApQosRequest qos;
  bool qosGranted = false;
  // A PSK network: its pairwise handshake completed and its keys are in Security().
  bool keyed = false;
};

// One management frame the AP took (addressed to its BSSID), decoded, in arrival order.
struct ApHeard {
  int64_t time = 0;  // virtual ticks
  uint16_t frameControl = 0;
  Mac from{};
  std::vector<uint8_t> frame;  // the whole frame as aired
  std::optional<AuthFrame> auth;
  std::optional<AssocRequest> assoc;    // association and reassociation requests
  std::optional<DeauthFrame> deauth;    // deauthentication and disassociation
  // Block-ack actions (category 3); unset for one whose body is short or unknown.
  std::optional<BlockAckAction> blockAck;
  bool dropped = false;                 // refused by the frame-class rule
};

// A block-ack session the AP holds with a station on one TID, in one direction.
struct ApBaSession {
  bool originator = false;     // the AP sends the data (its ADDBA request)
  uint8_t tid = 0;
  uint8_t dialogToken = 0;
  uint16_t bufferSize = 0;     // the recipient's (the response's)
  uint16_t timeout = 0;        // TU, as agreed
  bool amsdu = false;
  uint16_t startingSequence = 0;
  // Originator: the station's response came with status 0 (until then `status` is
  // unset); a response with another status ends the session.
  bool established = false;
  std::optional<uint16_t> status;
  // Recipient: the window the station's QoS data of the TID and its block-ack requests
  // go through before the AP records them.
  std::optional<BaReorderWindow> window;
};

// What the AP's own ADDBA request carries; unset fields: the TID's next QoS sequence
// number (SendData's counter) and the AP's next dialog token.
struct ApAddbaRequest {
  uint8_t tid = 0;
  uint16_t bufferSize = 64;
  bool amsdu = false;
  bool immediate = true;
  uint16_t timeout = 0;
  std::optional<uint16_t> startingSequence;
  std::optional<uint8_t> dialogToken;
};

// The access point on the medium: a Peer at its BSSID on its channel (added at
// construction, removed at destruction) that acknowledges as AccessPoint does (SetMode:
// kNeverAck makes every frame of the station end with transmit status 0x83), takes data
// frames as AccessPoint does once the sender is associated, and answers authentication and
// (re)association requests as Answers() says, each answer aired after its delay from a
// device event of the virtual clock. From construction on it beacons at every multiple of
// its beacon interval on the virtual clock (`config()`'s fields; SimAccessPoint's encoder)
// unless stopped. Frames go out at 1 Mbit/s CCK on
// 2.4 GHz channels, 6 Mbit/s on 5 GHz.
//
// Under a passphrase (ApConfig::passphrase) the AP runs its authenticator: message 1 goes
// right after each successful (re)association response, EAPOL frames travel as data frames
// behind LLC/SNAP 0x888E (protected once the AP holds the station's keys), and when the
// pairwise handshake completes the TK, GTK, key id and RSC go into Security(). Until then
// every data frame of the station but EAPOL ones in the clear is dropped and counted
// (DroppedBeforeKeys); null data frames still count for power save. The station's keys go
// when it leaves, is deauthenticated or disassociated, or associates again.
//
// Block ack (ap_block_ack.cpp, decoded and built by its own code): a station's ADDBA
// request is answered as ApAnswers::addba says; the AP sends ADDBA requests and DELBAs of
// its own; an accepted request opens a receive window at its starting sequence number,
// through which the station's QoS data of the TID and its block-ack requests pass before
// the MSDUs are recorded (in sequence order). Sessions go when the station leaves,
// authenticates or associates again.
// Thread-safe; answers and beacons are sent with no lock of the AP held.
class ServingAp : public AccessPoint {
 public:
  ServingAp(Medium& medium, ApConfig config, ApAnswers answers = {});
  ~ServingAp() override;
  ServingAp(const ServingAp&) = delete;
  ServingAp& operator=(const ServingAp&) = delete;

  bool Receive(const std::vector<uint8_t>& frame) override;

  // Test control (take effect for the next request or beacon).
  void SetAnswers(const ApAnswers& answers);
  ApAnswers Answers();
  // The beacon fields (not to be read while UpdateConfig runs on another thread).
  const ApConfig& config() const { return ap_.config(); }
  // Changes the beacon fields from the next beacon on (BSSID and channel stay as built).
  void UpdateConfig(const std::function<void(ApConfig&)>& change);
  Mac Bssid() const { return Address(); }
  uint16_t Channel() const { return channel_; }

  void StartBeaconing();
  void StopBeaconing();
  bool Beaconing();
  size_t BeaconsSent();

  // Sends a deauthentication (or disassociation) to `to` (broadcast allowed) with
  // `reason`. By default from this AP (addresses 2 and 3 the BSSID), which also drops the
  // station to unauthenticated (disassociation: authenticated). `transmitter` and `bssid`,
  // when given, forge addresses 2 and 3; a forged frame leaves the AP's state alone.
  // Aired at once; returns the frame.
  std::vector<uint8_t> SendDeauthentication(const Mac& to, uint16_t reason, std::optional<Mac> transmitter = {},
                                            std::optional<Mac> bssid = {});
  std::vector<uint8_t> SendDisassociation(const Mac& to, uint16_t reason, std::optional<Mac> transmitter = {},
                                          std::optional<Mac> bssid = {});

  // Sends an HT action to `to`, from this AP unless the action forges its addresses.
  // Aired at once; returns the frame.
  std::vector<uint8_t> SendHtAction(const Mac& to, const HtAction& action);

  // Block-ack actions to `to`, aired at once; each returns the frame. From this AP unless
  // `transmitter` forges address 2 (address 3 stays the BSSID); a forged frame leaves the
  // AP's sessions alone.
  // An ADDBA request of the AP's own (originator): its session waits for the response.
  std::vector<uint8_t> SendAddbaRequest(const Mac& to, const ApAddbaRequest& request,
                                        std::optional<Mac> transmitter = {});
  // A DELBA for `tid`: `initiator` set as the originator (ends the AP's originator
  // session), clear as the recipient (ends its recipient session).
  std::vector<uint8_t> SendDelba(const Mac& to, uint8_t tid, bool initiator, uint16_t reason,
                                 std::optional<Mac> transmitter = {});
  // Any block-ack action as given, its body cut to `length` bytes (a lying frame); the
  // AP's sessions are left alone.
  std::vector<uint8_t> SendBlockAck(const Mac& to, const BlockAckAction& action, size_t length = SIZE_MAX,
                                    std::optional<Mac> transmitter = {});
  // The AP's session with `station` on `tid` in that direction, if any.
  std::optional<ApBaSession> Session(const Mac& station, uint8_t tid, bool originator);
  // The block-ack actions the AP took from stations, decoded, in arrival order.
  std::vector<BlockAckAction> BlockAcksHeard();

  // Traffic streams (serving_ap_tspec.cpp, decoded and built by its own code, ap_tspec.h). A
  // station's ADDTS request is decoded in the AP's dialect (config().qos.dialect; WMM
  // without one) and answered as SetTsAnswer says, after the answer's delay; an admitted
  // stream is kept, its medium time charged against its access category, until a DELTS
  // of either side names it or the station leaves, authenticates or associates again.
  // Only frames of associated stations are taken (the frame-class rule).
  // The rule of access category `aci` (0-3); it also sets the ACM bit the AP advertises.
  void SetTsAdmission(uint8_t aci, const TsAdmissionRule& rule);
  TsAdmissionRule TsAdmission(uint8_t aci);
  // The answer to the next requests (TsAnswer::times of them, or all).
  void SetTsAnswer(const TsAnswer& answer);
  TsAnswer CurrentTsAnswer();
  // The streams admitted, by station, TSID and direction.
  std::vector<ApTrafficStream> TrafficStreams();
  std::optional<ApTrafficStream> TrafficStream(const Mac& station, uint8_t tsid, uint8_t direction);
  // The medium time charged against access category `aci`.
  uint32_t ChargedMediumTimeOf(uint8_t aci);
  // Reassociation: the streams a station carries in its request (DecodeReassocTspecs,
  // roam_air.h) whose user priority is in `priorities` are admitted and answered with
  // their TSPEC in the response; none by default. The streams of the station's earlier
  // association with this AP stay with a reassociation.
  void SetReassocAdmission(std::vector<uint8_t> priorities);
  // The streams of each reassociation request taken, in order.
  std::vector<std::vector<ReassocTspec>> ReassocTspecsHeard();
  // A DELTS to `to` for the stream of `tsid` (the TSID field as the request had it: the
  // user priority in WMM) and `direction`, in `dialect` (unset: the AP's) with `reason`;
  // the WMM form carries the stream's TSPEC when the AP holds it. `tsInfo`, when given,
  // is the TS Info sent in place of the stream's. From this AP (the stream goes) unless
  // `transmitter` forges address 2. Aired at once; returns the frame.
  std::vector<uint8_t> SendDelts(const Mac& to, uint8_t tsid, uint8_t direction, uint16_t reason,
                                 std::optional<ApQosDialect> dialect = {}, std::optional<Mac> transmitter = {},
                                 std::optional<uint32_t> tsInfo = {});
  // An ADDTS response or Schedule frame as given (unsolicited or forged: nothing of the
  // AP changes), and any QoS action body as it stands. Aired at once; each returns the frame.
  std::vector<uint8_t> SendAddtsResponse(const Mac& to, const AddtsResponse& response,
                                         std::optional<ApQosDialect> dialect = {},
                                         std::optional<Mac> transmitter = {});
  std::vector<uint8_t> SendSchedule(const Mac& to, const TsSchedule& schedule,
                                    std::optional<ApQosDialect> dialect = {}, std::optional<Mac> transmitter = {});
  std::vector<uint8_t> SendQosAction(const Mac& to, const std::vector<uint8_t>& body,
                                     std::optional<Mac> transmitter = {});
  // The QoS action frames the AP took, decoded, in arrival order.
  std::vector<ApTsHeard> TsHeard();
  // The metrics reports among the data MSDUs of associated stations, decoded, in order.
  std::vector<IappTsmReport> IappReports();

  // Sends a data MSDU to `to` (FromDS; address 3 `sa`, by default the BSSID): an LLC/SNAP
  // header with `ethertype`, then `payload`; QoS data of `tid` when given. Protected with
  // the AP's keys (Security()) when it holds one for the address. Aired at once; returns
  // the frame as aired.
  std::vector<uint8_t> SendData(const Mac& to, uint16_t ethertype, const std::vector<uint8_t>& payload,
                                std::optional<uint8_t> tid = {}, std::optional<Mac> sa = {});
  // Airs the last frame SendData aired again, unchanged (its old counter: a replay), and
  // returns it (empty when there was none).
  std::vector<uint8_t> ResendLastData();
  // A fault: the next frame SendData airs goes in the clear even when a key is held.
  void SendNextDataInClear();

  // A PSK network: a group rekey (ApAuthenticator::Rekey); the new GTK goes into
  // Security() once every keyed station answered or was given up.
  void RekeyGroup();
  // The authenticator, nullptr until a station associated under a passphrase.
  ApAuthenticator* Authenticator();
  // Data frames of associated stations dropped because their keys were not held yet.
  uint32_t DroppedBeforeKeys();

  // What the AP recorded.
  std::vector<ApHeard> Heard();
  void ClearHeard();
  std::optional<ApStation> Station(const Mac& address);
  StationState StateOf(const Mac& address);
  // Frames of a class the sender's state does not allow, dropped.
  uint32_t DroppedByClass();
  // Answers the AP sent (authentication, (re)association and probe responses), as aired.
  std::vector<std::vector<uint8_t>> Answered();
  // The rogue-AP reports among the data MSDUs of associated stations, decoded, in order.
  std::vector<RogueReport> RogueReports();

  // CCKM: the KRK of `station`. From now on a (re)association request of it that carries a
  // CCKM element is refused (status 1) unless the element's MIC verifies under `krk`.
  void SetKrk(const Mac& station, const std::array<uint8_t, 16>& krk);

  // Puts the station in a state as if the exchange had happened (for tests that begin
  // associated).
  void SetStationState(const Mac& address, StationState state);
  // The next number of the AP's counter for management and non-QoS data frames, for
  // frames another sender airs as this AP.
  uint16_t TakeSequence();
  // The counter goes on from `next` (the same AP again, in a scene after a clock reset).
  void ContinueSequence(uint16_t next);

 private:
  void TakeManagement(const std::vector<uint8_t>& frame);
  // Called with m_ held: a block-ack action of an associated station, recorded in `h`
  // and answered; its sessions ended (it left or associated again).
  void TakeBlockAck(const std::vector<uint8_t>& frame, ApHeard& h);
  void EndSessions(const Mac& station);
  // Called with m_ held: a QoS action frame of an associated station, recorded and
  // answered; its streams ended.
  void TakeTsAction(const std::vector<uint8_t>& frame);
  void EndStreams(const Mac& station);
  ApQosDialect TsDialect() const;
  // Called with m_ held: a QoS data MPDU or block-ack request of `station` through the
  // recipient window of its session (false when it has none for the TID); `out` gets
  // the frames released, to be taken with no lock held.
  bool Reorder(const Mac& station, const std::vector<uint8_t>& frame, std::vector<std::vector<uint8_t>>& out);
  bool ClassAllowed(const std::vector<uint8_t>& frame, Mac* from, int* needed);
  // Airs `frame` `delayUs` from now, running `apply` (the AP's state change, m_ held)
  // first and `after` (no lock held) once it is aired.
  void Later(const AnswerTiming& when, std::vector<uint8_t> frame, std::function<void()> apply,
             std::function<void()> after = {});
  // The authenticator's side (m_ held for the first two): made at the first association
  // under a passphrase; a station's handshake and keys forgotten.
  void MakeAuthenticator();
  void ForgetKeys(const Mac& station);
  // No lock held: an 802.1X PDU to `station`; its pairwise handshake done; the GTK into
  // Security() when it changed; EAPOL MSDUs recorded since the last call to the
  // authenticator.
  void SendEapol(const Mac& station, const std::vector<uint8_t>& pdu);
  void HandshakeDone(const Mac& station, bool completed);
  void InstallGroupKey();
  void PassEapol();
  void Air(const std::vector<uint8_t>& frame);
  void ScheduleBeacon();
  // The known stations `to` names (all of them for a group address).
  std::vector<Mac> Targets(const Mac& to);
  uint16_t NextSequence();
  uint32_t Rate() const;

  Medium& medium_;
  SimAccessPoint ap_;
  uint16_t channel_;
  std::mutex m_;
  ApAnswers answers_;
  std::map<Mac, ApStation> stations_;
  std::vector<ApHeard> heard_;
  std::vector<std::vector<uint8_t>> answered_;
  uint32_t droppedByClass_ = 0;
  uint16_t sequence_ = 0;
  bool beaconing_ = false;
  uint64_t beaconEvent_ = 0;
  size_t beacons_ = 0;
  std::vector<uint64_t> pending_;  // device events of answers not yet aired
  std::map<Mac, std::array<uint8_t, 16>> krks_;
  std::map<Mac, SharedKeyChallenge> challenges_;  // shared key under a WEP key: frame 2's
  std::vector<uint8_t> lastData_;  // the last data frame SendData aired
  bool clearNext_ = false;
  // Set once, under m_, and kept until destruction (its callbacks use it without m_).
  std::unique_ptr<ApAuthenticator> authenticator_;
  bool tkip_ = false;               // the authenticator's keys are TKIP ones (else CCMP)
  size_t msdusPassed_ = 0;          // recorded MSDUs already looked at for EAPOL
  uint32_t droppedBeforeKeys_ = 0;
  std::optional<GroupKeys> groupInstalled_;
  uint16_t qosSequence_[16] = {};  // per-TID sequence counters of QoS data
  // Block-ack sessions by station, TID and direction (true: the AP is the originator).
  std::map<std::tuple<Mac, uint8_t, bool>, ApBaSession> sessions_;
  // Traffic streams by station, TSID and direction; the rules by ACI.
  std::map<std::tuple<Mac, uint8_t, uint8_t>, ApTrafficStream> streams_;
  std::array<TsAdmissionRule, 4> tsRules_{};
  TsAnswer tsAnswer_;
  std::vector<ApTsHeard> tsHeard_;
  std::vector<uint8_t> reassocAdmits_;
  std::vector<std::vector<ReassocTspec>> reassocHeard_;
  std::vector<BlockAckAction> blockAcks_;
  uint8_t dialogToken_ = 0;
};

}  // namespace sim::air
