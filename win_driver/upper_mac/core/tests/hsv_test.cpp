// The upper diagnostic service's OIDs, on the upper OID road and through the host.
#include <array>
#include <string>

#include "sim/host/sim_host_adapter.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hsv.h"
#include "win_driver/upper_mac/core/tests/hrx_ndis6_fixture.h"

namespace wlanmp6_test {
namespace {

// Sends diagnostic OIDs to the upper MAC and checks the status, the byte counts, the returned
// bytes and the driver state left behind. Call takes the upper OID road, while Event starts one
// handler's flow directly; both wrap the bytes in an OidEventRequest and return the changed copy
// as an Answer. Requests are built by hand at fixed offsets, so the tests also pin the buffer
// layouts. The last test goes through a simulated host adapter and compares the answers with and
// without a registry setting. Where the log level or DbgFlags is changed, the old value is put
// back.
constexpr ULONG kApiVersionOid = 0xFF400000;
constexpr ULONG kLogLevelOid = 0xFF400005;
constexpr ULONG kLogBufferOid = 0xFF400006;
constexpr ULONG kModuleListOid = 0xFF40002D;
constexpr ULONG kResetOid = 0xFF400009;
constexpr ULONG kObjAddrOid = 0xFF40000A;
constexpr ULONG kDrvMemOid = 0xFF40000B;
constexpr ULONG kOrdinalOid = 0xFF400011;
constexpr ULONG kSetDataOid = 0xFF400200;
constexpr ULONG kChannelSwitchOid = 0xFF400020;
constexpr ULONG kPriorityOid = 0xFF400021;

// These helpers use the machine's own byte order, and memcpy lets a value sit at an unaligned
// offset. Nothing checks the range: `at` plus the width must lie within the buffer.
void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put64(Bytes& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
uint32_t Get32(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint64_t Get64(const Bytes& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
// A name that fills its whole field has no terminator, so the search stops after `room` bytes
// instead of running into the next field.
std::string Text(const Bytes& b, size_t at, size_t room) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), strnlen(reinterpret_cast<const char*>(b.data() + at), room));
}

// Both senders start from a zeroed Answer, so a count of 0 can also mean that the handler reported
// none.
struct Answer {
  NDIS_STATUS status;
  ULONG written, needed;
  Bytes buffer;
};

class HsvTest : public HrxTest {
 public:
  // One request on the upper OID road, as the binding hands it over.
  Answer Call(ULONG oid, USHORT kind, Bytes buffer) {
    Answer a{};
    OidEventRequest r{};
    r.oid = oid;
    // An empty vector's data() need not be a usable address, so an empty request is passed as null
    // with length 0.
    r.buffer = buffer.empty() ? nullptr : buffer.data();
    r.bufferLength = static_cast<ULONG>(buffer.size());
    r.bytesWritten = &a.written;
    r.bytesNeeded = &a.needed;
    r.kind = kind;
    a.status = hmacAlMpOidRequestWithPort(c_->upperFp, &r);
    // The request points into this vector's storage, so the vector may move into the answer only
    // after the call has returned.
    a.buffer = std::move(buffer);
    return a;
  }
  // The handler's own flow, without the road's reset that follows a pending driver reset.
  Answer Event(ULONG event, ULONG oid, USHORT kind, Bytes buffer) {
    Answer a{};
    OidEventRequest r{};
    r.oid = oid;
    r.buffer = buffer.data();
    r.bufferLength = static_cast<ULONG>(buffer.size());
    r.bytesWritten = &a.written;
    r.bytesNeeded = &a.needed;
    r.kind = kind;
    // The event data is the request struct itself, which lives in this stack frame. Nothing may
    // use it after the return, even when the status is PENDING.
    a.status = fpStartFlowWithEvent(c_->upperFp, event, 1, &r, sizeof(r));
    a.buffer = std::move(buffer);
    return a;
  }
  // The buffer comes in by value, so a test can send one Bytes object several times; the results
  // are in the Answer, not in the test's own copy.
  Answer Query(ULONG oid, Bytes b) { return Call(oid, kOidKindPrivateQuery, std::move(b)); }
  Answer Set(ULONG oid, Bytes b) { return Call(oid, kOidKindPrivateSet, std::move(b)); }
};

TEST_F(HsvTest, ApiVersionAndLogLevels) {
  Start();
  Answer v = Query(kApiVersionOid, Bytes(4));
  EXPECT_EQ(v.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Get32(v.buffer, 0), 0x00010003u);
  EXPECT_EQ(v.written, 4u);
  v = Query(kApiVersionOid, Bytes(2));
  EXPECT_EQ(v.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(v.needed, 4u);
  // The set has its own length, 264 bytes against 4 for the query. One byte less is refused, and
  // the needed count then gives the full size.
  v = Set(kApiVersionOid, Bytes(264));
  EXPECT_EQ(v.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(v.written, 264u);
  EXPECT_EQ(Set(kApiVersionOid, Bytes(263)).needed, 264u);

  Bytes level(8, 0);
  // The request holds the level at 0 and the component id at 4. Id 79 is one past 78, the last id
  // in the module list below, and still succeeds with level 0. The 0x77 put in first proves that
  // the handler wrote that zero.
  Put32(level, 4, 79);
  Put32(level, 0, 0x77);
  Answer l = Query(kLogLevelOid, level);
  EXPECT_EQ(l.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Get32(l.buffer, 0), 0u);
  EXPECT_EQ(l.written, 4u);  // the whole u32 it wrote
  // The level belongs to no adapter, so it would outlast this test if it were not saved here and
  // put back below.
  const UCHAR before = dbgLogGetLevel(57);
  Put32(level, 4, 57);
  // A level is one byte: of 0x1234 only 0x34 is stored, and 1 byte is reported. The query after it
  // sends the same buffer and must overwrite all four bytes, or the 0x12 would still show.
  Put32(level, 0, 0x1234);
  const Answer set = Set(kLogLevelOid, level);
  EXPECT_EQ(set.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(set.written, 1u);
  EXPECT_EQ(dbgLogGetLevel(57), 0x34);
  EXPECT_EQ(Get32(Query(kLogLevelOid, level).buffer, 0), 0x34u);
  dbgLogSetLevel(57, before);
  EXPECT_EQ(Query(kLogLevelOid, Bytes(9)).status, NDIS_STATUS_INVALID_LENGTH);
}

TEST_F(HsvTest, TheLogModuleListAndTheLogBuffer) {
  Start();
  // The query demands 101112 bytes but fills only 54120: 4 for the module count, 5 module headers
  // of 648 and 79 components of 644, or 4 + 3240 + 50876.
  Answer m = Query(kModuleListOid, Bytes(101112, 0xEE));
  ASSERT_EQ(m.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(m.written, 54120u);
  EXPECT_EQ(Get32(m.buffer, 0), 5u);
  // The last module and its last component.
  size_t at = 4;
  // Components per module, in list order. A module header has its name at 0, its description at
  // 128 and its count at 640, and its components follow directly. The last module therefore starts
  // at 4 + 4 * 648 + 50 * 644 = 34796.
  const uint32_t counts[5] = {1, 8, 11, 30, 29};
  for (int i = 0; i < 4; i++) at += 648 + 644 * counts[i];
  EXPECT_EQ(Text(m.buffer, at, 128), "HMAC");
  EXPECT_EQ(Text(m.buffer, at + 128, 512), "HMAC");
  EXPECT_EQ(Get32(m.buffer, at + 640), 29u);
  // The last of 29 components has index 28. It starts at 34796 + 648 + 18032 = 53476 and ends at
  // 54120, exactly the written count.
  const size_t last = at + 648 + 644 * 28;
  EXPECT_EQ(Text(m.buffer, last, 128), "PAN CLIENT");
  EXPECT_EQ(Text(m.buffer, last + 128, 512), "PAN_CLIENT");
  // Ids run on from module to module: 78 is the total of 79 less one, not a position within this
  // module.
  EXPECT_EQ(Get32(m.buffer, last + 640), 78u);
  EXPECT_EQ(Text(m.buffer, 4 + 128, 512), "Miniport");
  EXPECT_EQ(Text(m.buffer, 4 + 648 + 128, 512), "Driver miniport interface");
  Answer shortList = Query(kModuleListOid, Bytes(101111));
  EXPECT_EQ(shortList.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(shortList.needed, 101112u);

  BREADCRUMB();
  // The 0xEE fill makes leftovers visible. After the first 8 bytes and the 49152 of records, 16384
  // bytes remain, and they must come back as zeros.
  Answer log = Query(kLogBufferOid, Bytes(65544, 0xEE));
  ASSERT_EQ(log.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(log.written, 65544u);
  // Nothing of the caller's buffer survives behind the record area.
  EXPECT_TRUE(std::all_of(log.buffer.begin() + 8 + 49152, log.buffer.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(Query(kLogBufferOid, Bytes(65543)).needed, 65544u);
}

TEST_F(HsvTest, OrdinalsByReference) {
  Start();
  // Builds a request of 3840 data bytes, the data length at 3840 and the reference at 3844. The
  // high byte of a reference is the group and the low byte the row, so 0x0114 is group 1, row 20.
  auto request = [](uint16_t reference, uint32_t value = 0, uint32_t length = 4) {
    Bytes b(3848, 0);
    Put32(b, 0, value);
    Put32(b, 3840, length);
    Put32(b, 3844, reference);
    return b;
  };
  // The reserved reference can be read but not set. The written count of 3844 covers the data area
  // and the length word, not the reference behind them.
  Answer reserved = Query(kOrdinalOid, request(0xF000));
  EXPECT_EQ(reserved.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Get32(reserved.buffer, 0), 0xDEADBEEFu);
  EXPECT_EQ(Get32(reserved.buffer, 3840), 4u);
  EXPECT_EQ(reserved.written, 3844u);
  EXPECT_EQ(Set(kOrdinalOid, request(0xF000)).status, NDIS_STATUS_FAILURE);
  // Group 1 row 20: upper ordinal 20.
  EXPECT_EQ(Set(kOrdinalOid, request(0x0114, 0x55667788)).status, NDIS_STATUS_SUCCESS);
  // Reading the table directly shows that the set reached the ordinal; the query alone could not
  // tell that from a copy kept elsewhere.
  EXPECT_EQ(mibOrdTblGet(Ord(), 20), 0x55667788u);
  EXPECT_EQ(Get32(Query(kOrdinalOid, request(0x0114)).buffer, 0), 0x55667788u);
  EXPECT_EQ(Query(kOrdinalOid, request(0x1200)).status, NDIS_STATUS_INVALID_DATA) << "group 18";
  EXPECT_EQ(Query(kOrdinalOid, request(0x0006)).status, NDIS_STATUS_FAILURE) << "a row without ordinal";
  EXPECT_EQ(Query(kOrdinalOid, Bytes(3847)).needed, 3848u);
  // Variable-length slot 1 (group 2 row 1): the stored record, and a set only of its length.
  ULONG record[3] = {1, 2, 3};
  ASSERT_EQ(mibOrdVarLenTblSet(c_->upperFp->mib->varLenTable, 1, 12, record), NDIS_STATUS_SUCCESS);
  // The request claims 4 bytes, but the answer carries the stored record's own length, 12, and its
  // third word at offset 8.
  Answer vl = Query(kOrdinalOid, request(0x0201));
  EXPECT_EQ(Get32(vl.buffer, 3840), 12u);
  EXPECT_EQ(Get32(vl.buffer, 8), 3u);
  // A set of 8 bytes against a stored 12 is refused, and the needed count tells the caller the
  // right length.
  Answer wrongLength = Set(kOrdinalOid, request(0x0201, 9, 8));
  EXPECT_EQ(wrongLength.status, NDIS_STATUS_FAILURE);
  EXPECT_EQ(wrongLength.needed, 12u);
  // A stored record longer than the data area: the set cannot carry it, whatever it claims.
  const Bytes big(4000, 0x5A);
  ASSERT_EQ(mibOrdVarLenTblSet(c_->upperFp->mib->varLenTable, 1, 4000, big.data()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Set(kOrdinalOid, request(0x0201, 9, 4000)).status, NDIS_STATUS_FAILURE);
  // The query fails too, rather than return the first 3840 of the 4000 bytes.
  EXPECT_EQ(Query(kOrdinalOid, request(0x0201)).status, NDIS_STATUS_FAILURE);
}

TEST_F(HsvTest, DriverResetRequests) {
  Start();
  auto reset = [](uint32_t type) {
    Bytes b(12, 0);
    Put32(b, 0, type);
    Put32(b, 4, 7);
    return b;
  };
  // The status word is cleared before each reset request, so the exact comparison sees just the
  // bits which that request set.
  mibOrdTblSet(Ord(), MIB_HSYS_STATUS, 0);
  Answer both = Event(HMAC_EV_OID_SV_RESET_DRIVER, kResetOid, kOidKindPrivateSet, reset(3));
  EXPECT_EQ(both.status, NDIS_STATUS_PENDING);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_HSYS_STATUS), 0x80000000u);
  mibOrdTblSet(Ord(), MIB_HSYS_STATUS, 0);
  // Type 1 completes at once and sets 0x8, whereas type 3 above stays pending and sets 0x80000000.
  Answer one = Event(HMAC_EV_OID_SV_RESET_DRIVER, kResetOid, kOidKindPrivateSet, reset(1));
  EXPECT_EQ(one.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_HSYS_STATUS), 0x8u);
  mibOrdTblSet(Ord(), MIB_HSYS_STATUS, 0);
  // The query returns the latest request: type 1 has replaced the type 3 sent before it. The
  // variable-length table must hold the same record.
  Answer last = Query(kResetOid, Bytes(12));
  EXPECT_EQ(Get32(last.buffer, 0), 1u);
  EXPECT_EQ(Get32(last.buffer, 4), 7u);
  const auto* stored = static_cast<const ULONG*>(mibOrdVarLenTblGet(c_->upperFp->mib->varLenTable, MIB_SV_RESET_REQUEST));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored[0], 1u);
  EXPECT_EQ(Query(kResetOid, Bytes(11)).needed, 12u);
}

TEST_F(HsvTest, SwitchesAndSetData) {
  Start();
  auto word = [](uint32_t v) {
    Bytes b(4);
    Put32(b, 0, v);
    return b;
  };
  // A refused value must leave the ordinal alone, so it is checked for 0 before a valid value is
  // sent.
  EXPECT_EQ(Set(kPriorityOid, word(3)).status, NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_CONNECTION_PRIORITY_SWITCH), 0u);
  EXPECT_EQ(Set(kPriorityOid, word(2)).status, NDIS_STATUS_SUCCESS);
  // The registry entry and the ordinal do not hold the same number: switch value 2 gives 4 in the
  // registry table and 2 in the ordinal.
  EXPECT_EQ(mibRegTblGet(c_->upperFp->mib->regIntTable, 28), 4u);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_CONNECTION_PRIORITY_SWITCH), 2u);
  // The switch lasts until the next reset completes.
  ASSERT_EQ(fpStartFlowWithEvent(c_->upperFp, HMAC_EV_UPDATE_CONN_PRIORITY_SWITCH, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_CONNECTION_PRIORITY_SWITCH), 0u);
  EXPECT_EQ(Set(kPriorityOid, Bytes(3)).needed, 4u);

  // The length is right here, so the failure comes from the missing association. With 11 bytes the
  // caller still learns the needed length.
  Answer notAssociated = Set(kChannelSwitchOid, Bytes(12));
  EXPECT_EQ(notAssociated.status, NDIS_STATUS_FAILURE);
  EXPECT_EQ(Set(kChannelSwitchOid, Bytes(11)).needed, 12u);

  // `read` is the byte count the set reports through `written`. The limit is the buffer less 7: 27
  // bytes admit a data length of 20 but not 21. A 7-byte buffer is refused even with length 0,
  // while 8 bytes get as far as the id check.
  struct Case {
    const char* name;
    uint32_t id;
    uint16_t length;
    size_t buffer;
    NDIS_STATUS status;
    ULONG read;
  };
  const Case cases[] = {
      {"0xFFF2: nothing forwarded", 0xFFF20001, 20, 27, NDIS_STATUS_SUCCESS, 27},
      {"a data length past the buffer", 0xFFF20001, 21, 27, NDIS_STATUS_INVALID_LENGTH, 0},
      {"an unknown id", 0x12340000, 1, 8, NDIS_STATUS_INVALID_DATA, 8},
      {"shorter than the header", 0xFFF20001, 0, 7, NDIS_STATUS_INVALID_LENGTH, 0},
  };
  for (const Case& k : cases) {
    Bytes b(k.buffer, 0);
    // The id and the length occupy bytes 0 to 5, so a shorter buffer would be overrun here. The
    // length is stored low byte first.
    if (k.buffer >= 6) {
      Put32(b, 0, k.id);
      b[4] = static_cast<uint8_t>(k.length);
      b[5] = static_cast<uint8_t>(k.length >> 8);
    }
    Answer a = Set(kSetDataOid, b);
    EXPECT_EQ(a.status, k.status) << k.name;
    EXPECT_EQ(a.written, k.read) << k.name;
  }
}

TEST_F(HsvTest, ObjectAddressesAndDriverMemory) {
  Start();
  // The object type goes in at offset 8, and the address comes back as 64 bits at offset 0.
  auto object = [&](uint32_t type) {
    Bytes b(16, 0);
    Put32(b, 8, type);
    return Query(kObjAddrOid, b);
  };
  EXPECT_EQ(Get64(object(1).buffer, 0), reinterpret_cast<uint64_t>(c_->upperFp));
  EXPECT_EQ(Get64(object(10).buffer, 0),
            reinterpret_cast<uint64_t>(fpGetServiceName(c_->upperFp, "HmacSecurityService")));
  EXPECT_NE(Get64(object(15).buffer, 0), 0u);
  EXPECT_EQ(object(2).status, NDIS_STATUS_FAILURE) << "a lower object without a lower diagnostic service";
  // Type 0 gives the address of DbgFlags, a ULONG the test can change and inspect itself, which
  // makes it the target of the memory requests below.
  const uint64_t flags = Get64(object(0).buffer, 0);
  ASSERT_EQ(flags, reinterpret_cast<uint64_t>(&DbgFlags));

  // The data area takes 3840 bytes, with the length at 3840 and the address at 3848. The four
  // bytes between them stay zero.
  auto memory = [&](USHORT kind, uint64_t address, uint32_t length, uint32_t fill = 0) {
    Bytes b(3856, 0);
    Put32(b, 0, fill);
    Put32(b, 3840, length);
    Put64(b, 3848, address);
    return Call(kDrvMemOid, kind, b);
  };
  const ULONG saved = DbgFlags;
  DbgFlags = 0x1122;
  Answer read = memory(kOidKindPrivateQuery, flags, 4);
  EXPECT_EQ(read.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Get32(read.buffer, 0), 0x1122u);
  EXPECT_EQ(read.written, 4u);
  EXPECT_EQ(memory(kOidKindPrivateSet, flags, 4, 0x3344).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(DbgFlags, 0x3344u);
  DbgFlags = saved;
  struct Case {
    const char* name;
    USHORT kind;
    uint64_t address;
    uint32_t length;
  };
  const uint64_t fp = reinterpret_cast<uint64_t>(c_->upperFp);
  // Each entry breaks one rule. DbgFlags has 4 bytes, so 5 run past it; 3841 is one more than the
  // data area. In the wrap case the start is 2^64 - 3, so adding 8 gives 5, and a check of the end
  // alone would take it for a low address.
  const Case refused[] = {
      {"past the object's end", kOidKindPrivateQuery, flags, 5},
      {"address 0", kOidKindPrivateQuery, 0, 4},
      {"longer than the data area", kOidKindPrivateQuery, fp, 3841},
      {"address and length wrap", kOidKindPrivateQuery, ~0ull - 2, 8},
      {"an address of no object", kOidKindPrivateQuery, reinterpret_cast<uint64_t>(&read), 4},
      {"a write into the flow processor", kOidKindPrivateSet, fp, 4},
  };
  for (const Case& k : refused) EXPECT_EQ(memory(k.kind, k.address, k.length).status, NDIS_STATUS_FAILURE) << k.name;
  // The same address that refuses a write can be read, so access depends on the kind of request as
  // well as on the range.
  EXPECT_EQ(memory(kOidKindPrivateQuery, fp, 8).status, NDIS_STATUS_SUCCESS);
}

// Through the host: the restricted OIDs only with "DiagnosticsEnabled".
TEST_F(HsvTest, DiagnosticOidsNeedDiagnosticsEnabled) {
  for (bool enabled : {false, true}) {
    SimAdapterOptions o = Options();
    // The setting must be in the options before the adapter is initialized; each round builds a
    // new adapter for that reason.
    if (enabled) o.registry = [](ConfigStore& c) { c.SetInt("DiagnosticsEnabled", 1); };
    adapter_ = std::make_unique<SimHostAdapter>(*driver_, o);
    ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
    Settle();
    EXPECT_EQ(adapter_->Query(kApiVersionOid, 4).status, NDIS_STATUS_SUCCESS);
    Bytes ordinal(3848, 0);
    Put32(ordinal, 3844, 0x0114);
    const OidResult r = adapter_->Issue(NdisRequestQueryInformation, kOrdinalOid, ordinal, 3848);
    EXPECT_EQ(r.status, enabled ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE) << enabled;
    // A zeroed 16-byte header asks for view 0, whose text starts right behind it. Its first line
    // has 17 characters with the line break.
    Bytes view(16 + 4096, 0);
    const OidResult v = adapter_->Issue(NdisRequestQueryInformation, 0xFF40001F, view, 16 + 4096);
    EXPECT_EQ(v.status, enabled ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE) << enabled;
    if (enabled) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.buffer.data() + 16), 17), "View Description\n");
    }
    // The adapter is halted and destroyed before the next round creates another on the same
    // driver.
    adapter_->Halt();
    adapter_.reset();
  }
}

}  // namespace
}  // namespace wlanmp6_test
