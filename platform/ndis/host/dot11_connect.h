// The operating system's native 802.11 connection service, as the host plays it: its own
// encoders of the desired-network OIDs (desired SSID list, BSS type, authentication and
// cipher lists, desired BSSID and excluded address lists), of the scan, connect and
// disconnect requests, and its decoders of the connection indications (connection,
// association and roaming start and completion, disassociation, link state). Layouts are
// the native records' byte layouts; every decode stays inside the indicated buffer and
// fails, with a reason, on a record that does not fit.
//
// RunOsConnect() drives the OS's sequence over a HostAdapter: desired network, scan,
// scan confirmation, BSS list, connect request.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ndis/host/bss_list_decode.h"
#include "platform/ndis/host/host.h"

namespace platform::ndis::host::dot11 {

using MacAddress = std::array<uint8_t, 6>;

// ---- OIDs and indications -------------------------------------------------------------------
constexpr NDIS_OID kOidScanRequest = 0x0D01030B;
constexpr NDIS_OID kOidEnumBssList = 0x0E010179;
constexpr NDIS_OID kOidDesiredSsidList = 0x0E01017C;
constexpr NDIS_OID kOidExcludedMacAddressList = 0x0E01017D;
constexpr NDIS_OID kOidDesiredBssidList = 0x0E01017E;
constexpr NDIS_OID kOidDesiredBssType = 0x0E01017F;
constexpr NDIS_OID kOidConnectRequest = 0x0E010181;
constexpr NDIS_OID kOidEnabledAuthenticationAlgorithm = 0x0E010185;
constexpr NDIS_OID kOidEnabledUnicastCipherAlgorithm = 0x0E010187;
constexpr NDIS_OID kOidEnabledMulticastCipherAlgorithm = 0x0E010189;
constexpr NDIS_OID kOidDisconnectRequest = 0x0E01018E;
constexpr NDIS_OID kOidUnicastUseGroupEnabled = 0x0E01018F;
constexpr NDIS_OID kOidSafeModeEnabled = 0x0E01019D;
constexpr NDIS_OID kOidStatistics = 0x0E020183;
constexpr NDIS_OID kOid80211Capability = 0x0D010122;  // NDIS 5 form, asked by management tools

constexpr uint32_t kBssTypeInfrastructure = 1, kBssTypeIndependent = 2, kBssTypeAny = 3;
constexpr uint32_t kAuthOpenSystem = 1;
constexpr uint32_t kCipherNone = 0;
constexpr uint32_t kMediaConnected = 1, kMediaDisconnected = 2;

// The registry of an open network where the enabled-algorithm OIDs are not answered:
// "DesiredAuthenticationMode" 0 (open system), "DesiredCipher" 1 (none).
void SetOpenNetworkRegistry(ConfigStore& registry);

// ---- Encoders -------------------------------------------------------------------------------
// DOT11_SSID_LIST: the 48-byte record with one entry; each further SSID adds 36 bytes.
std::vector<uint8_t> EncodeDesiredSsidList(const std::vector<std::string>& ssids);
// The BSS type (a 32-bit value).
std::vector<uint8_t> EncodeDesiredBssType(uint32_t type);
// DOT11_AUTH_ALGORITHM_LIST and DOT11_CIPHER_ALGORITHM_LIST: 12-byte head, then the ids.
std::vector<uint8_t> EncodeAuthAlgorithmList(const std::vector<uint32_t>& algorithms);
std::vector<uint8_t> EncodeCipherAlgorithmList(const std::vector<uint32_t>& algorithms);
// DOT11_BSSID_LIST and DOT11_MAC_ADDRESS_LIST (object size 20): 12-byte head, 6 bytes an
// address. The OS's "any BSSID" is the broadcast address alone.
std::vector<uint8_t> EncodeMacAddressList(const std::vector<MacAddress>& addresses);
// DOT11_SCAN_REQUEST_V2 as the OS builds it: `bss_type`, the broadcast BSSID, auto scan,
// one SSID (empty: the wildcard), one PHY entry of type any, no IEs.
std::vector<uint8_t> EncodeScanRequest(const std::string& ssid, uint32_t bss_type = kBssTypeAny);

// ---- Decoders -------------------------------------------------------------------------------
struct ObjectHeader {
  uint8_t type = 0, revision = 0;
  uint16_t size = 0;
};

// DOT11_AUTH_ALGORITHM_LIST / DOT11_CIPHER_ALGORITHM_LIST as a query answers it: the
// ids present are those of the number of entries (the total may be larger).
struct AlgorithmList {
  ObjectHeader header;
  uint32_t numberOfEntries = 0, totalNumberOfEntries = 0;
  std::vector<uint32_t> ids;
};

// NDIS_802_11_CAPABILITY: its counts and the (authentication mode, encryption status) pairs.
struct Capability {
  uint32_t length = 0, version = 0, pmkids = 0;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
};

struct ConnectionStart {  // 52 bytes
  ObjectHeader header;
  uint32_t bssType = 0;
  MacAddress adhocBssid{};
  std::vector<uint8_t> adhocSsid;
};

struct AssociationStart {  // 56 bytes
  ObjectHeader header;
  MacAddress mac{};
  std::vector<uint8_t> ssid;
  uint32_t ihvOffset = 0, ihvSize = 0;
};

// A part of an association completion: where it lies in the indication and its bytes.
struct CompletionPart {
  uint32_t offset = 0, size = 0;
  std::vector<uint8_t> bytes;
};

struct AssociationCompletion {  // 88 fixed bytes, then the parts
  ObjectHeader header;
  MacAddress mac{};
  uint32_t status = 0;
  uint8_t reassocRequest = 0, reassocResponse = 0;
  CompletionPart request, response, beacon, ihv, phyList, encapTable;
  uint32_t authAlgorithm = 0, unicastCipher = 0, multicastCipher = 0;
  std::vector<uint32_t> phyIds;  // the active PHY list
  uint8_t fourAddressSupported = 0, portAuthorized = 0, activeQosProtocol = 0;
  uint32_t dsInfo = 0;
};

struct ConnectionCompletion {  // 8 bytes
  ObjectHeader header;
  uint32_t status = 0;
};

struct RoamingStart {  // 52 bytes
  ObjectHeader header;
  MacAddress adhocBssid{};
  std::vector<uint8_t> adhocSsid;
  uint32_t reason = 0;
};

struct RoamingCompletion {  // 8 bytes
  ObjectHeader header;
  uint32_t status = 0;
};

struct Disassociation {  // 24 bytes
  ObjectHeader header;
  MacAddress mac{};
  uint32_t reason = 0;
  uint32_t ihvOffset = 0, ihvSize = 0;
};

struct LinkState {  // NDIS_LINK_STATE, 40 bytes
  ObjectHeader header;
  uint32_t mediaConnectState = 0, mediaDuplexState = 0;
  uint64_t xmitLinkSpeed = 0, rcvLinkSpeed = 0;  // bit/s
  uint32_t pauseFunctions = 0, autoNegotiationFlags = 0;
};

// Each decodes the indication's buffer; false, with `error`, when the record is short,
// its object header is not {0x80, 1, size}, or a part lies outside the buffer.
bool DecodeConnectionStart(const std::vector<uint8_t>& b, ConnectionStart* out, std::string* error);
bool DecodeAssociationStart(const std::vector<uint8_t>& b, AssociationStart* out, std::string* error);
bool DecodeAssociationCompletion(const std::vector<uint8_t>& b, AssociationCompletion* out, std::string* error);
bool DecodeConnectionCompletion(const std::vector<uint8_t>& b, ConnectionCompletion* out, std::string* error);
bool DecodeRoamingStart(const std::vector<uint8_t>& b, RoamingStart* out, std::string* error);
bool DecodeRoamingCompletion(const std::vector<uint8_t>& b, RoamingCompletion* out, std::string* error);
bool DecodeDisassociation(const std::vector<uint8_t>& b, Disassociation* out, std::string* error);
bool DecodeLinkState(const std::vector<uint8_t>& b, LinkState* out, std::string* error);
// The first `length` bytes of `b`: false when the list's head or its entries do not fit
// or its header is not {0x80, 1, 16}.
bool DecodeAlgorithmList(const std::vector<uint8_t>& b, size_t length, AlgorithmList* out, std::string* error);
// False when the record is shorter than its 16-byte head or than its pairs.
bool DecodeCapability(const std::vector<uint8_t>& b, size_t length, Capability* out, std::string* error);

// True for the indications above (public codes, not the driver's private ones).
bool IsConnectionIndication(const StatusRecord& s);
// The connection indications of `log` from `from` on, in order.
std::vector<StatusRecord> ConnectionIndications(const std::vector<StatusRecord>& log, size_t from = 0);
// One line: the indication's short name and its decoded fields ("association completion
// 00:1b:..., status 0, request 52 bytes, ..."); "undecodable: <why>" when it does not decode.
std::string Describe(const StatusRecord& s);
// The short name of a connection indication's code ("link state"), else StatusName().
std::string ShortName(NDIS_STATUS code);

// ---- The OS's sequence ----------------------------------------------------------------------
struct OsStep {
  std::string what;       // "desired ssid list", "scan", "scan confirm", "bss list", "connect", ...
  NDIS_OID oid = 0;       // 0 for a wait
  OidResult result;       // the OID's result (a wait: status only)
  uint64_t timeUs = 0;    // virtual time at the step's end
};

// Moves the virtual clock until `done` or `timeout_ms`; true when done.
using WaitFunction = std::function<bool(const std::function<bool()>& done, uint64_t timeout_ms)>;

struct OsConnectOptions {
  std::string ssid;
  uint32_t bssType = kBssTypeInfrastructure;
  std::vector<MacAddress> bssids;    // empty: any (the broadcast address)
  std::vector<MacAddress> excluded;  // set when not empty
  // The enabled authentication algorithm and unicast and multicast ciphers, one each.
  uint32_t authAlgorithm = kAuthOpenSystem;
  uint32_t unicastCipher = kCipherNone;
  uint32_t multicastCipher = kCipherNone;
  uint64_t scanTimeoutMs = 10000;
  unsigned scanRetries = 50;         // a refused scan is asked again 100 ms later
  WaitFunction wait;                 // default HostAdapter::WaitFor
  bool connect = true;               // false: stop after the BSS list (the caller connects)
  std::function<void(const OsStep&)> onStep;  // called after each step
};

struct OsConnectResult {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;  // the connect request's, or the first failure
  std::string failedStep;                    // empty when every step succeeded
  std::vector<OsStep> steps;
  NativeBssList bssList;
  size_t connectMark = 0;       // status_log() size right before the connect request
  uint64_t connectStartUs = 0;  // virtual time right before the connect request
};

// Sets the desired network (SSID list, BSS type, the enabled algorithms, BSSID list,
// excluded list when given; enabled-algorithm OIDs answering NOT_SUPPORTED are accepted,
// the registry holding the open policy), scans and waits for the scan confirmation,
// reads and decodes the BSS list, then sends the connect request. PASSIVE_LEVEL.
OsConnectResult RunOsConnect(HostAdapter& adapter, const OsConnectOptions& options);

// Waits for the connection completion indicated at or after `from`; its decode, or
// nullopt on time-out.
std::optional<ConnectionCompletion> WaitForConnectionCompletion(HostAdapter& adapter, size_t from, uint64_t timeout_ms,
                                                                const WaitFunction& wait = {});
// Sends the disconnect request (the OS's last step of a connection); its result.
OidResult Disconnect(HostAdapter& adapter);

// Virtual time in microseconds.
uint64_t NowUs();

}  // namespace platform::ndis::host::dot11
