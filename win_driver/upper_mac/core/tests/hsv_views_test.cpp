// OID_SV_VORN: the view request and the printed views, with doubles of the services that
// fill the slots of both MAC halves.
#include <cstring>
#include <string>

#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/framework_internal.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hsv.h"
#include "win_driver/upper_mac/core/hsys_internal.h"
#include "win_driver/upper_mac/core/tests/hrx_ndis6_fixture.h"

namespace wlanmp6_test {
namespace {

// Requests printed views over the upper OID road and compares their text, byte for byte, with the
// expected strings. Test doubles subscribe to the collection events of both MAC halves; they copy
// prepared records into the request's scratch area and leave pointers in its result slots. Those
// records are static state shared by the doubles and the tests, filled when a test starts and
// switched off through Slots::fill. Start has to run before the doubles are registered, and BSS
// entries are added afterwards, under the table lock. Golden also repeats a view with short
// buffers to check where its text is cut.
constexpr ULONG kVornOid = 0xFF40001F;

// What the doubles deposit; `fill` off leaves their slots empty.
struct Slots {
  // The doubles are plain functions with no pointer to the test, so their input has to be static.
  // It survives from one test to the next, which is why SetUp turns `fill` on again and Populate
  // rewrites the records.
  static inline bool fill = true;
  static inline LONGLONG scanEnd = 0;
  static inline VornLower11dRecord lower11d{};
  static inline VornUpper11dRecord upper11d{};
  static inline VornLowerBssRecord lowerBss{};
  static inline VornUpperStatsRecord upperStats{};
  static inline VornLowerStatsRecord lowerStats{};
  static inline VornCoexRecord coex{};
};

// Takes room from the view's scratch area, copies the record there and stores its address in slot
// `index`. The slot is an untyped pointer, so the record type and the index must match what the
// view expects; the compiler cannot check that.
template <typename T>
void Deposit(VornViewContext* context, ULONG index, const T& record) {
  auto* scratch = static_cast<VornAllocBuffer*>(context->scratch);
  void* room = nullptr;
  // With `fill` off or the scratch area used up, the slot stays as it was. The doubles return
  // success in both cases, so the view has to notice the missing record by itself.
  if (!Slots::fill || prvVORNallocFromBuffer(scratch, sizeof(T), &room) != NDIS_STATUS_SUCCESS) return;
  std::memcpy(room, &record, sizeof(T));
  scratch->result[index] = room;
}
// The event data holds the address of the context, not the context itself, hence the extra
// dereference.
VornViewContext* ContextOf(MacEvent* event) { return *static_cast<VornViewContext**>(event->data); }

// View 13 gets the whole upper 802.11d record, while the BSS table views get a single byte in the
// same slot. That byte is the 1 in their line "IEEE11dMode: 1".
NDIS_STATUS SpectrumDouble(MacService*, FlowContext*, MacEvent* event) {
  VornViewContext* c = ContextOf(event);
  if (c->view == 13)
    Deposit(c, 1, Slots::upper11d);
  else
    Deposit(c, 1, UCHAR{1});
  return NDIS_STATUS_SUCCESS;
}
// Slot 2 sits beside the spectrum double's slot 1: a BSS table view needs both of them for its
// scan lines.
NDIS_STATUS ScanDouble(MacService*, FlowContext*, MacEvent* event) {
  Deposit(ContextOf(event), 2, Slots::scanEnd);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS LinkQualityDouble(MacService*, FlowContext*, MacEvent* event) {
  Deposit(ContextOf(event), 0, Slots::upperStats);
  return NDIS_STATUS_SUCCESS;
}
// The lower MAC's view request: the context's address is the request's buffer.
NDIS_STATUS LowerViewDouble(MacService*, FlowContext*, MacEvent* event) {
  // One level deeper than in the upper half: the event carries an OID request, and that request's
  // buffer holds the context pointer.
  auto* r = static_cast<OidEventRequest*>(event->data);
  VornViewContext* c = *static_cast<VornViewContext**>(r->buffer);
  // The slot depends on the view. In view 13 the lower record is in slot 0 and the upper one in
  // slot 1; in view 15 it is the other way round. A view not listed gets nothing from this double.
  switch (c->view) {
    case 13: Deposit(c, 0, Slots::lower11d); break;
    case 14: Deposit(c, 1, Slots::lowerBss); break;
    case 15: Deposit(c, 1, Slots::lowerStats); break;
    case 18: Deposit(c, 0, Slots::coex); break;
    default: break;
  }
  return NDIS_STATUS_SUCCESS;
}

// The data must fit both the element's array and its one-byte length; neither is checked here.
// Bytes after the data stay zero.
VornElement Element(std::vector<uint8_t> data) {
  VornElement e{};
  e.id = 7;
  e.length = static_cast<UCHAR>(data.size());
  std::memcpy(e.data, data.data(), data.size());
  return e;
}

// `text` stays empty unless the request succeeded and wrote at least the 16-byte header, so an
// empty text alone does not tell failure from an empty view.
struct View {
  NDIS_STATUS status;
  ULONG written, needed;
  Bytes header;
  std::string text;
};

class HsvViewTest : public HrxTest {
 public:
  void SetUp() override {
    HrxTest::SetUp();
    Slots::fill = true;
  }
  void StartWithDoubles() {
    // The event managers used below belong to the running adapter, so it has to be started before
    // anything can subscribe.
    Start();
    SubscribeUpper(HMAC_EV_VORN_BSS_TABLE_BASIC1, 14, SpectrumDouble);
    SubscribeUpper(HMAC_EV_VORN_BSS_TABLE_BASIC2, 14, SpectrumDouble);
    SubscribeUpper(HMAC_EV_VORN_11D, 14, SpectrumDouble);
    // The two BSS table events now have two subscribers each, and every one of them fills its own
    // slot.
    SubscribeUpper(HMAC_EV_VORN_BSS_TABLE_BASIC1, 6, ScanDouble);
    SubscribeUpper(HMAC_EV_VORN_BSS_TABLE_BASIC2, 6, ScanDouble);
    SubscribeUpper(HMAC_EV_VORN_STATISTICS_VIEW, 15, LinkQualityDouble);
    ASSERT_EQ(emRegisterHandlerForEvent(c_->lowerFp->eventManager, MMAC_EV_VORN_VIEW_REQUEST, 1, LowerViewDouble),
              NDIS_STATUS_SUCCESS);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // System time counts in units of 100 ns, so 42 * 10000000 puts the end of the scan 42 seconds
    // back. The expected texts contain that 42, which relies on the views being printed soon after
    // this point.
    Slots::scanEnd = now.QuadPart - 42 * 10000000LL;
    Populate();
  }
  static void Populate() {
    VornLower11dRecord& l = Slots::lower11d;
    // Clearing the record first removes changes made by an earlier test and leaves the fields not
    // named here at zero.
    l = {};
    l.enabled = 1;
    l.currentChannel = 6;
    l.s31Tpc = 17;
    // The channel list is made of pairs of first channel and count. View 13 prints just the first
    // of each pair, so {1, 11, 36, 4} becomes "1, 36".
    l.supportedChannels = Element({1, 11, 36, 4});
    l.currentBand = 0;
    // Three characters of country string come first, then triplets of first channel, channel count
    // and maximum power. The EEPROM table leaves out the count: 1, 11, 30 prints as channel 1 with
    // power 30.
    l.eeprom24 = Element({'U', 'S', ' ', 1, 11, 30});
    l.eeprom52 = Element({'U', 'S', ' ', 36, 4, 23});
    // This element covers both bands, and the expected text lists both triplets under band 24: 1,
    // 13, 20 as SubBand-0 and 36, 4, 23 as SubBand-1. Band 52 shows the same country string with
    // no rows.
    l.received = Element({'D', 'E', ' ', 1, 13, 20, 36, 4, 23});
    l.merged24 = Element({'D', 'E', ' ', 1, 13, 20});
    // A country string without triplets is the edge case: the view prints the table's frame with
    // nothing in it.
    l.merged52 = Element({'D', 'E', ' '});
    // In the text these are Tx Power 15, the manual setting of 100%, the SKU maximum of 20 and 11h
    // TPC 3, in that order.
    Slots::upper11d = {15, 100, 20, 3, Element({'U', 'S', ' ', 1, 11, 30})};
    VornLowerBssRecord& b = Slots::lowerBss;
    b = {};
    std::memcpy(b.ucodeVersion, "22.1.7.1", 8);
    b.txPower = 15;
    b.rtsThreshold = 2347;
    b.fragmentationThreshold = 2346;
    b.antenna = 0x100;
    // Bits 24 to 27 print as 1, 2, 5.5 and 11, and bits 16, 18, 20 and 23 as 6, 12, 24 and 54. The
    // text lists the upper group first, so the rates do not rise from left to right.
    b.rateMask = 0x0F000000 | (1u << 16) | (1u << 18) | (1u << 20) | (1u << 23);
    b.protection = 0;
    // The rate is kept in tenths: 110 prints as 11.
    b.lastRate = 110;
    b.powerMode = 1;
    // The two channels differ so that a mix-up would show. The expected text names just the 2.4
    // one, 6.
    b.ibssChannel24 = 6;
    b.ibssChannel52 = 36;
    // Missed beacons and RSSI are the upper half's share of view 15; the other counters in its
    // text come from the lower record below.
    Slots::upperStats = {3, -52};
    VornLowerStatsRecord& st = Slots::lowerStats;
    // The initializer goes by position: packets and bytes sent, packets and bytes received, then 5
    // retries, a 0 with no line of its own in the text, 2 errors, 1 abort, the two rate tables and
    // 7 fragments.
    st = {100, 12000, 200, 24000, 5, 0, 2, 1, {}, {}, 7};
    // Values that differ by index reveal the column order. The 1, 2, 5.5 and 11 columns show
    // indices 8 to 11, so Tx reads 9 to 12, and the columns from 12 to 54 show indices 2 to 7.
    // Indices 0 and 1 are not printed.
    for (ULONG i = 0; i < 12; i++) {
      st.txPerRate[i] = i + 1;
      st.rxPerRate[i] = 10 + i;
    }
    VornCoexRecord& c = Slots::coex;
    c = {};
    c.enabled = 1;
    c.radioOwned = 1;
    // With 0 the view reports the forced vector as NOT FOUND and leaves the registry priorities
    // out of its table; a later test sets it to 1.
    c.forcedVector = 0;
    c.registryMode = 1;
    c.currentMode = 0;
    // One state for each line under "Debug States", in order. The last, 9, has no name in the
    // expected text, so its line ends after the label.
    const UCHAR states[6] = {3, 1, 2, 0, 5, 9};
    std::memcpy(c.states, states, 6);
    for (ULONG i = 0; i < 16; i++) {
      c.openEnvelopes[i] = i;
      // The table prints bytes 0, 1 and 3 as RP, WP and Flags; byte 2 has no column. Row 5 gives 5
      // % 4 = 1, 5 % 3 = 2 and 5 & 1 = 1, shown as 01, 02 and 01. The registry row is the same for
      // each event.
      const UCHAR cur[4] = {UCHAR(i % 4), UCHAR(i % 3), 0, UCHAR(i & 1)};
      const UCHAR reg[4] = {1, 2, 0, 3};
      std::memcpy(c.currentPriorities[i], cur, 4);
      std::memcpy(c.registryPriorities[i], reg, 4);
    }
  }
  // Sends one view request whose first 16 bytes are the parameters and whose remaining bytes are
  // room for text. Without a header of its own, the request gets a zeroed one with the view number
  // in the first word.
  View Vorn(ULONG view, ULONG length, USHORT kind = kOidKindPrivateQuery, Bytes header = {}) {
    View v{};
    // The 0xEE fill makes bytes that the handler did not write stand out in the text comparison.
    Bytes buffer(length, 0xEE);
    if (header.empty()) {
      header.assign(16, 0);
      std::memcpy(header.data(), &view, 4);
    }
    // A request shorter than 16 bytes takes only the part of the header that fits, which lets the
    // tests send 15 bytes without an overrun.
    std::copy(header.begin(), header.begin() + std::min<size_t>(16, length), buffer.begin());
    OidEventRequest r{};
    r.oid = kVornOid;
    r.buffer = buffer.data();
    r.bufferLength = length;
    r.bytesWritten = &v.written;
    r.bytesNeeded = &v.needed;
    r.kind = kind;
    v.status = hmacAlMpOidRequestWithPort(c_->upperFp, &r);
    if (length >= 16) {
      v.header.assign(buffer.begin(), buffer.begin() + 16);
      // A cut text may lack a terminator, so the search is bounded by the written count. The check
      // for 16 comes first, because `written` is unsigned and a smaller count would wrap in the
      // subtraction.
      if (v.status == NDIS_STATUS_SUCCESS && v.written >= 16)
        v.text.assign(reinterpret_cast<const char*>(buffer.data() + 16), strnlen(reinterpret_cast<const char*>(buffer.data() + 16), v.written - 16));
    }
    return v;
  }
  // The view's text with room to spare, then with buffers cut short: the text stops at
  // the end of the room and nothing is written past it.
  std::string Golden(ULONG view) {
    const View full = Vorn(view, 16 + 8192);
    EXPECT_EQ(full.status, NDIS_STATUS_SUCCESS);
    // The lengths leave room for no text, for one character and for all but the last. With 100
    // characters of text, the third length is 115: it leaves 99, and the terminator gets no place
    // of its own.
    for (ULONG length : {16u, 17u, static_cast<ULONG>(full.text.size() + 15)}) {
      const View cut = Vorn(view, length);
      if (cut.status != NDIS_STATUS_SUCCESS) {
        // A record view's scratch area is as small as the buffer: its collectors fail.
        EXPECT_GE(view, 11u) << length;
        continue;
      }
      // The written count includes the 16-byte header, so it is compared with the whole length,
      // while the text is compared with the room behind the header.
      EXPECT_LE(cut.written, length);
      EXPECT_EQ(cut.text, full.text.substr(0, length - 16)) << view << " cut to " << length;
    }
    return full.text;
  }
  // Adds an entry, writes its description and, if asked, makes it the active one. Other
  // description fields are not set here.
  void AddBss(const MibBssKey& key, UCHAR channel, LONG rssi, bool active) {
    MibBssTable* t = c_->upperFp->mib->bssTable;
    MibLockRequest lock{};
    lock.bssTable = t;
    // The lock is held from the insertion to the end of the changes, because `record` and `field`
    // point into the table.
    imibAquireTblLock(c_->upperFp->mib, &lock);
    UCHAR added = 0;
    void* record = nullptr;
    ASSERT_EQ(mibBssTblAdd(t, &key, channel, 0, &added, &record), NDIS_STATUS_SUCCESS);
    void* field = nullptr;
    ASSERT_EQ(mibBssTblGetFld(t, kBssFieldDescription, record, &field), NDIS_STATUS_SUCCESS);
    auto* d = static_cast<BssDescription*>(field);
    // The key given to mibBssTblAdd is also copied into the description, so that the entry and its
    // description agree.
    d->key = key;
    d->channel = channel;
    d->rssi = rssi;
    if (active) {
      ASSERT_EQ(mibBssTblSetActive(t, &key), NDIS_STATUS_SUCCESS);
    }
    imibReleaseTblLock(c_->upperFp->mib, &lock);
  }
};

// Builds keys that differ in the last BSSID byte. The SSID is stored by length without a
// terminator and must fit the key's array; the longest one used here has 32 characters.
MibBssKey Key(uint8_t last, const char* ssid, ULONG band) {
  MibBssKey k{};
  const uint8_t bssid[6] = {0x02, 0xAB, 0xCD, 0x00, 0x00, last};
  std::memcpy(k.bssid, bssid, 6);
  k.band = band;
  k.ssidLength = static_cast<ULONG>(strlen(ssid));
  std::memcpy(k.ssid, ssid, k.ssidLength);
  return k;
}

// The texts of the doubles' records below, as the views print them.
const char kView0[] = R"(View Description
  0  - VORN_VIEW_TEST
  1  - VORN_VIEW_BSS_TBL
  2  - VORN_VIEW_DLS
  3  - VORN_VIEW_HMAC_SECURITY_BSS_TBL_FLD
  4  - VORN_VIEW_HMAC_SECURITY_CONTEXT
  5  - VORN_VIEW_HMAC_SECURITY_STA_TBL_FLD
  6  - VORN_VIEW_MMAC_SECURITY_STA_TBL_FLD
  7  - VORN_VIEW_MMAC_ICNCT_STA_TBL_FLD
  8  - VORN_VIEW_HMAC_HD
  9  - VORN_VIEW_NOISE_INFO
  10 - VORN_VIEW_ROAM_INFORMATION
  11 - VORN_VIEW_BSS_TBL_BASIC1
  12 - VORN_VIEW_BSS_TBL_BASIC2
  13 - VORN_VIEW_11D
  14 - VORN_VIEW_BSS
  15 - VORN_VIEW_STATISTICS
  16 - VORN_VIEW_SCAN
  17 - VORN_VIEW_HMAC_PAN_CNCT
  18 - VORN_VIEW_COEXISTENCE
)";

// Two entries, the first of them active. The 32-character SSID is not cut to its 16-character
// column but pushes the rest of the row to the right. Some lines end in blanks that are part of
// the comparison, so an editor must not strip them.
const char kView11[] = R"(Connection Info
================
Current Bssid: 02:AB:CD:00:00:01 
Current Band: G
IEEE11dMode: 1
Number of completed scans: 0
Last scan ended 42 seconds ago
Allowed entry age: 0
|---|-----|----------------|-------|------|----------|----------|------------|--------------|----------|
|Ind| Age |      SSID      | Chan  | RSSI | DTIM cnt.| DTIM per.| Beacon Int.| S31 Cl.Power | BSS/IBSS |
|---|-----|----------------|-------|------|----------|----------|------------|--------------|----------|
|0  |0    |HomeNet         |   6   |  -48 |    0     |     0    |      0     |     0        |     BSS  |
|1  |0    |a-very-long-ssid-of-32-character|   36  |  -70 |    0     |     0    |      0     |     0        |     BSS  |
|---|-----|----------------|-------|------|----------|----------|------------|--------------|----------|
)";

// With no entry the BSSID is all zeros and the band is blank, yet the scan lines still appear,
// since they come from the doubles. The table is just its heading and closing rule.
const char kView11Empty[] = R"(Connection Info
================
Current Bssid: 00:00:00:00:00:00 
Current Band: 
IEEE11dMode: 1
Number of completed scans: 0
Last scan ended 42 seconds ago
Allowed entry age: 0
|---|-----|----------------|-------|------|----------|----------|------------|--------------|----------|
|Ind| Age |      SSID      | Chan  | RSSI | DTIM cnt.| DTIM per.| Beacon Int.| S31 Cl.Power | BSS/IBSS |
|---|-----|----------------|-------|------|----------|----------|------------|--------------|----------|
|---|-----|----------------|-------|------|----------|----------|------------|--------------|----------|
)";

// The BSSID and band are known without the doubles; the next line would need the spectrum slot.
const char kView11Stopped[] = R"(Connection Info
================
Current Bssid: 02:AB:CD:00:00:01 
Current Band: G
)";

// The first eight lines are the same as in view 11. The capability columns are all 0 because
// AddBss sets no capability fields.
const char kView12[] = R"(Connection Info
================
Current Bssid: 02:AB:CD:00:00:01 
Current Band: G
IEEE11dMode: 1
Number of completed scans: 0
Last scan ended 42 seconds ago
Allowed entry age: 0
 
           ======= 'Various Capabilities' indices =======
1 = RM                                     8  = Block-Ack support type (1 = Immediate) 
2 = Short/Long Preamble (1 = Short)        9  = ERP (1 = Non-ERP present) 
3 = Qos                                    10 = 11d 
4 = HT (not supported)                     11 = DLS (not supported) 
5 = Spectrum Management                    12 = Privacy 
6 = Short Slot time                        13 = High Density (not supported) 
7 = APSD                                   14 = BCS 
 
                                                 |========== Various Capabilities Support (0/1)==========|
|---|-------------------|----|-------------------|---|---|---|---|---|---|---|---|---|---|---|---|---|---|
|Ind|        SSID       |Chan|       BSSID       | 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 | 10| 11| 12| 13| 14|
|---|-------------------|----|-------------------|---|---|---|---|---|---|---|---|---|---|---|---|---|---|
| 0 |  HomeNet          | 6  | 02:AB:CD:00:00:01 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 |
| 1 |  a-very-long-ssid-of-32-character| 36 | 02:AB:CD:00:00:02 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 | 0 |
|---|-------------------|----|-------------------|---|---|---|---|---|---|---|---|---|---|---|---|---|---|
)";

// Client Info mixes both halves: the channel, the channel list and S31 TPC come from the lower
// record, and the powers and 11h TPC from the upper one.
const char kView13[] = R"(802.11d Mode:      Enabled   
 
Country IE
===========
Band:              24        
Country String:    DE 
                   |---------------|---------------|---------------|
                   | 1st Channel   |   NumChannels |   MaxTxPower  |
                   |---------------|---------------|---------------|
SubBand-0          |     1         |       13      |     20        |
SubBand-1          |     36        |       4       |     23        |
                   |---------------|---------------|---------------|
Band:              52        
Country String:    DE 
                   |---------------|---------------|---------------|
                   | 1st Channel   |   NumChannels |   MaxTxPower  |
                   |---------------|---------------|---------------|
                   |---------------|---------------|---------------|
 
Client Info
============
Channel:                       6         
Tx Power:                      15        
Allowed channel list:          1, 36 
S31 TPC:                       17        
11h TPC:                       3         
User Manual Tx Power settings: 100%
SKU Max Tx Power:              20        
 
EEPROM Settings
================
Band:              24        
Country String:    US 
                   |---------------|---------------|
                   | 1st Channel   |   MaxTxPower  |
                   |---------------|---------------|
Channel-0          |      1        |      30       |
                   |---------------|---------------|
Band:              52        
Country String:    US 
                   |---------------|---------------|
                   | 1st Channel   |   MaxTxPower  |
                   |---------------|---------------|
Channel-0          |      36       |      23       |
                   |---------------|---------------|
 
Actual 11d settings (merge of EEPROM and Country IE)
====================================================
Band:              24        
Country String:    DE 
                   |---------------|---------------|
                   | 1st Channel   |   MaxTxPower  |
                   |---------------|---------------|
Channel-0          |      1        |      20       |
                   |---------------|---------------|
Band:              52        
Country String:    DE 
                   |---------------|---------------|
                   | 1st Channel   |   MaxTxPower  |
                   |---------------|---------------|
                   |---------------|---------------|
)";

// The channel 6 here is that of the active BSS entry, not the IBSS channel from the lower record,
// which happens to be 6 as well; the text without a BSS tells them apart.
const char kView14[] = R"(BSS
   Band                        ABG
   Actual Band-Connection      G         
   Connection Type             BSS  
   Driver Version+Date         12.1.2.1
   UCode Version               22.1.7.1  
   Current TX-Power [dBm]      15   
   Current PM                  1    
   Current Channel             6    
   IBSS Channel                [2.4] 6    
   RTS threshold               2347 
   Fragmentation threshold     2346 
   Last Antenna used - Rx      A         
   CTS/RTS enabled             CTS-to-self
   Supported Rates             1, 2, 5.5, 11, 6, 12, 24, 54 
   Last Tx-Rate used           11
)";

// Without an active BSS, the band and connection type are blank and the current channel is 0. The
// lines from the lower record do not change.
const char kView14NoBss[] = R"(BSS
   Band                        ABG
   Actual Band-Connection                
   Connection Type                  
   Driver Version+Date         12.1.2.1
   UCode Version               22.1.7.1  
   Current TX-Power [dBm]      15   
   Current PM                  1    
   Current Channel             0    
   IBSS Channel                [2.4] 6    
   RTS threshold               2347 
   Fragmentation threshold     2346 
   Last Antenna used - Rx      A         
   CTS/RTS enabled             CTS-to-self
   Supported Rates             1, 2, 5.5, 11, 6, 12, 24, 54 
   Last Tx-Rate used           11
)";

// The text ends before the microcode version, the first line that needs the lower record.
const char kView14Stopped[] = R"(BSS
   Band                        ABG
   Actual Band-Connection      G         
   Connection Type             BSS  
   Driver Version+Date         12.1.2.1
)";

const char kView15[] = R"(Tx counter                                     100   Packets ; 12000 Bytes
Rx counter                                     200   Packets ; 24000 Bytes
Total packets sent with Retry-flag = 1         5    
Missed Beacons                                 3    
Tx Errors                                      2    
Tx Aborts                                      1    
RSSI                                           -52   dBm
Number of fragments sent                       7    
              |------|------|------|------|------|------|------|------|------|------|
              |   1  |   2  |  5.5 |  11  |  12  |  18  |  24  |  36  |  48  |  54  |
              |------|------|------|------|------|------|------|------|------|------|
Tx per-rate   | 9    | 10   | 11   | 12   | 3    | 4    | 5    | 6    | 7    | 8    |
              |------|------|------|------|------|------|------|------|------|------|
Rx per-rate   | 18   | 19   | 20   | 21   | 12   | 13   | 14   | 15   | 16   | 17   |
              |------|------|------|------|------|------|------|------|------|------|
)";

// The text begins with a line break, so the first line of the string is empty on purpose. The rows
// stop after the current flags, although the heading names the registry columns.
const char kView18[] = R"(
Ostrel Coexistence View
---------------------------------------------------------------------------------------------
WiFi Radio Ownership:                  YES
Current System Mode:                   XOR
---------------------------------------------------------------------------------------------
Registry Keys

CoexistenceEnabled:                    YES
CoexistenceSystemMode:                 CM mode
CoexistenceForcedVector:               NOT FOUND
---------------------------------------------------------------------------------------------
Debug States

XOR RF_ON State:                       RF_ON_MEDIUM_GRANTED
XOR RF_ON Flow:                        RF_ON_RF_KILL_FLOW
Scan State:                            SCAN_WAIT_NEXT_NOTIFICATION
Connect State:                         CONNECT_NO_REQUEST
zPan State:                            CONNECT_TIMER_EXPIRED
Debug State:                           
---------------------------------------------------------------------------------------------
    |                      |                ||   Current Priorities ||   Registry Priorities
    | Coex Event           | Open Envelopes ||   RP | WP |  Flags   ||   RP | WP |   Flags  
---------------------------------------------------------------------------------------------
  0 | UNASSOC_IDLE         |       00       ||   00 | 00 |    00
  1 | UNASSOC_MANUAL_SCAN  |       01       ||   01 | 01 |    01
  2 | UNASSOC_AUTO_SCAN    |       02       ||   02 | 02 |    00
  3 | CALIBRATION          |       03       ||   03 | 00 |    01
  4 | PERIODIC_CALIBRATION |       04       ||   00 | 01 |    00
  5 | CONNECTION_ESTAB     |       05       ||   01 | 02 |    01
  6 | ASSOCIATED_IDLE      |       06       ||   02 | 00 |    00
  7 | ASSOC_MANUAL_SCAN    |       07       ||   03 | 01 |    01
  8 | ASSOC_AUTO_SCAN      |       08       ||   00 | 02 |    00
  9 | ASSOC_ACTIVE_LEVEL   |       09       ||   01 | 00 |    01
 10 | RF_ON                |       10       ||   02 | 01 |    00
 11 | RF_OFF               |       11       ||   03 | 02 |    01
 12 | STAND_ALONE_DEBUG    |       12       ||   00 | 00 |    00
 13 | ZPAN_ASSOC_LEVEL     |       13       ||   01 | 01 |    01
 14 | RSRVD1               |       14       ||   02 | 02 |    00
 15 | RSRVD2               |       15       ||   03 | 00 |    01
)";

// Differs from the text above in two places: the CoexistenceForcedVector line, and the three
// registry columns that now end each row.
const char kView18Forced[] = R"(
Ostrel Coexistence View
---------------------------------------------------------------------------------------------
WiFi Radio Ownership:                  YES
Current System Mode:                   XOR
---------------------------------------------------------------------------------------------
Registry Keys

CoexistenceEnabled:                    YES
CoexistenceSystemMode:                 CM mode
CoexistenceForcedVector:               see table below
---------------------------------------------------------------------------------------------
Debug States

XOR RF_ON State:                       RF_ON_MEDIUM_GRANTED
XOR RF_ON Flow:                        RF_ON_RF_KILL_FLOW
Scan State:                            SCAN_WAIT_NEXT_NOTIFICATION
Connect State:                         CONNECT_NO_REQUEST
zPan State:                            CONNECT_TIMER_EXPIRED
Debug State:                           
---------------------------------------------------------------------------------------------
    |                      |                ||   Current Priorities ||   Registry Priorities
    | Coex Event           | Open Envelopes ||   RP | WP |  Flags   ||   RP | WP |   Flags  
---------------------------------------------------------------------------------------------
  0 | UNASSOC_IDLE         |       00       ||   00 | 00 |    00    ||   01 | 02 |   03
  1 | UNASSOC_MANUAL_SCAN  |       01       ||   01 | 01 |    01    ||   01 | 02 |   03
  2 | UNASSOC_AUTO_SCAN    |       02       ||   02 | 02 |    00    ||   01 | 02 |   03
  3 | CALIBRATION          |       03       ||   03 | 00 |    01    ||   01 | 02 |   03
  4 | PERIODIC_CALIBRATION |       04       ||   00 | 01 |    00    ||   01 | 02 |   03
  5 | CONNECTION_ESTAB     |       05       ||   01 | 02 |    01    ||   01 | 02 |   03
  6 | ASSOCIATED_IDLE      |       06       ||   02 | 00 |    00    ||   01 | 02 |   03
  7 | ASSOC_MANUAL_SCAN    |       07       ||   03 | 01 |    01    ||   01 | 02 |   03
  8 | ASSOC_AUTO_SCAN      |       08       ||   00 | 02 |    00    ||   01 | 02 |   03
  9 | ASSOC_ACTIVE_LEVEL   |       09       ||   01 | 00 |    01    ||   01 | 02 |   03
 10 | RF_ON                |       10       ||   02 | 01 |    00    ||   01 | 02 |   03
 11 | RF_OFF               |       11       ||   03 | 02 |    01    ||   01 | 02 |   03
 12 | STAND_ALONE_DEBUG    |       12       ||   00 | 00 |    00    ||   01 | 02 |   03
 13 | ZPAN_ASSOC_LEVEL     |       13       ||   01 | 01 |    01    ||   01 | 02 |   03
 14 | RSRVD1               |       14       ||   02 | 02 |    00    ||   01 | 02 |   03
 15 | RSRVD2               |       15       ||   03 | 00 |    01    ||   01 | 02 |   03
)";

TEST_F(HsvViewTest, TheViewListAndTheRequestsEdges) {
  StartWithDoubles();
  EXPECT_EQ(Golden(0), kView0);
  // A 16-byte buffer answers the stored parameters; a set replaces them.
  Bytes words(16);
  // Sixteen different bytes show a shifted or partial copy. Their first word is no valid view
  // number, so the set evidently stores the parameters without checking the view.
  for (int i = 0; i < 16; i++) words[i] = static_cast<uint8_t>(0xA0 + i);
  const View set = Vorn(0, 16, kOidKindPrivateSet, words);
  EXPECT_EQ(set.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(set.written, 16u);
  // The request names view 5, but a buffer without text room returns the stored words instead of
  // its own header.
  const View header = Vorn(5, 16);
  EXPECT_EQ(header.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(header.written, 16u);
  EXPECT_EQ(header.header, words);
  const View tooShort = Vorn(0, 15);
  EXPECT_EQ(tooShort.status, static_cast<NDIS_STATUS>(0xC0010014));
  EXPECT_EQ(tooShort.needed, 16u);
  // No such view: its scratch area is freed (the unload's pool check).
  EXPECT_EQ(Vorn(19, 16 + 4096).status, static_cast<NDIS_STATUS>(0xC0010015));
  // The stored parameters outlast the request, so they are set back to zero.
  Vorn(0, 16, kOidKindPrivateSet, Bytes(16, 0));
}

TEST_F(HsvViewTest, BssTableViews) {
  StartWithDoubles();
  // This has to come before the first AddBss, as the expected text is that of an empty table.
  EXPECT_EQ(Golden(11), kView11Empty);
  AddBss(Key(1, "HomeNet", 0), 6, -48, true);
  // Added without being made active: it is listed as row 1, but the current BSSID stays that of
  // the first entry.
  AddBss(Key(2, "a-very-long-ssid-of-32-character", 1), 36, -70, false);
  EXPECT_EQ(Golden(11), kView11);
  EXPECT_EQ(Golden(12), kView12);
  // Without the spectrum and scan services' slots the text stops there.
  Slots::fill = false;
  // Vorn is used in place of Golden because just the one full-size answer matters here.
  EXPECT_EQ(Vorn(11, 16 + 8192).text, kView11Stopped);
}

TEST_F(HsvViewTest, RecordViewsOfBothHalves) {
  StartWithDoubles();
  // Runs before AddBss for the same reason as the empty table: it needs a state without an active
  // BSS.
  EXPECT_EQ(Golden(14), kView14NoBss);
  AddBss(Key(1, "HomeNet", 0), 6, -48, true);
  EXPECT_EQ(Golden(13), kView13);
  EXPECT_EQ(Golden(14), kView14);
  EXPECT_EQ(Golden(15), kView15);
  EXPECT_EQ(Golden(18), kView18);
  Slots::coex.forcedVector = 1;
  EXPECT_EQ(Golden(18), kView18Forced);
  // The band flags follow BandType and ModulationType (the policy's defaults: 2 and 2).
  const struct {
    ULONG bandType, modulation;
    const char* band;
  } bands[] = {{0, 0, "B"}, {0, 1, "G"}, {0, 2, "BG"}, {1, 2, "A"}, {2, 0, "AB"}, {3, 3, ""}};
  for (const auto& b : bands) {
    mibOrdTblSet(c_->upperFp->mib->ordTable, MIB_BAND_TYPE, b.bandType);
    mibOrdTblSet(c_->upperFp->mib->ordTable, MIB_MODULATION_TYPE, b.modulation);
    // Searching from offset 4 skips the line break of "BSS\n", so the cut comes after the second
    // line, the one with the band letters.
    const std::string text = Vorn(14, 16 + 8192).text;
    EXPECT_EQ(text.substr(0, text.find('\n', 4) + 1), std::string("BSS\n   Band                        ") + b.band + "\n")
        << b.bandType << " " << b.modulation;
  }
  // The stopped text below expects ABG, so both ordinals return to 2 first.
  mibOrdTblSet(c_->upperFp->mib->ordTable, MIB_BAND_TYPE, 2);
  mibOrdTblSet(c_->upperFp->mib->ordTable, MIB_MODULATION_TYPE, 2);
  Slots::fill = false;
  EXPECT_EQ(Vorn(14, 16 + 8192).text, kView14Stopped);
  // These views print nothing at all without their records, whereas view 14 prints the lines it
  // can fill itself. Both outcomes count as success.
  for (ULONG view : {13u, 15u, 18u}) {
    const View empty = Vorn(view, 16 + 8192);
    EXPECT_EQ(empty.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(empty.text, "") << view;
  }
}

// A record view whose scratch area cannot hold the records fails with the collector.
TEST_F(HsvViewTest, AScratchAreaTooSmallFailsTheRequest) {
  // The text room, 40 and then 20 bytes, also limits the scratch area. Running out of it has to
  // fail the request, unlike an empty slot, which just shortens the text.
  StartWithDoubles();
  AddBss(Key(1, "HomeNet", 0), 6, -48, true);
  EXPECT_NE(Vorn(11, 16 + 40).status, NDIS_STATUS_SUCCESS);
  EXPECT_NE(Vorn(14, 16 + 20).status, NDIS_STATUS_SUCCESS);
}

}  // namespace
}  // namespace wlanmp6_test
