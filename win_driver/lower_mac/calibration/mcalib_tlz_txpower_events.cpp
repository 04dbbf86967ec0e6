// Tolvar transmit power and the rest of the lower MAC: RXON, power changes, channel
// switches, wake-on-WLAN, the diagnostic modes, the power query and the operation table.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/calibration/mcalib_tlz_internal.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace {

constexpr ULONG kChannelChangeLength = 9;
constexpr ULONG kChannelSwitchLength = 3;

ULONG Read32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}
LONG Min(LONG a, LONG b) { return a < b ? a : b; }

// Drops the valid bit and leaves the mode bits alone. Until mcalibTlzTxPowerSetUcodeTable sets it
// again, a power change on the current channel and the wake-on-WLAN setup both return without
// sending.
void OpInvalidate(CalibSlot* slot) {
  if (TlzTxPowerData* d = tlzData(slot)) d->flags &= ~TLZ_TXP_TABLE_VALID;
}
NDIS_STATUS OpRxOnSent(CalibSlot* slot, PVOID rxon, ULONG length, FlowContext*) {
  if (!tlzData(slot) || !rxon || !length) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}
// The table's status joins the RXON's flow: a channel that cannot be computed (no usable
// calibration) is no failure of the RXON, nor of the join that sent it; only logged.
NDIS_STATUS OpSetUcodeTable(CalibService* service, PVOID rxon, ULONG length, FlowContext* flow) {
  if (mcalibTlzTxPowerSetUcodeTable(service, rxon, length, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS OpActivate(CalibSlot* slot, MacEvent* event, FlowContext* flow) {
  if (!tlzData(slot) || !event || !flow) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Filled by position, so the order must follow the members of TxPowerOps; two operations with the
// same signature could change places without a compile error.
const TxPowerOps kTolvarTxPowerOps = {
    mcalibTlzTxSetChannels,  OpInvalidate,           OpSetUcodeTable,
    OpRxOnSent,              mcalibTlzTxPowerFree,   onChannelTlzPowerChange,
    tlzOnChannelSwitch,      mcalibTlzTxCheckResponse, mcalibTlzTxHandleSvOidTxPwrCalibControl,
    OpActivate,              nullptr,                mcalibTlzTxPowerWowConfig,
    mcalibTlzTxPowerPeriodical, mcalibTlzTxGetPower, nullptr,
};

NDIS_STATUS mcalibTlzTxPowerSetUcodeTable(CalibService* s, PVOID, ULONG, FlowContext* flow) {
  CalibSlot* slot = prvMcalibTxSlot(s);
  TlzTxPowerData* d = tlzData(slot);
  if (!d) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Set before the exits below, so the bit says that a table was asked for, not that one reached
  // the device. In fixed-power mode no table is sent here; onChannelTlzPowerChange, which needs
  // this bit for the current channel, sends it with the requested power.
  d->flags |= TLZ_TXP_TABLE_VALID;
  if (d->flags & TLZ_TXP_FIXED_POWER) return NDIS_STATUS_SUCCESS;
  TlzRxon rxon;
  if (getCurrentBandChannel(slot, &rxon) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return mcalibTlzTxPowerExecute(slot, flow, rxon.bandFlag, rxon.channel, rxon.isHt40, rxon.upper, kTlzNoRequest, true);
}

// The current channel gets one table in the width of its RXON, and that status is returned.
// Another channel is worked out for both widths and reports success whatever those two calls
// return.
NDIS_STATUS onChannelTlzPowerChange(CalibSlot* slot, FlowContext* flow, PVOID data, ULONG length) {
  TlzTxPowerData* d = tlzData(slot);
  if (!d || !slot->service || !data || length < kChannelChangeLength) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const auto* p = static_cast<const UCHAR*>(data);
  const LONG channel = p[0];
  const ULONG bandIndex = Read32(p + 4);
  if (bandIndex > 1) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  LONG maxPower = 0;
  {
    // The info pointer is used under the lock alone: the maximum is copied out, and the block ends
    // before mcalibTlzTxPowerExecute is called. Passing false goes with reading;
    // maclibTlzTxPowerCalibrate, which rewrites entries, passes true.
    CvxTableLock lock(slot->service, false);
    UCHAR* info = lock.held() ? cvxGetChannelCurrentInfo(slot->service, static_cast<LONG>(bandIndex), channel, 0, 0, nullptr)
                              : nullptr;
    if (!info) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    maxPower = static_cast<CHAR>(info[kChannelInfoMaxPower]);
  }
  // A negative maximum means nothing is computed for the channel, yet the change counts as
  // handled; kTlzNoRequest is exempt and goes on.
  if (maxPower < 0 && maxPower != kTlzNoRequest) return NDIS_STATUS_SUCCESS;
  const LONG requested = (d->flags & TLZ_TXP_FIXED_POWER) ? static_cast<CHAR>(p[8]) : kTlzNoRequest;
  TlzRxon rxon;
  if (getCurrentBandChannel(slot, &rxon) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Index and flag run opposite ways: index 0 is flag 1. The comparison below needs the flag form
  // that rxon holds.
  const LONG bandFlag = 1 - static_cast<LONG>(bandIndex);
  if (channel == rxon.channel && bandFlag == rxon.bandFlag) {
    if (!(d->flags & TLZ_TXP_TABLE_VALID)) return NDIS_STATUS_SUCCESS;
    return mcalibTlzTxPowerExecute(slot, flow, bandFlag, channel, rxon.isHt40, rxon.upper, requested, true);
  }
  mcalibTlzTxPowerExecute(slot, flow, bandFlag, channel, 1, rxon.upper, requested, false);
  mcalibTlzTxPowerExecute(slot, flow, bandFlag, channel, 0, rxon.upper, requested, false);
  return NDIS_STATUS_SUCCESS;
}

void tlzOnChannelSwitch(CalibSlot* slot, const UCHAR* payload, ULONG payloadLength, MacEvent*, CalibService*) {
  if (!tlzData(slot) || !slot->service || !payload || payloadLength < kChannelSwitchLength) {
    BREADCRUMB();
    return;
  }
  // A 16-bit little-endian band value of 0 selects index 1 and any other value index 0, whereas a
  // power change carries the index itself.
  const LONG bandIndex = (payload[0] | (payload[1] << 8)) == 0 ? 1 : 0;
  CalibService* s = slot->service;
  CvxTableLock lock(s, false);
  UCHAR* eeprom = nullptr;
  UCHAR* info = lock.held() ? cvxGetChannelCurrentInfo(s, bandIndex, payload[2], 0, 0, &eeprom) : nullptr;
  if (!info) {
    BREADCRUMB();
    return;
  }
  // The casts widen the signed byte before it becomes unsigned: 15 stays 15, and 0xFB is stored as
  // 0xFFFFFFFB, which reads back as -5 in a LONG.
  mibOrdTblSet(s->ordTable, MIB_CHANNEL_MAX_TX_POWER, static_cast<ULONG>(static_cast<LONG>(static_cast<CHAR>(info[kChannelInfoMaxPower]))));
  mibOrdTblSet(s->ordTable, MIB_TX_POWER_HW_LIMIT, static_cast<ULONG>(static_cast<LONG>(static_cast<CHAR>(eeprom[1]))));
}

void mcalibTlzTxPowerWowConfig(CalibService* s, FlowContext* flow, MacEvent*, CalibSlot* slot) {
  TlzTxPowerData* d = tlzData(slot);
  if (!d || !s) {
    BREADCRUMB();
    return;
  }
  if (!(d->flags & TLZ_TXP_TABLE_VALID)) return;
  TlzRxon rxon;
  TlzEepromData e;
  if (getCurrentBandChannel(slot, &rxon, 6) != NDIS_STATUS_SUCCESS ||
      getTlzEepromData(slot, rxon.channel, rxon.bandFlag, rxon.isHt40, rxon.upper, &e) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return;
  }
  WowTxPowerPayload payload = {};
  {
    // The lock covers the whole fill because the entries are read in place in the channel table;
    // it ends before tlzSend.
    CvxTableLock lock(s, false);
    UCHAR* info = lock.held() ? tlzChannelInfo(s, rxon.bandFlag, rxon.channel, 0, 0, nullptr) : nullptr;
    if (!info) {
      BREADCRUMB();
      return;
    }
    const LONG maxDbm = static_cast<CHAR>(info[kChannelInfoMaxPower]);
    const LONG max2 = static_cast<CHAR>(2 * maxDbm);
    payload.channelMaxPower = static_cast<SHORT>(max2);
    payload.powerConstraint = static_cast<USHORT>(prvMcalibOrdinal(s, MIB_POWER_CONSTRAINT) & 0xFF);
    // No upper bound on the maximum is given: only one below 4 dBm takes level 0.
    payload.levelIndex = cvxWowLevelIndex(maxDbm);
    payload.calTemperature = e.calib.m[0][1].temperature;
    for (ULONG i = 0; i < 8; i++) {
      const LONG level = static_cast<LONG>(4 * (i + 1));
      payload.levels[i] = static_cast<UCHAR>(level);
      for (ULONG k = 0; k < 12; k++) {
        const ChannelTxPowerEntry* entry = cvxEntry(info, 0, k);
        const LONG cap = Min(max2, level);
        // One index step is one half-dB less power. With target 30 at index 20 and a channel
        // maximum of 30 half-dB, level 8 gives 30 - 8 + 20 = 42, while level 32 is capped to 30
        // and stays at 20.
        const LONG index = static_cast<CHAR>(entry->targetPower - cap + entry->powerIndex);
        tlzGetGainsForPowerIndex(index, rxon.bandFlag, &payload.gains[i][k][0], &payload.gains[i][k][1]);
      }
    }
  }
  if (tlzSend(slot, flow, HOST_CMD_WOWLAN_TX_POWER, &payload, sizeof(payload)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

NDIS_STATUS mcalibTlzTxHandleSvOidTxPwrCalibControl(CalibSlot* slot, MacEvent* event, FlowContext*) {
  TlzTxPowerData* d = tlzData(slot);
  auto* r = event ? static_cast<OidEventRequest*>(event->data) : nullptr;
  if (!d || !r || event->length < sizeof(OidEventRequest) || !r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  if (r->bufferLength != 8 || !r->buffer) {
    *r->bytesNeeded = 8;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  auto* words = static_cast<UCHAR*>(r->buffer);
  if (r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery) {
    *r->bytesWritten = 8;
    const ULONG mode = (d->flags & TLZ_TXP_FIXED_POWER) ? 1 : 2;
    RtlCopyMemory(words + 4, &mode, 4);
    return NDIS_STATUS_SUCCESS;
  }
  if (r->kind != kOidKindPrivateSet && r->kind != kOidKindPublicSet) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // A measurement asked for under the old mode is dropped, even when the mode word turns out to be
  // unknown; mcalibTlzTxCheckResponse then passes completions by until the bit is set again.
  d->flags &= ~TLZ_TXP_MEAS_PENDING;
  // Two independent bits make four modes: 1 and 3 fix the power, 2 and 4 do not; 3 and 4 also stop
  // the closed loop. Another value leaves both bits as they are and still succeeds.
  switch (Read32(words + 4)) {
    case 1: d->flags = (d->flags | TLZ_TXP_FIXED_POWER) & ~TLZ_TXP_NO_CLOSED_LOOP; break;
    case 2: d->flags &= ~(TLZ_TXP_FIXED_POWER | TLZ_TXP_NO_CLOSED_LOOP); break;
    case 3: d->flags |= TLZ_TXP_FIXED_POWER | TLZ_TXP_NO_CLOSED_LOOP; break;
    case 4: d->flags = (d->flags & ~TLZ_TXP_FIXED_POWER) | TLZ_TXP_NO_CLOSED_LOOP; break;
    default: break;
  }
  return NDIS_STATUS_SUCCESS;
}

// The request is answered in place: bytes 12, 13 and 16 to 19 are written, and byte 7 in mode 1.
// The last field read ends at byte 27 and no length is passed, so the caller must supply 28 bytes.
NDIS_STATUS mcalibTlzTxGetPower(CalibSlot* slot, UCHAR* q) {
  if (!tlzData(slot) || !q || !slot->service) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG band = Read32(q), position = Read32(q + 8), mode = Read32(q + 20), ht40 = Read32(q + 24);
  const LONG channel = q[4] | (q[5] << 8);
  // The rate position comes from the caller: only 33 positions exist.
  if (band > 1 || position >= kTlzPositions) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  CvxTableLock lock(slot->service, false);
  UCHAR* info = lock.held() ? cvxGetChannelCurrentInfo(slot->service, static_cast<LONG>(band), channel, ht40 ? 1 : 0, 0, nullptr)
                            : nullptr;
  if (!info) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Both flags must be set for a 1. A channel that lacks one still gets its gains, so this word
  // alone tells the caller the difference.
  const ULONG usable = (info[kChannelInfoFlags] & (CHANNEL_FLAG_VALID | CHANNEL_FLAG_ACTIVE)) ==
                       (CHANNEL_FLAG_VALID | CHANNEL_FLAG_ACTIVE);
  RtlCopyMemory(q + 16, &usable, 4);
  const ChannelTxPowerEntry* e = cvxEntry(info, 0, position);
  q[12] = e->radioGain;
  q[13] = e->dspGain;
  if (mode == 1) {
    // With a channel maximum of 15, a request of 30 is granted as 15 and one of -4 as 0. In other
    // modes byte 7 keeps the caller's value.
    LONG p = static_cast<CHAR>(q[6]);
    p = Min(p, static_cast<CHAR>(info[kChannelInfoMaxPower]));
    q[7] = static_cast<UCHAR>(p < 0 ? 0 : p);
  }
  return NDIS_STATUS_SUCCESS;
}
