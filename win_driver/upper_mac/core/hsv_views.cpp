// The printed diagnostic views: BSS table 1 and 2, 802.11d, BSS, statistics and
// coexistence, each from the records its participants left in the view's slots.
#include "platform/ndis/miniport.h"
#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hsv_internal.h"

namespace {

// System time counts in 100 ns units, ten million to the second.
constexpr LONGLONG kTicksPerSecond = 10000000;

// The record of a slot, or null (two breadcrumbs: the print stops there).
template <typename T>
const T* slot(VornViewContext* context, ULONG index, const char* printer, ULONG line) {
  // Null comes back for a missing context, scratch buffer, result array or entry. Neither the
  // index nor the type of the record is checked, so a caller has to name the type that was stored
  // in that slot.
  auto* scratch = context ? static_cast<VornAllocBuffer*>(context->scratch) : nullptr;
  const T* record = scratch && scratch->result ? static_cast<const T*>(scratch->result[index]) : nullptr;
  if (!record) {
    dbgLogBreadcrumb(printer, line);
    dbgLogBreadcrumb(printer, line);
  }
  return record;
}
// A macro so that __func__ and __LINE__ name the view that asked; it needs a local or parameter
// called context.
#define SLOT(T, index) slot<T>(context, index, __func__, __LINE__)

LONGLONG now() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return t.QuadPart;
}
// Whole seconds, fraction dropped: 25000000 ticks ago gives 2. A time ahead of the clock gives a
// negative age once it is a second or more away.
LONG ageOf(LONGLONG time) { return static_cast<LONG>((now() - time) / kTicksPerSecond); }

const char* bandName(ULONG index) {
  static const char* const kNames[4] = {"A", "B", "G", ""};
  return index < 4 ? kNames[index] : "";
}
const char* bssTypeName(ULONG type) {
  static const char* const kNames[3] = {"IBSS", "BSS", "PIBSS"};
  return type < 3 ? kNames[type] : "";
}
// An SSID from the air prints by its length, never past its 32 bytes.
int ssidLength(const UCHAR* description) {
  // The length word sits at offset 12 of the description. The comparison is unsigned, so 40 and
  // 0xFFFFFFFF both become 32; a negative precision would make printf ignore the limit.
  ULONG length;
  RtlCopyMemory(&length, description + 12, sizeof(length));
  return static_cast<int>(length > 32 ? 32 : length);
}
// Points into the record, where no terminator is promised; print it with a precision from
// ssidLength.
const char* ssidText(const UCHAR* description) { return reinterpret_cast<const char*>(description + 16); }

// Shared head of both BSS table views. It reads slots 1 and 2 itself and returns false if one is
// missing; the caller then stops, and the lines printed so far stay in the buffer.
bool printSummary(VornViewContext* context, const VornBssSummary* s, const char* printer) {
  VornTextBuffer* t = &context->text;
  const UCHAR* b = s->activeKey.bssid;
  vornBufferPrintf(t, "Connection Info\n");
  vornBufferPrintf(t, "================\n");
  vornBufferPrintf(t, "Current Bssid: %02X:%02X:%02X:%02X:%02X:%02X \n", b[0], b[1], b[2], b[3], b[4], b[5]);
  vornBufferPrintf(t, "Current Band: %s\n", bandName(s->bandIndex));
  // Calls slot directly because SLOT would put this helper's name into the breadcrumb instead of
  // the view's.
  const auto* mode = slot<UCHAR>(context, 1, printer, __LINE__);
  if (!mode) return false;
  vornBufferPrintf(t, "IEEE11dMode: %d\n", *mode);
  vornBufferPrintf(t, "Number of completed scans: %d\n", s->completedScans);
  const auto* scanEnd = slot<LONGLONG>(context, 2, printer, __LINE__);
  if (!scanEnd) return false;
  vornBufferPrintf(t, "Last scan ended %d seconds ago\n", ageOf(*scanEnd));
  vornBufferPrintf(t, "Allowed entry age: %d\n", s->allowedEntryAge);
  return true;
}

// Uses the first three data bytes without looking at the element's length. Three characters and
// the terminator fill the four bytes exactly, and a zero byte among them ends the printed text
// early.
void countryText(const VornElement& e, char out[4]) {
  _snprintf(out, 4, "%c%c%c", e.data[0], e.data[1], e.data[2]);
  out[3] = 0;
}

// Prints one table per band and serves both the EEPROM and the merged settings. The order of the
// pointers matters: entry 0 is labelled 24 and entry 1 is labelled 52.
void eepromBlocks(VornTextBuffer* t, const VornElement* bands[2]) {
  const ULONG bandIds[2] = {24, 52};
  for (ULONG b = 0; b < 2; b++) {
    const VornElement& e = *bands[b];
    char country[4];
    countryText(e, country);
    vornBufferPrintf(t, "Band:              %-10d\n", bandIds[b]);
    vornBufferPrintf(t, "Country String:    %s\n", country);
    vornBufferPrintf(t, "                   |---------------|---------------|\n");
    vornBufferPrintf(t, "                   | 1st Channel   |   MaxTxPower  |\n");
    vornBufferPrintf(t, "                   |---------------|---------------|\n");
    if (e.length > 3) {
      // Three country bytes come first, then three bytes per row, so a length of 12 gives 3 rows
      // and spare bytes at the end are ignored. The test above keeps the unsigned subtraction from
      // wrapping for short elements.
      for (ULONG c = 0; c < (e.length - 3u) / 3; c++) {
        const UCHAR* triplet = e.data + 3 + 3 * c;
        // The label counts rows from 0; the channel itself is the first byte of the triplet. The
        // middle byte has no column in this table.
        vornBufferPrintf(t, "Channel-%-3d        |", c);
        vornBufferPrintf(t, "      %-5d    |", triplet[0]);
        vornBufferPrintf(t, "      %-5d    |\n", triplet[2]);
      }
    }
    vornBufferPrintf(t, "                   |---------------|---------------|\n");
  }
}

// The count is given by hand and has to match the array; an index outside it prints as empty text.
const char* pick(const char* const* names, ULONG count, UCHAR index) { return index < count ? names[index] : ""; }

}  // namespace

void hsvPrintBssTblBasic1View(VornViewContext* context) {
  const auto* s = SLOT(VornBssSummary, 0);
  if (!s || !printSummary(context, s, __func__)) return;
  VornTextBuffer* t = &context->text;
  static const char kRule[] =
      "|---|-----|----------------|-------|------|----------|----------|------------|--------------|----------|\n";
  vornBufferPrintf(t, "%s", kRule);
  vornBufferPrintf(t, "|Ind| Age |      SSID      | Chan  | RSSI | DTIM cnt.| DTIM per.| Beacon Int.| S31 Cl.Power | BSS/IBSS |\n");
  vornBufferPrintf(t, "%s", kRule);
  // Rows end at lineCount or at the first null line, whichever comes first; a null array prints
  // just the frame.
  for (ULONG i = 0; i < s->lineCount && s->lines; i++) {
    const auto* l = static_cast<const VornBssLine1*>(s->lines[i]);
    if (!l) break;
    vornBufferPrintf(t, "|%-3d|", i);
    vornBufferPrintf(t, "%-5d|", ageOf(l->lastSeen));
    // The width pads to 16 but does not cut, so an SSID of 17 to 32 bytes pushes the rest of its
    // row to the right.
    vornBufferPrintf(t, "%-16.*s|", ssidLength(l->description), ssidText(l->description));
    vornBufferPrintf(t, "   %-4u|", l->channel);
    vornBufferPrintf(t, "  %-4d|", l->rssi);
    vornBufferPrintf(t, "    %-6d|", l->dtimCount);
    vornBufferPrintf(t, "     %-5d|", l->dtimPeriod);
    vornBufferPrintf(t, "      %-6d|", l->beaconInterval);
    vornBufferPrintf(t, "     %-9d|", l->clientPower);
    vornBufferPrintf(t, "     %-5s|\n", bssTypeName(l->bssType));
  }
  vornBufferPrintf(t, "%s", kRule);
}

// Walks the lines as the first view does, but casts them to VornBssLine2: the lines a summary
// points to must be of the kind its view expects, since nothing here checks it.
void hsvPrintBssTblBasic2View(VornViewContext* context) {
  const auto* s = SLOT(VornBssSummary, 0);
  if (!s || !printSummary(context, s, __func__)) return;
  VornTextBuffer* t = &context->text;
  static const char kRule[] =
      "|---|-------------------|----|-------------------|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  // Legend for the numbered columns. Its number n stands for capabilities[n - 1], so the text, the
  // column heads and the order in the record have to change together.
  static const char* const kHead[] = {
      " \n",
      "           ======= 'Various Capabilities' indices =======\n",
      "1 = RM                                     8  = Block-Ack support type (1 = Immediate) \n",
      "2 = Short/Long Preamble (1 = Short)        9  = ERP (1 = Non-ERP present) \n",
      "3 = Qos                                    10 = 11d \n",
      "4 = HT (not supported)                     11 = DLS (not supported) \n",
      "5 = Spectrum Management                    12 = Privacy \n",
      "6 = Short Slot time                        13 = High Density (not supported) \n",
      "7 = APSD                                   14 = BCS \n",
      " \n",
      "                                                 |========== Various Capabilities Support (0/1)==========|\n",
  };
  for (const char* line : kHead) vornBufferPrintf(t, "%s", line);
  vornBufferPrintf(t, "%s", kRule);
  vornBufferPrintf(t, "|Ind|        SSID       |Chan|       BSSID       | 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 | 10| 11| 12| 13| 14|\n");
  vornBufferPrintf(t, "%s", kRule);
  for (ULONG i = 0; i < s->lineCount && s->lines; i++) {
    const auto* l = static_cast<const VornBssLine2*>(s->lines[i]);
    if (!l) break;
    // The description starts with the six BSSID bytes, ahead of the SSID length at 12 and the text
    // at 16.
    const UCHAR* b = l->description;
    vornBufferPrintf(t, "| %-2d|", i);
    vornBufferPrintf(t, "  %-17.*s|", ssidLength(l->description), ssidText(l->description));
    vornBufferPrintf(t, " %-3u|", l->channel);
    vornBufferPrintf(t, " %02X:%02X:%02X:%02X:%02X:%02X |", b[0], b[1], b[2], b[3], b[4], b[5]);
    // The fourteenth value is printed apart because it ends the line.
    for (ULONG c = 0; c < 13; c++) vornBufferPrintf(t, " %-2d|", l->capabilities[c]);
    vornBufferPrintf(t, " %-2d|\n", l->capabilities[13]);
  }
  vornBufferPrintf(t, "%s", kRule);
}

// Both records are fetched before anything is printed, so a missing one leaves no partial view.
// The lower record gives the received country element, channels and EEPROM data, the upper one the
// fallback country and power settings.
void hsvPrint11dView(VornViewContext* context) {
  const auto* lower = SLOT(VornLower11dRecord, 0);
  if (!lower) return;
  const auto* upper = SLOT(VornUpper11dRecord, 1);
  if (!upper) return;
  VornTextBuffer* t = &context->text;
  vornBufferPrintf(t, "802.11d Mode:      %-10s\n", lower->enabled ? "Enabled" : "Disabled");
  vornBufferPrintf(t, " \n");
  vornBufferPrintf(t, "Country IE\n");
  vornBufferPrintf(t, "===========\n");
  // More than three bytes means the received element holds something beyond its country string;
  // otherwise the upper MAC's own country element is used for both bands below.
  const VornElement& c = lower->received.length > 3 ? lower->received : upper->country;
  const ULONG bandIds[2] = {24, 52};
  for (ULONG b = 0; b < 2; b++) {
    char country[4];
    countryText(c, country);
    vornBufferPrintf(t, "Band:              %-10d\n", bandIds[b]);
    vornBufferPrintf(t, "Country String:    %s\n", country);
    vornBufferPrintf(t, "                   |---------------|---------------|---------------|\n");
    vornBufferPrintf(t, "                   | 1st Channel   |   NumChannels |   MaxTxPower  |\n");
    vornBufferPrintf(t, "                   |---------------|---------------|---------------|\n");
    // Both bands get a frame, but rows go only under the current one, with 0 for the 24 label and
    // 1 for the 52 label. Six bytes are the country string and one triplet; a length of 9 gives 2
    // rows.
    if (lower->currentBand == b && c.length >= 6) {
      for (ULONG j = 0; j < (c.length - 3u) / 3; j++) {
        const UCHAR* triplet = c.data + 3 + 3 * j;
        vornBufferPrintf(t, "SubBand-%-3d        |", j);
        vornBufferPrintf(t, "     %-5d     |", triplet[0]);
        vornBufferPrintf(t, "       %-5d   |", triplet[1]);
        vornBufferPrintf(t, "     %-5d     |\n", triplet[2]);
      }
    }
    vornBufferPrintf(t, "                   |---------------|---------------|---------------|\n");
  }
  vornBufferPrintf(t, " \n");
  vornBufferPrintf(t, "Client Info\n");
  vornBufferPrintf(t, "============\n");
  vornBufferPrintf(t, "Channel:                       %-10d\n", lower->currentChannel);
  vornBufferPrintf(t, "Tx Power:                      %-10d\n", upper->txPower);
  vornBufferPrintf(t, "Allowed channel list:          ");
  // The list is made of byte pairs, of which the first is printed: length 6 shows data[0], data[2]
  // and data[4]. An odd last byte is dropped.
  for (ULONG p = 0; p < lower->supportedChannels.length / 2u; p++)
    vornBufferPrintf(t, p == 0 ? "%d" : ", %d", lower->supportedChannels.data[2 * p]);
  vornBufferPrintf(t, " \n");
  vornBufferPrintf(t, "S31 TPC:                       %-10d\n", lower->s31Tpc);
  vornBufferPrintf(t, "11h TPC:                       %-10d\n", upper->tpc11h);
  vornBufferPrintf(t, "User Manual Tx Power settings: %d%%\n", upper->userManualPercent);
  vornBufferPrintf(t, "SKU Max Tx Power:              %-10d\n", upper->skuMaximum);
  vornBufferPrintf(t, " \n");
  vornBufferPrintf(t, "EEPROM Settings\n");
  vornBufferPrintf(t, "================\n");
  const VornElement* eeprom[2] = {&lower->eeprom24, &lower->eeprom52};
  eepromBlocks(t, eeprom);
  vornBufferPrintf(t, " \n");
  vornBufferPrintf(t, "Actual 11d settings (merge of EEPROM and Country IE)\n");
  vornBufferPrintf(t, "====================================================\n");
  const VornElement* merged[2] = {&lower->merged24, &lower->merged52};
  eepromBlocks(t, merged);
}

namespace {

// Prints in table order and not in bit order: mask 0x01010000 has bits 16 and 24 set and gives 1,
// 6.
void prvPrintSupportedRates(VornTextBuffer* t, ULONG mask) {
  static const struct {
    ULONG bit;
    const char* text;
  } kRates[] = {{24, "1"},  {25, "2"},  {26, "5.5"}, {27, "11"}, {16, "6"},  {17, "9"},
                {18, "12"}, {19, "18"}, {20, "24"},  {21, "36"}, {22, "48"}, {23, "54"}};
  bool first = true;
  for (const auto& r : kRates) {
    if (!(mask & (1u << r.bit))) continue;
    vornBufferPrintf(t, first ? "%s" : ", %s", r.text);
    first = false;
  }
}

// Codes are matched exactly: 55 prints 5.5 and 13 prints 6. An unlisted code prints nothing and
// leaves a breadcrumb, and the line's label stands without a value.
void prvPrintRate(VornTextBuffer* t, ULONG code) {
  static const struct {
    ULONG code;
    const char* text;
  } kCodes[] = {{10, "1"}, {20, "2"}, {55, "5.5"}, {110, "11"}, {13, "6"}, {15, "9"},
                {5, "12"}, {7, "18"}, {9, "24"},   {11, "36"},  {1, "48"}, {3, "54"}};
  for (const auto& c : kCodes) {
    if (c.code == code) {
      vornBufferPrintf(t, "%s", c.text);
      return;
    }
  }
  BREADCRUMB();
}

}  // namespace

// The upper record is printed before the lower one is fetched, so without slot 1 the view ends
// after the driver version.
void hsvPrintBssView(VornViewContext* context) {
  const auto* u = SLOT(VornUpperBssRecord, 0);
  if (!u) return;
  VornTextBuffer* t = &context->text;
  vornBufferPrintf(t, "BSS\n");
  // The letters come in fixed order whatever the bit order: flags 3 print BG and flags 7 print
  // ABG.
  vornBufferPrintf(t, "   Band                        %s%s%s\n", (u->bandFlags & 4) ? "A" : "",
                   (u->bandFlags & 1) ? "B" : "", (u->bandFlags & 2) ? "G" : "");
  vornBufferPrintf(t, "   Actual Band-Connection      %-10s\n", bandName(u->bandIndex));
  vornBufferPrintf(t, "   Connection Type             %-5s\n", bssTypeName(u->bssType));
  vornBufferPrintf(t, "   Driver Version+Date         %d.%d.%d.%d\n", u->version[3], u->version[2], u->version[1],
                   u->version[0]);
  const auto* l = SLOT(VornLowerBssRecord, 1);
  if (!l) return;
  // The record's field may fill all its bytes without a terminator, so the copy has one byte more
  // to end the text for %s.
  char version[sizeof(l->ucodeVersion) + 1];
  RtlCopyMemory(version, l->ucodeVersion, sizeof(l->ucodeVersion));
  version[sizeof(l->ucodeVersion)] = 0;
  vornBufferPrintf(t, "   UCode Version               %-10s\n", version);
  vornBufferPrintf(t, "   Current TX-Power [dBm]      %-5d\n", l->txPower);
  vornBufferPrintf(t, "   Current PM                  %-5d\n", l->powerMode);
  vornBufferPrintf(t, "   Current Channel             %-5d\n", u->channel & 0xFF);
  if (u->recommendedBand == 0)
    vornBufferPrintf(t, "   IBSS Channel                [%s] %-5d\n", "2.4", l->ibssChannel24);
  else
    vornBufferPrintf(t, "   IBSS Channel                [%s] %-5d\n", "5.2", l->ibssChannel52);
  vornBufferPrintf(t, "   RTS threshold               %-5d\n", l->rtsThreshold);
  vornBufferPrintf(t, "   Fragmentation threshold     %-5d\n", l->fragmentationThreshold);
  vornBufferPrintf(t, "   Last Antenna used - Rx      %-10s\n", (l->antenna & 0x100) ? "A" : "B");
  vornBufferPrintf(t, "   CTS/RTS enabled             %-10s\n", l->protection == 0 ? "CTS-to-self" : "RTS");
  vornBufferPrintf(t, "   Supported Rates             ");
  prvPrintSupportedRates(t, l->rateMask);
  vornBufferPrintf(t, " \n");
  vornBufferPrintf(t, "   Last Tx-Rate used           ");
  prvPrintRate(t, l->lastRate);
  vornBufferPrintf(t, "\n");
}

// Both records must be present before the first line is printed. Missed beacons and RSSI come from
// the upper record, the other counters from the lower one.
void hsvPrintStatisticsView(VornViewContext* context) {
  const auto* u = SLOT(VornUpperStatsRecord, 0);
  if (!u) return;
  const auto* l = SLOT(VornLowerStatsRecord, 1);
  if (!l) return;
  VornTextBuffer* t = &context->text;
  vornBufferPrintf(t, "Tx counter                                     %-5d Packets ; %-5d Bytes\n", l->txPackets,
                   l->txBytes);
  vornBufferPrintf(t, "Rx counter                                     %-5d Packets ; %-5d Bytes\n", l->rxPackets,
                   l->rxBytes);
  vornBufferPrintf(t, "Total packets sent with Retry-flag = 1         %-5d\n", l->retried);
  vornBufferPrintf(t, "Missed Beacons                                 %-5d\n", u->missedBeacons);
  vornBufferPrintf(t, "Tx Errors                                      %-5d\n", l->txErrors);
  vornBufferPrintf(t, "Tx Aborts                                      %-5d\n", l->txAborts);
  vornBufferPrintf(t, "RSSI                                           %-5d dBm\n", u->rssi);
  vornBufferPrintf(t, "Number of fragments sent                       %-5d\n", l->fragmentsSent);
  static const char kRule[] = "              |------|------|------|------|------|------|------|------|------|------|\n";
  vornBufferPrintf(t, "%s", kRule);
  vornBufferPrintf(t, "              |   1  |   2  |  5.5 |  11  |  12  |  18  |  24  |  36  |  48  |  54  |\n");
  vornBufferPrintf(t, "%s", kRule);
  // Record order 6, 9, 12, 18, 24, 36, 48, 54, 1, 2, 5.5, 11; 6 and 9 are not shown.
  static const ULONG kShown[10] = {8, 9, 10, 11, 2, 3, 4, 5, 6, 7};
  const ULONG* rows[2] = {l->txPerRate, l->rxPerRate};
  const char* names[2] = {"Tx per-rate   |", "Rx per-rate   |"};
  // Column i reads counter kShown[i]: the fifth column, 12, has i = 4 and takes counter 2, which
  // follows 6 and 9 in the record. A change in the columns above needs the same change in kShown.
  for (ULONG r = 0; r < 2; r++) {
    vornBufferPrintf(t, "%s", names[r]);
    for (ULONG i = 0; i < 10; i++) vornBufferPrintf(t, i < 9 ? " %-5d|" : " %-5d|\n", rows[r][kShown[i]]);
    vornBufferPrintf(t, "%s", kRule);
  }
}

void hsvPrintCoexistenceView(VornViewContext* context) {
  const auto* c = SLOT(VornCoexRecord, 0);
  if (!c) return;
  // A state byte is the position in its table, so 3 prints RF_ON_MEDIUM_GRANTED. The order and the
  // counts passed to pick must follow the values the record carries.
  static const char* const kRfOnStates[] = {"RF_ON_NO_REQUEST",           "RF_ON_WAIT_FIRST_NOTIFICATION",
                                            "RF_ON_WAIT_SECOND_NOTIFICATION", "RF_ON_MEDIUM_GRANTED",
                                            "RF_ON_WAITING_FOR_CLEAN_DISCONNECT", "RF_ON_WIMAX_FAIL_DISCONECT",
                                            "RF_ON_TIMER_EXPIRED"};
  static const char* const kRfOnFlows[] = {"RF_ON_INIT_FLOW", "RF_ON_RF_KILL_FLOW", "RF_ON_SWITCH_SYSTEM_MODE"};
  static const char* const kScanStates[] = {"SCAN_NO_REQUEST", "SCAN_WAIT_FIRST_NOTIFICATION",
                                            "SCAN_WAIT_NEXT_NOTIFICATION", "SCAN_RF_ACTIVE", "SCAN_RF_BUSY",
                                            "SCAN_TIMER_EXPIRED"};
  static const char* const kConnectStates[] = {"CONNECT_NO_REQUEST", "CONNECT_WAIT_FIRST_NOTIFICATION",
                                               "CONNECT_WAIT_SECOND_NOTIFICATION", "CONNECT_MEDIUM_GRANTED",
                                               "CONNECT_WIMAX_FAIL_DISCONNECT", "CONNECT_TIMER_EXPIRED"};
  // Padded to 20 characters each, which keeps the table columns aligned under a plain %s.
  static const char* const kEvents[16] = {
      "UNASSOC_IDLE        ", "UNASSOC_MANUAL_SCAN ", "UNASSOC_AUTO_SCAN   ", "CALIBRATION         ",
      "PERIODIC_CALIBRATION", "CONNECTION_ESTAB    ", "ASSOCIATED_IDLE     ", "ASSOC_MANUAL_SCAN   ",
      "ASSOC_AUTO_SCAN     ", "ASSOC_ACTIVE_LEVEL  ", "RF_ON               ", "RF_OFF              ",
      "STAND_ALONE_DEBUG   ", "ZPAN_ASSOC_LEVEL    ", "RSRVD1              ", "RSRVD2              "};
  VornTextBuffer* t = &context->text;
  static const char kRule[] =
      "---------------------------------------------------------------------------------------------\n";
  vornBufferPrintf(t, "\n");
  vornBufferPrintf(t, "Ostrel Coexistence View\n");
  vornBufferPrintf(t, "%s", kRule);
  // Here and in the mode and enable lines below, exactly 1 selects the first text; another value
  // prints the second.
  vornBufferPrintf(t, "WiFi Radio Ownership:                  %s\n", c->radioOwned == 1 ? "YES" : "NO");
  vornBufferPrintf(t, "Current System Mode:                   %s\n", c->currentMode == 1 ? "CM" : "XOR");
  vornBufferPrintf(t, "%s", kRule);
  vornBufferPrintf(t, "Registry Keys\n\n");
  vornBufferPrintf(t, "CoexistenceEnabled:                    %s\n", c->enabled == 1 ? "YES" : "NO");
  vornBufferPrintf(t, "CoexistenceSystemMode:                 %s mode\n", c->registryMode == 1 ? "CM" : "XOR");
  if (c->forcedVector == 1)
    vornBufferPrintf(t, "CoexistenceForcedVector:               see table below\n");
  else
    vornBufferPrintf(t, "CoexistenceForcedVector:               NOT FOUND\n");
  vornBufferPrintf(t, "%s", kRule);
  vornBufferPrintf(t, "Debug States\n\n");
  vornBufferPrintf(t, "XOR RF_ON State:                       %s\n", pick(kRfOnStates, 7, c->states[0]));
  vornBufferPrintf(t, "XOR RF_ON Flow:                        %s\n", pick(kRfOnFlows, 3, c->states[1]));
  vornBufferPrintf(t, "Scan State:                            %s\n", pick(kScanStates, 6, c->states[2]));
  // Entries 3, 4 and 5 share one state table.
  vornBufferPrintf(t, "Connect State:                         %s\n", pick(kConnectStates, 6, c->states[3]));
  vornBufferPrintf(t, "zPan State:                            %s\n", pick(kConnectStates, 6, c->states[4]));
  vornBufferPrintf(t, "Debug State:                           %s\n", pick(kConnectStates, 6, c->states[5]));
  vornBufferPrintf(t, "%s", kRule);
  vornBufferPrintf(t, "    |                      |                ||   Current Priorities ||   Registry Priorities\n");
  vornBufferPrintf(t, "    | Coex Event           | Open Envelopes ||   RP | WP |  Flags   ||   RP | WP |   Flags  \n");
  vornBufferPrintf(t, "%s", kRule);
  for (ULONG i = 0; i < 16; i++) {
    const UCHAR* cur = c->currentPriorities[i];
    const UCHAR* reg = c->registryPriorities[i];
    // The registry columns are filled only when a forced vector is present; otherwise the row ends
    // after the current priorities, though the heading names both. Of the priority bytes 0, 1 and
    // 3 are printed and byte 2 is not.
    if (c->forcedVector == 1)
      vornBufferPrintf(t, " %2d | %s |       %02d       ||   %02d | %02d |    %02d    ||   %02d | %02d |   %02d\n", i,
                       kEvents[i], c->openEnvelopes[i], cur[0], cur[1], cur[3], reg[0], reg[1], reg[3]);
    else
      vornBufferPrintf(t, " %2d | %s |       %02d       ||   %02d | %02d |    %02d\n", i, kEvents[i],
                       c->openEnvelopes[i], cur[0], cur[1], cur[3]);
  }
}
