// 802.11h: quiet periods and channel switch sent to the microcode, its switch
// notification, and what the service takes from each RXON being filled.
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/core/mspctrm_internal.h"

namespace {

// Requests arrive as events, are checked, have their times converted to beacon time and go out as
// host commands. The beacon interval used for this is stored beforehand by
// mSpctrmHandleEvtRxOnCmdFill, once the RXON is an associated one. A switch sets switchInProgress
// before its command is sent; the microcode's notification clears it and, on success, moves the
// RXON records to the new channel. Where both locks are needed, the table lock is taken first and
// SpctrmLock inside it; the opposite order could deadlock.
constexpr ULONG kTuUs = 1024;
constexpr ULONG kSwitchFlagsKept = 0xF9BFFFFF;  // bits 22, 25 and 26 are decided per switch
constexpr UCHAR kBriselRateCodes[12] = {13, 15, 5, 7, 9, 11, 1, 3, 10, 20, 55, 110};

NDIS_STATUS prvmTGhQuietPeriodReqRsp(PVOID context, const TxReply* reply, PVOID*) {
  if (!context && !reply) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// The reply does not end the switch: switchInProgress stays set until the notification arrives.
NDIS_STATUS prvmTGhChanSwitchReqRsp(PVOID context, const TxReply* reply, PVOID*) {
  if (!context && !reply) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

ULONG tuToBeaconTime(SpectrumService* s, ULONG tu, ULONG beaconInterval) {
  // One TU is 1024 microseconds, so 100 TU become 102400. The 32-bit product holds up to 4194303
  // TU.
  return utiluSec2BeaconInterval(tu * kTuUs, beaconInterval, s->mib);
}

NDIS_STATUS prvmTGhOidQuietPeriod(SpectrumService* s, OidEventRequest* r, FlowContext* flow) {
  if (r->bufferLength < kQuietRequestLength) {
    if (r->bytesNeeded) *r->bytesNeeded = kQuietRequestLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const auto* buffer = static_cast<const UCHAR*>(r->buffer);
  const ULONG used = spRead32(buffer + kQuietRequestUsed);
  // The count comes from the request and bounds the writes to quiet.periods below.
  if (used > kQuietPeriodsMax) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG reference = spRead32(buffer + kQuietRequestReference);
  QuietPeriodPayload payload;
  {
    SpctrmLock hold(s);
    const ULONG bi = s->beaconInterval;
    s->quiet.count = used;
    for (ULONG i = 0; i < used; i++) {
      const UCHAR* e = buffer + i * kQuietElementLength;
      const ULONG count = e[2], period = e[3];
      const ULONG duration = spRead16(e + 4), offset = spRead16(e + 6);
      QuietPeriodEntry& q = s->quiet.periods[i];
      // The start lies count beacon intervals plus the offset after the reference. With an
      // interval of 100 TU, a count of 3 and an offset of 20 that is 320 TU, or 327680
      // microseconds; a period of 2 becomes 200 TU.
      q.start = utilBeaconIntervalAdd(reference, tuToBeaconTime(s, count * bi + offset, bi), bi, s->mib);
      q.period = tuToBeaconTime(s, period * bi, bi);
      q.duration = tuToBeaconTime(s, duration, bi);
      q.spare = 0;
    }
    // Copied under the lock, so the command carries one consistent set even if another request
    // rewrites the stored periods; the sending happens after the lock is released.
    payload = s->quiet;
  }
  HostCommand command{HOST_CMD_QUIET_PERIOD, sizeof(payload), &payload, nullptr, flow};
  if (mmacAlSendCommandEx(s->head.fp, &command, nullptr, s, prvmTGhQuietPeriodReqRsp) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

const UCHAR* powerEntry(const UCHAR* currentInfo, ULONG chain, ULONG entry) {
  return currentInfo + kChInfoPowerEntries + (chain * kChInfoPowerEntriesPerChain + entry) * kChInfoPowerEntryLength;
}

// Each MAC type has its own layout. Type 0 takes 12 entries of chain 0, each led by a rate code.
// Type 1 takes 33 entries and groups the first bytes of both chains before the second bytes. Types
// 2 and 3 take 26 entries of 8 bytes for three chains, with bytes 3 and 7 unwritten; they stay 0
// because the caller zeroes the payload.
void fillPowerTable(ChanSwitchParams* p, ULONG macType, const UCHAR* info) {
  if (macType == 0) {
    for (ULONG i = 0; i < 12; i++) {
      const UCHAR* e = powerEntry(info, 0, i);
      UCHAR* out = p->briselPowerTable + 4 * i;
      out[0] = kBriselRateCodes[i];
      out[1] = e[0];
      out[2] = e[1];
    }
  } else if (macType == 1) {
    for (ULONG i = 0; i < 33; i++) {
      UCHAR* out = p->tolvarPowerTable + 4 * i;
      out[0] = powerEntry(info, 0, i)[0];
      out[1] = powerEntry(info, 1, i)[0];
      out[2] = powerEntry(info, 0, i)[1];
      out[3] = powerEntry(info, 1, i)[1];
    }
  } else {
    for (ULONG i = 0; i < 26; i++) {
      UCHAR* out = p->calvexPowerTable + 8 * i;
      for (ULONG c = 0; c < 3; c++) {
        out[c] = powerEntry(info, c, i)[0];
        out[4 + c] = powerEntry(info, c, i)[1];
      }
    }
  }
}

void clearSwitch(SpectrumService* s) {
  SpctrmLock hold(s);
  s->switchInProgress = 0;
}

// Works in three stages: an early refusal while a switch is running, building the payload under
// the table lock, and sending after that lock is gone. Once switchInProgress is set, each failing
// exit has to clear it again. A non-zero force field lets a request through while another switch
// is pending.
NDIS_STATUS prvmTGhOidChanSwitch(SpectrumService* s, FlowContext* flow, OidEventRequest* r) {
  if (r->bufferLength < kSwitchRequestLength) {
    if (r->bytesNeeded) *r->bytesNeeded = kSwitchRequestLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const auto* buffer = static_cast<const UCHAR*>(r->buffer);
  const UCHAR channel = buffer[kSwitchRequestChannel];
  const ULONG band = spRead32(buffer + kSwitchRequestBand);
  if (!spValidBandChannel(band, channel)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const bool force = spRead32(buffer + kSwitchRequestForce) != 0;
  USHORT bi;
  {
    SpctrmLock hold(s);
    if (s->switchInProgress && !force) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    bi = s->beaconInterval;
  }
  ULONG macType = kMhiffMacTypeInvalid;
  const bool macTypeKnown = mhiffGetMacType(s->mib, &macType) == NDIS_STATUS_SUCCESS && macType <= 3;
  ChanSwitchParams payload{};
  {
    SpctrmTableLock hold(s->mib, s->chTable, s->varLenTable);
    const RxOnParams* active = hold.held() ? prvmSpctrmRxonOf(s->varLenTable, MIB_VL_RXON_SENT) : nullptr;
    // With no RXON in force there is nothing to switch; this exit precedes the setting of the flag
    // and so has nothing to clear.
    if (!active) {
      BREADCRUMB();
      return NDIS_STATUS_SUCCESS;
    }
    {
      // Checked again where it is set: two requests passing the first check together
      // would both be sent.
      SpctrmLock lock(s);
      if (s->switchInProgress && !force) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      s->switchInProgress = 1;
    }
    const MibChannelRecord* record = mibChTlbGetChannelInfo(s->chTable, static_cast<LONG>(band), channel);
    if (!record || !macTypeKnown) {
      // The table lock is given up first, as clearSwitch takes SpctrmLock itself. An unknown MAC
      // type ends here too, since no power table layout would fit it.
      hold.Release();
      BREADCRUMB();
      clearSwitch(s);
      return STATUS_UNSUCCESSFUL;
    }
    const ULONG activeFlags = active->flags;
    payload.band24 = band == 0 ? 1 : 0;
    payload.radar = (record->eepromInfo[kChEepFlags] & CHANNEL_FLAG_RADAR) ? 1 : 0;
    payload.channel = channel;
    payload.rxOnFlags = activeFlags & kSwitchFlagsKept;
    payload.filterFlags = active->filterFlags;
    // A count of 5 at an interval of 100 TU puts the switch 500 TU, or 512000 microseconds, after
    // the reference.
    payload.switchTime = utilBeaconIntervalAdd(spRead32(buffer + kSwitchRequestReference),
                                               tuToBeaconTime(s, buffer[kSwitchRequestCount] * ULONG{bi}, bi), bi, s->mib);
    fillPowerTable(&payload, macType, record->currentInfo);
    const UCHAR offset = buffer[kSwitchRequestOffset];
    // Offset 1 puts the extension channel above and 3 below. The FAT flag is added only if the
    // RXON in force already uses it and the channel table accepts the extension channel.
    if ((offset == 1 || offset == 3) && (activeFlags & kRxOnFlagFat)) {
      UCHAR valid = 0;
      mUtilIsValidExtensionChannel(s->chTable, channel, band, offset, &valid);
      if (valid) payload.rxOnFlags |= kRxOnFlagFat | (offset == 3 ? kRxOnFlagExtensionBelow : 0);
    }
  }
  HostCommand command{ChanSwitchCommand, 0, &payload, nullptr, flow};
  if (mmacAlSendCommandEx(s->head.fp, &command, nullptr, s, prvmTGhChanSwitchReqRsp) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    // Left set, every later unforced switch would be refused.
    clearSwitch(s);
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS mSpctrmHandleEvtQuietIe(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = prvmSpctrmRequestOf(event);
  if (!service || !flow || !r || !r->buffer) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const NDIS_STATUS status = prvmTGhOidQuietPeriod(mspctrmOf(service), r, flow);
  // Only the length the caller must supply is reported back; the rest is the firmware's.
  return status == NDIS_STATUS_INVALID_LENGTH ? status : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mSpctrmHandleEvtChannelSwitch(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = prvmSpctrmRequestOf(event);
  if (!service || !flow || !r || !r->buffer) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const NDIS_STATUS status = prvmTGhOidChanSwitch(mspctrmOf(service), flow, r);
  // A switch refused because another is pending also returns success here; only a short buffer is
  // reported.
  return status == NDIS_STATUS_INVALID_LENGTH ? status : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mSpctrmHandleEvtNtfyChanSwtch(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event || !event->data || event->length < sizeof(MmacNotificationRecord)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const auto* note = static_cast<const MmacNotificationRecord*>(event->data);
  constexpr ULONG kHeader = 4;
  if (!note->packet || note->length < kHeader + sizeof(ChannelSwitchNotice)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const UCHAR* body = note->packet + kHeader;
  ChannelSwitchNotice notice;
  // The fields are read one by one from the packet bytes: band at 0, channel at 2, status at 4, 8
  // bytes in all after the header.
  notice.band = spRead16(body);
  notice.channel = spRead16(body + 2);
  notice.status = spRead32(body + 4);
  SpectrumService* s = mspctrmOf(service);
  // The switch is over either way; a failed one must not block the next request.
  clearSwitch(s);
  if (notice.status != 0) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  {
    SpctrmTableLock hold(s->mib, s->chTable, s->varLenTable);
    RxOnParams* active = hold.held() ? prvmSpctrmRxonOf(s->varLenTable, MIB_VL_RXON_SENT) : nullptr;
    if (!active) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // Has to run before the loop below overwrites active->channel. The range check comes before
    // the cast to UCHAR, which would otherwise fold a large number onto another channel. Only the
    // current part loses the active flag, so the next copy from the EEPROM part brings it back.
    if (!(active->flags & kRxOnFlagBand24) && active->channel < kMibChannelsPerBand) {
      UCHAR* old = mibChTlbGetChannelCurrentInfo(s->chTable, 1, static_cast<UCHAR>(active->channel));
      if (old) old[kChInfoFlags] &= static_cast<UCHAR>(~CHANNEL_FLAG_ACTIVE);
    }
    // The prepared record moves with the one in force: the next associated update is
    // checked against the record in force and would be refused for the channel alone.
    RxOnParams* prepared = prvmSpctrmRxonOf(s->varLenTable, MIB_VL_RXON);
    for (RxOnParams* rxon : {active, prepared}) {
      if (!rxon) continue;
      rxon->channel = notice.channel;
      // The notice counts bands the other way round from the channel table: 1 is 2.4 GHz here,
      // while the table uses 0 for it.
      rxon->flags = notice.band == 1 ? (rxon->flags | kRxOnFlagBand24) : (rxon->flags & ~kRxOnFlagBand24);
    }
  }
  mmacAlMpIndicateStatus(service->fp, MMAC_STATUS_CHANNEL_SWITCHED, &notice, sizeof(notice));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mSpctrmHandleEvtNtfyQuiet(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event || !event->data) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Edits the prepared RXON in place, so it has to run before that record is sent. When associated,
// it also takes the beacon interval from the active beacon, which later quiet and switch requests
// use to convert their times.
NDIS_STATUS mSpctrmHandleEvtRxOnCmdFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SpectrumService* s = mspctrmOf(service);
  bool associated = false;
  {
    SpctrmTableLock hold(s->mib, nullptr, s->varLenTable);
    RxOnParams* rxon = hold.held() ? prvmSpctrmRxonOf(s->varLenTable, MIB_VL_RXON) : nullptr;
    if (!rxon) {
      BREADCRUMB();
      return NDIS_STATUS_SUCCESS;
    }
    rxon->flags |= kRxOnFlagPollStatistics;
    associated = (rxon->filterFlags & kRxOnFilterAssociated) != 0;
    if (associated) {
      const ParsedBeacon* bss = prvmSpctrmActiveBeacon(s->varLenTable);
      if (!bss) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      const USHORT interval = bss->beaconInterval;
      if (interval == 0) BREADCRUMB();
      SpctrmLock lock(s);
      s->beaconInterval = interval;
    }
  }
  // Quiet periods belong to an association, so an RXON without one drops them; the call is made
  // after the table lock is released.
  if (!associated) mSpctrmClearQuietState(s);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mSpctrmHandleEvtRxOnCmdSent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}
