// The OID road through the host: the public map's translations, the private method OID
// with its header and envelope, the diagnostic OIDs behind their restricted mode.
#include "sim/host/sim_host_adapter.h"
#include "win_driver/miniport/ndis60/tests/wlanmp6_fixture.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace wlanmp6_test {
namespace {

constexpr NDIS_OID kMethodOid = 0x0D01035C;
constexpr NDIS_OID kFirmwareVersion = 0xFF100013;  // answered by the lower MAC
constexpr NDIS_OID kRlcParameters = 0xFF400027;     // a restricted diagnostic OID the lower MAC answers
constexpr NDIS_OID kApiVersion = 0xFF400000;
constexpr NDIS_OID kFatChannelIntolerant = 0xFF10013C;  // a value the upper MAC keeps

ULONG Le32(const std::vector<uint8_t>& b, size_t at) {
  ULONG v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void Put32(std::vector<uint8_t>& b, size_t at, ULONG v) { std::memcpy(b.data() + at, &v, 4); }
void Put16(std::vector<uint8_t>& b, size_t at, USHORT v) { std::memcpy(b.data() + at, &v, 2); }

// A method request of the private method OID: header {inner, kind}, then an envelope
// {total, kind, reserved, result} when `envelopeKind` is non-zero.
std::vector<uint8_t> Wrapped(NDIS_OID inner, USHORT kind, USHORT envelopeKind, ULONG total, ULONG result) {
  std::vector<uint8_t> b(envelopeKind ? 20 : 8, 0);
  Put32(b, 0, inner);
  Put16(b, 4, kind);
  if (envelopeKind) {
    Put32(b, 8, total);
    Put16(b, 12, envelopeKind);
    Put32(b, 16, result);
  }
  return b;
}

class OidRoadTest : public Wlanmp6Test {
 protected:
  void Start(bool diagnostics = false) {
    driver_ = Load();
    ASSERT_TRUE(driver_);
    SimAdapterOptions o = Options();
    if (diagnostics) o.registry = [](ConfigStore& c) { c.SetInt("DiagnosticsEnabled", 1); };
    adapter_ = std::make_unique<SimHostAdapter>(*driver_, o);
    ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
    Settle();
  }
  void TearDown() override {
    if (adapter_) adapter_->Halt();
    adapter_.reset();
    if (driver_) driver_->Unload();
    EXPECT_TRUE(Violations().empty()) << Describe(Violations());
    Wlanmp6Test::TearDown();
  }
  std::unique_ptr<Driver> driver_;
  std::unique_ptr<SimHostAdapter> adapter_;
};

TEST_F(OidRoadTest, PublicOidsTranslateAndUnmappedOnesAreNotSupported) {
  Start();
  const AdapterAttributes a = GetAdapterAttributes(adapter_->handle());
  for (NDIS_OID oid : {0x01010102u /* 802.3 current */, 0x01010101u /* 802.3 permanent */}) {
    const OidResult r = adapter_->Query(oid, 6);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << std::hex << oid;
    EXPECT_EQ(r.bytes_written, 6u);
    EXPECT_EQ(std::memcmp(r.buffer.data(), a.general.PermanentMacAddress, 6), 0);
  }
  // OID_DOT11_MAXIMUM_LIST_SIZE reaches the MACs as the 802.3 OID, which the lower MAC answers.
  const OidResult viaDot11 = adapter_->Query(0x0D010705, 4);
  const OidResult via8023 = adapter_->Query(0x01010104, 4);
  EXPECT_EQ(viaDot11.status, via8023.status);
  EXPECT_EQ(viaDot11.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(viaDot11.buffer, via8023.buffer);
  // In no map (and so not in the supported list).
  EXPECT_EQ(adapter_->Query(0xFFEDC102, 4).status, NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(adapter_->PrivateMethod(0xFFEDC102, 1, {}, 4, false).status, NDIS_STATUS_NOT_SUPPORTED);
}

// Whether some road answers `oid` with anything but NDIS_STATUS_NOT_SUPPORTED, in any of
// the kinds it might take: a query first, then a set and a method of zeroed data. Private
// OIDs are asked as a management tool asks them, inside the private method OID (with the
// envelope their range carries); the diagnostic range also directly.
bool Answered(HostAdapter& host, NDIS_OID oid) {
  constexpr ULONG kBytes = 4096;
  const std::vector<uint8_t> zeros(64, 0);
  const bool priv = (oid >> 24) == 0xFF;
  if (priv) {
    const bool envelope = (oid >> 16) == 0xFF10 || (oid >> 16) == 0xFFA0;
    for (USHORT kind : {USHORT{1}, USHORT{2}, USHORT{7}})
      if (host.PrivateMethod(oid, kind, zeros, kBytes, envelope).status != NDIS_STATUS_NOT_SUPPORTED) return true;
    if ((oid >> 16) != 0xFF40) return false;
  }
  return host.Query(oid, kBytes).status != NDIS_STATUS_NOT_SUPPORTED ||
         host.Set(oid, zeros).status != NDIS_STATUS_NOT_SUPPORTED ||
         host.Method(oid, zeros, kBytes).status != NDIS_STATUS_NOT_SUPPORTED;
}

// The list NDIS is told (and OID_GEN_SUPPORTED_LIST answers) names only OIDs the driver
// answers: each listed OID reaches a handler in some kind it takes.
TEST_F(OidRoadTest, EveryListedOidIsAnswered) {
  Start(true);
  const AdapterAttributes a = GetAdapterAttributes(adapter_->handle());
  ASSERT_TRUE(a.general.SupportedOidList);
  const std::vector<NDIS_OID> listed(a.general.SupportedOidList,
                                     a.general.SupportedOidList + a.general.SupportedOidListLength / sizeof(NDIS_OID));
  const OidResult answer = adapter_->Query(0x00010101, 4096);
  ASSERT_EQ(answer.status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(answer.bytes_written, a.general.SupportedOidListLength);
  EXPECT_EQ(std::memcmp(answer.buffer.data(), listed.data(), answer.bytes_written), 0);
  std::string unanswered;
  size_t count = 0;
  for (NDIS_OID oid : listed) {
    if (Answered(*adapter_, oid)) continue;
    char text[16];
    std::snprintf(text, sizeof text, " %08X", oid);
    unanswered += text;
    count++;
  }
  EXPECT_EQ(count, 0u) << "listed but never answered:" << unanswered;
}

TEST_F(OidRoadTest, TheEnvelopeCountsItsBytesAndMirrorsTheResult) {
  Start();
  // Private OIDs come only inside the method OID.
  EXPECT_EQ(adapter_->Query(kFirmwareVersion, 96).status, NDIS_STATUS_NOT_SUPPORTED);

  const OidResult r = adapter_->PrivateMethod(kFirmwareVersion, 1, {}, 96, true);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  const ULONG total = Le32(r.buffer, 8);
  EXPECT_GT(total, 12u) << "the envelope's total: the answer and the envelope";
  EXPECT_LE(total, 12u + 96u);
  EXPECT_EQ(r.bytes_written, total + 8) << "the answer, the envelope and the header";
  EXPECT_EQ(Le32(r.buffer, 16), 0u) << "result code of success";
  // Too short for the answer: the needed length counts the envelope and the header too.
  const OidResult short_ = adapter_->PrivateMethod(kFirmwareVersion, 1, {}, 2, true);
  EXPECT_NE(short_.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Le32(short_.buffer, 16), 5u) << "buffer too short";
  EXPECT_EQ(short_.bytes_needed, total + 8);
}

TEST_F(OidRoadTest, MethodHeaderAndEnvelopeFaultsAreRefused) {
  Start();
  struct Case {
    const char* what;
    NDIS_REQUEST_TYPE type;
    std::vector<uint8_t> input;
    ULONG length;
    NDIS_STATUS status;
    bool resultUntouched;
  };
  const Case cases[] = {
      {"the method OID as a query", NdisRequestQueryInformation, {}, 32, STATUS_UNSUCCESSFUL, false},
      {"a header under 8 bytes", NdisRequestMethod, {1, 2, 3}, 3, NDIS_STATUS_INVALID_DATA, false},
      {"an unknown header kind", NdisRequestMethod, Wrapped(kFirmwareVersion, 3, 0, 0, 0), 64, NDIS_STATUS_INVALID_DATA, false},
      {"an envelope OID with under 12 bytes", NdisRequestMethod, Wrapped(kFirmwareVersion, 1, 0, 0, 0), 8 + 11,
       NDIS_STATUS_BUFFER_TOO_SHORT, false},
      {"envelope kind 4", NdisRequestMethod, Wrapped(kFirmwareVersion, 1, 4, 12 + 96, 0xAAAAAAAA), 8 + 12 + 96,
       NDIS_STATUS_NOT_SUPPORTED, true},
      {"an envelope total under 12", NdisRequestMethod, Wrapped(kFirmwareVersion, 1, 1, 11, 0xAAAAAAAA), 8 + 12 + 96,
       NDIS_STATUS_NOT_SUPPORTED, true},
      // The envelope claims more than the caller's buffer holds: nothing may be read or
      // written past the buffer.
      {"a query total past the output", NdisRequestMethod, Wrapped(kFirmwareVersion, 1, 1, 12 + 97, 0xAAAAAAAA),
       8 + 12 + 96, NDIS_STATUS_BUFFER_TOO_SHORT, true},
      {"a set total past the input", NdisRequestMethod, Wrapped(0xFF10000E, 2, 2, 12 + 4, 0xAAAAAAAA), 8 + 12 + 64,
       NDIS_STATUS_BUFFER_TOO_SHORT, true},
      // A query's or a set's envelope keeps its kind: a set read from a query's output, or a
      // query written into a set's input, would count bytes as the other kind.
      {"a query its envelope makes a set", NdisRequestMethod, Wrapped(kFatChannelIntolerant, 1, 2, 12 + 4, 0xAAAAAAAA),
       8 + 12 + 4, NDIS_STATUS_NOT_SUPPORTED, true},
      {"a set its envelope makes a query", NdisRequestMethod, Wrapped(kFatChannelIntolerant, 2, 1, 12 + 4, 0xAAAAAAAA),
       8 + 12 + 4, NDIS_STATUS_NOT_SUPPORTED, true},
      {"a query its envelope makes a method", NdisRequestMethod, Wrapped(kFirmwareVersion, 1, 7, 12 + 96, 0xAAAAAAAA),
       8 + 12 + 96, NDIS_STATUS_NOT_SUPPORTED, true},
      {"a total near 4 GiB", NdisRequestMethod, Wrapped(kFirmwareVersion, 1, 1, 0xFFFFFFF8, 0xAAAAAAAA), 8 + 12 + 96,
       NDIS_STATUS_BUFFER_TOO_SHORT, true},
  };
  for (const Case& c : cases) {
    const OidResult r = adapter_->Issue(c.type, kMethodOid, c.input, c.length);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.resultUntouched) {
      EXPECT_EQ(Le32(r.buffer, 16), 0xAAAAAAAAu) << c.what;
    }
  }
}

TEST_F(OidRoadTest, RestrictedDiagnosticOidsFailWhileDiagnosticsAreOff) {
  Start();
  EXPECT_EQ(adapter_->Query(kRlcParameters, 8).status, NDIS_STATUS_FAILURE);
  EXPECT_EQ(adapter_->Set(0xFF400009, {1, 0, 0, 0}).status, NDIS_STATUS_FAILURE) << "the driver reset";
  EXPECT_EQ(adapter_->Query(0xFF40000A, 64).status, NDIS_STATUS_FAILURE) << "object addresses";
  // The API version is never restricted.
  EXPECT_EQ(adapter_->Query(kApiVersion, 4).status, NDIS_STATUS_SUCCESS);
}

TEST_F(OidRoadTest, DiagnosticOidsAnswerWithDiagnosticsEnabled) {
  Start(/*diagnostics=*/true);
  const OidResult r = adapter_->Query(kRlcParameters, 8);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_written, 8u);
  // The security table dump answers a query; a method or a set of it is refused.
  EXPECT_EQ(adapter_->Query(0xFF400102, 768).bytes_written, 4u);
  const OidResult dump = adapter_->Issue(NdisRequestMethod, 0xFF400102, {0x7D}, 768);
  EXPECT_EQ(dump.status, NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(dump.bytes_read, 0u);
  EXPECT_EQ(dump.bytes_written, 0u);
  EXPECT_EQ(adapter_->Issue(NdisRequestSetInformation, 0xFF400102, std::vector<uint8_t>(64, 0), 64).status,
            NDIS_STATUS_NOT_SUPPORTED);
}

// NDIS's own counts of a method come back in their own fields: what was read in bytes
// read, what was written in bytes written. The header's 8 bytes and the envelope's 12
// count as read for an inner method; an envelope that makes an inner method a query
// counts its answer where the method's reading was counted.
TEST_F(OidRoadTest, AMethodsCountsKeepTheirFieldsOnEveryRoad) {
  Start();
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    NDIS_STATUS status;
    ULONG read, written, needed;
  };
  const Case cases[] = {
      {"a method no map knows", Wrapped(0xFFEDC102, 7, 0, 0, 0), NDIS_STATUS_NOT_SUPPORTED, 8, 0, 8},
      // Its answer lies past the header and the envelope: written counts from the start.
      {"a method answered by the lower MAC", Wrapped(kFirmwareVersion, 7, 7, 12 + 96, 0), NDIS_STATUS_SUCCESS,
       8 + 12, 8 + 12 + 96, 8 + 12},
      {"a method its envelope makes a query", Wrapped(kFirmwareVersion, 7, 1, 12 + 96, 0), NDIS_STATUS_SUCCESS,
       96 + 12 + 8, 0, 8 + 12},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> input = c.input;
    input.resize(8 + 12 + 96);
    const OidResult r = adapter_->Issue(NdisRequestMethod, kMethodOid, input, static_cast<ULONG>(input.size()));
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.bytes_read, c.read) << c.what;
    EXPECT_EQ(r.bytes_written, c.written) << c.what;
    EXPECT_EQ(r.bytes_needed, c.needed) << c.what;
  }
  // A public method the upper MAC answers: the Dot11 reset reads its 12-byte request and
  // writes its 8-byte confirmation.
  std::vector<uint8_t> reset(12, 0);
  reset[0] = 3;  // the PHY and the MAC
  ASSERT_TRUE(adapter_->Issue(NdisRequestMethod, 0x0D010310, reset, 12, 0, false).pended);
  const OidResult done = adapter_->WaitForPendedOid(3000);
  EXPECT_EQ(done.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(done.bytes_read, 12u);
  EXPECT_EQ(done.bytes_written, 8u);
}

// Answers on short, exact and long buffers that keep to the counts they report: the host
// fills each buffer and reports a byte read past the input, a claimed byte left as it
// filled it, a byte written past the count and a length failure without bytes needed.
TEST_F(OidRoadTest, AnswersKeepToTheirCounts) {
  Start(true);
  enum Road { kQuery, kSet, kMethod, kPrivate };
  struct Case {
    const char* what;
    Road road;
    NDIS_OID oid;
    std::vector<uint8_t> data;
    ULONG length;
  };
  const std::vector<uint8_t> oneAddress = {0x80, 1, 20, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x02, 0, 0, 0, 0, 0x31};
  const Case cases[] = {
      {"desired BSSID list set of one entry in 18 bytes", kSet, 0x0E01017E, oneAddress, 0},
      {"excluded address list set of one entry", kSet, 0x0E01017D, oneAddress, 0},
      {"excluded address list on a buffer for its head only", kQuery, 0x0E01017D, {}, 12},
      {"unicast algorithm pairs on a short buffer", kQuery, 0x0E010186, {}, 100},
      {"multicast algorithm pairs on a long buffer", kQuery, 0x0E010188, {}, 4096},
      {"supported PHY types on a short buffer", kQuery, 0x0D010326, {}, 19},
      {"association information with no policy applied", kQuery, 0x0E01018D, {}, 344},
      {"BSS list on a long output", kMethod, 0x0E010179, {}, 4000},
      {"policy view of the BSS table", kPrivate, 0xFF400106, {}, 4096},
      {"legacy RSSI while not associated", kPrivate, 0x0D010206, {}, 4},
      {"receive-header mode asked as a query", kPrivate, 0xFF40000F, {}, 4},
      {"current frequency with no buffer", kQuery, 0x0D010342, {}, 0},
      {"power management request set with no buffer", kSet, 0x0E01017B, {}, 0},
      {"fragmentation threshold set with no buffer", kSet, 0x0D010322, {}, 0},
      {"scan request set with no buffer", kSet, 0x0D01030B, {}, 0},
      {"reset request set too short", kSet, 0x0D010310, {0, 0}, 0},
      {"diagnostic set-data asked as a query", kPrivate, 0xFF400200, {}, 24000},
      {"legacy configuration on a buffer longer than its record", kPrivate, 0x0D010211, {}, 34},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearViolations();
    switch (c.road) {
      case kQuery: adapter_->Query(c.oid, c.length); break;
      case kSet: adapter_->Set(c.oid, c.data); break;
      case kMethod: adapter_->Method(c.oid, c.data, c.length); break;
      case kPrivate: adapter_->PrivateMethod(c.oid, 1, c.data, c.length, false); break;
    }
    EXPECT_TRUE(Violations().empty()) << Describe(Violations());
  }
  ClearViolations();
}

}  // namespace
}  // namespace wlanmp6_test
