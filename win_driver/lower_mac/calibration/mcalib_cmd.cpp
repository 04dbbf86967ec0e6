// Calibration host commands: firmware MIB words (34, 35), radio registers (36) and tune
// (154), their senders with the slot's completion and the command watchdog, and the
// readers of the replies the completion stored in the slot.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/calibration/mcalib_internal.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"

namespace {

// Set by MibHeader on each firmware-word command, reads and writes alike, so callers pass their
// bank bits without it.
constexpr UCHAR kMibBankFlag = 0x08;  // ORed into the caller's bank flags
constexpr UCHAR kRadioOpWrite = 1;
constexpr UCHAR kRadioOpRead = 2;
constexpr UCHAR kRadioOpFrontEnd = 3;
constexpr UCHAR kRadioOpMaskedWrite = 5;
constexpr ULONG kReplyHeader = 4;  // id, flags, slot, queue
constexpr UCHAR kReplyStatusOk = 1;
constexpr ULONG kMibHeader = 4;
constexpr ULONG kRadioHeader = 4;
constexpr ULONG kRadioEntry8 = 4;
// Room for one 16-bit register entry, where the register and value take the first four bytes, or
// for the front-end entry, whose 32-bit value takes the same four.
constexpr ULONG kRadioEntry16 = 8;
constexpr ULONG kTuneLength = 8;

// Rounds up to a multiple of four and leaves exact multiples alone: 22 becomes 24, 24 stays 24.
ULONG Round4(ULONG n) { return (n + 3) & ~3u; }

// Stores low byte first, one byte at a time, so p needs no alignment: 0x1234 becomes 34 12. The
// packed six-byte entries depend on this, since their 32-bit values start at offsets such as 6.
void Put16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}
void Put32(UCHAR* p, ULONG v) {
  Put16(p, static_cast<USHORT>(v));
  Put16(p + 2, static_cast<USHORT>(v >> 16));
}

// Fills the four bytes in front of the entries: a 16-bit entry count, the bank byte and a zero. A
// bank of 0x01 goes out as 0x09. The reserved space must be at least kMibHeader bytes.
void MibHeader(UCHAR* p, USHORT count, UCHAR bank) {
  Put16(p, count);
  p[2] = static_cast<UCHAR>(bank | kMibBankFlag);
  p[3] = 0;
}

// The 8-bit entry types of the radio: {write, read, masked write}; false above PHY type 3.
struct RadioEntryTypes {
  UCHAR write, read, masked;
};
// Picks the row by the PHY type ordinal: type 0 has its own codes, types 1 to 3 share the other
// row. On false, out is left unwritten, so callers must not use it.
bool prvRadioEntryTypes(CalibService* s, RadioEntryTypes* out) {
  const ULONG phy = prvMcalibOrdinal(s, MIB_PHY_TYPE);
  if (phy > 3) return false;
  *out = phy == 0 ? RadioEntryTypes{0x0A, 0x0B, 0x0E} : RadioEntryTypes{2, 3, 0};
  return true;
}

// Hands a built command over: with the slot's completion when the caller waits for the
// reply, else without one. Send failures are logged, never returned.
NDIS_STATUS prvSend(CalibSlot* slot, UCHAR id, PVOID payload, ULONG length, BOOLEAN wait, FlowContext* flow,
                    bool untranslated) {
  HostCommand command = {};
  command.commandId = id;
  command.length = static_cast<USHORT>(length);
  command.payload = payload;
  command.flowContext = flow;
  // Without a wait both completion and context are null, which also keeps the two send functions
  // below from setting a watchdog, as there is no reply to guard.
  const TxCompletionCallback completion = wait ? slot->completion : nullptr;
  PVOID context = wait ? slot : nullptr;
  const NDIS_STATUS status = untranslated ? mmacCalibSendCommandNoTranslation(slot, &command, context, completion)
                                          : mmacCalibSendCommand(slot, &command, context, completion);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // A sender's success therefore doesn't prove that the command went out, while
  // NDIS_STATUS_FAILURE from one means it was never handed over.
  return NDIS_STATUS_SUCCESS;
}

bool prvUsable(CalibSlot* slot) {
  if (!slot || !slot->service) {
    BREADCRUMB();
    return false;
  }
  return true;
}

// Takes the payload from the flow's arena, so nothing here frees it. A null flow fails like an
// exhausted arena. The single-word writers, front-end write and tune build on the stack instead
// and don't need this allocation.
UCHAR* prvPayload(FlowContext* flow, ULONG length) {
  UCHAR* p = flow ? static_cast<UCHAR*>(fmaAllocate(flow->arena, length)) : nullptr;
  if (!p) BREADCRUMB();
  return p;
}

// Exactly one of values16 and values32 is expected to be non-null, and values32 decides the
// format. The arrays are indexed without a check, so the public wrappers reject null ones first.
NDIS_STATUS prvWriteMib(CalibSlot* slot, const USHORT* addresses, const USHORT* values16, const ULONG* values32,
                        USHORT count, UCHAR bank, BOOLEAN wait, FlowContext* flow) {
  if (!prvUsable(slot) || count == 0) return NDIS_STATUS_FAILURE;
  const bool wide = values32 != nullptr;
  // A narrow entry is address plus 16-bit value, four bytes, so its total is already a multiple of
  // four. A wide entry takes six: three of them give 4 + 18 = 22, rounded to 24.
  const ULONG length = wide ? Round4(kMibHeader + 6u * count) : kMibHeader + 4u * count;
  UCHAR* p = prvPayload(flow, length);
  if (!p) return NDIS_STATUS_FAILURE;
  MibHeader(p, count, bank);
  UCHAR* at = p + kMibHeader;
  for (USHORT i = 0; i < count; i++) {
    Put16(at, addresses[i]);
    if (wide) {
      Put32(at + 2, values32[i]);
      at += 6;
    } else {
      Put16(at + 2, values16[i]);
      at += 4;
    }
  }
  // The last argument sends wide writes through the no-translation path and narrow ones through
  // the ordinary one.
  return prvSend(slot, HOST_CMD_UCODE_MIB_WRITE, p, length, wait, flow, wide);
}

NDIS_STATUS prvReadMib(CalibSlot* slot, const USHORT* addresses, USHORT count, UCHAR bank, FlowContext* flow) {
  if (!prvUsable(slot) || count == 0) return NDIS_STATUS_FAILURE;
  // Addresses are two bytes each, so an odd count needs padding: three give 4 + 6 = 10, rounded to
  // 12.
  const ULONG length = Round4(kMibHeader + 2u * count);
  UCHAR* p = prvPayload(flow, length);
  if (!p) return NDIS_STATUS_FAILURE;
  MibHeader(p, count, bank);
  for (USHORT i = 0; i < count; i++) Put16(p + kMibHeader + 2 * i, addresses[i]);
  // A read always waits, since its result is available only through the reply that the completion
  // stores in the slot for mcalibReadMibHcRes.
  return prvSend(slot, HOST_CMD_UCODE_MIB_READ, p, length, TRUE, flow, false);
}

// 8-bit entries of one operation; values or masks may be null where the operation has none.
NDIS_STATUS prvRadio8(CalibSlot* slot, UCHAR operation, const UCHAR* regs, const UCHAR* values, const UCHAR* masks,
                      UCHAR count, BOOLEAN wait, FlowContext* flow) {
  if (!prvUsable(slot) || count == 0) return NDIS_STATUS_FAILURE;
  RadioEntryTypes types;
  if (!prvRadioEntryTypes(slot->service, &types)) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  // The first row is recognised by its write code, which the other row doesn't share, so the PHY
  // type isn't read a second time.
  const bool brisel = types.write == 0x0A;
  // Four header bytes and four per register: two registers make 12 bytes.
  const ULONG length = kRadioHeader + kRadioEntry8 * count;
  UCHAR* p = prvPayload(flow, length);
  if (!p) return NDIS_STATUS_FAILURE;
  p[0] = operation;
  p[1] = count;
  for (UCHAR i = 0; i < count; i++) {
    UCHAR* e = p + kRadioHeader + kRadioEntry8 * i;
    e[1] = regs[i];
    if (operation == kRadioOpWrite) {
      e[0] = types.write;
      e[2] = values[i];
    } else if (operation == kRadioOpRead) {
      e[0] = types.read;
    } else {
      // The value sits in byte 3 here, not in byte 2 as for a plain write, because byte 2 is the
      // mask's place.
      e[0] = types.masked;
      e[2] = brisel ? 0 : masks[i];  // Brisel's masked entry carries no mask
      e[3] = values[i];
    }
  }
  return prvSend(slot, HOST_CMD_RADIO_REG, p, length, wait, flow, false);
}

// Unlike prvRadio8 this has no entry type byte and no PHY type check: each entry starts directly
// with its 16-bit register. Two registers make 4 + 2 * 8 = 20 bytes. Reads pass null values, so
// just the register is stored.
NDIS_STATUS prvRadio16(CalibSlot* slot, UCHAR operation, const USHORT* regs, const USHORT* values, UCHAR count,
                       BOOLEAN wait, FlowContext* flow) {
  if (!prvUsable(slot) || count == 0) return NDIS_STATUS_FAILURE;
  const ULONG length = kRadioHeader + kRadioEntry16 * count;
  UCHAR* p = prvPayload(flow, length);
  if (!p) return NDIS_STATUS_FAILURE;
  p[0] = operation;
  p[1] = count;
  for (UCHAR i = 0; i < count; i++) {
    UCHAR* e = p + kRadioHeader + kRadioEntry16 * i;
    Put16(e, regs[i]);
    if (values) Put16(e + 2, values[i]);
  }
  return prvSend(slot, HOST_CMD_RADIO_REG, p, length, wait, flow, false);
}

// The reply's words or values after its count, within the reply's length: {count at
// `countAt`, then count items of `width` bytes, then the status byte}. `out` holds
// `outCount` items: a reply with more fails.
NDIS_STATUS prvReadResult(CalibSlot* slot, ULONG countAt, ULONG countBytes, ULONG width, PVOID out, ULONG outCount) {
  if (!slot || !slot->reply || !out) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  const UCHAR* r = static_cast<const UCHAR*>(slot->reply);
  const ULONG length = slot->replyLength;
  // The length test must come first, as it puts the flags byte r[1] in range. A reply marked as
  // failed returns without a trace, unlike the malformed replies below.
  if (length < kReplyHeader || (r[1] & kCalibReplyFailedBit)) return NDIS_STATUS_FAILURE;
  // Besides covering the count itself, this keeps the unsigned length - first below from wrapping
  // to a huge number.
  if (length < countAt + countBytes) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  const ULONG count = countBytes == 2 ? static_cast<ULONG>(r[countAt] | r[countAt + 1] << 8) : r[countAt];
  // Bounds the copy by the caller's buffer, which must hold outCount items of width bytes. A
  // smaller count is accepted and isn't reported back.
  if (count > outCount) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  const ULONG first = countAt + countBytes;
  const ULONG bytes = count * width;
  // The extra byte is the status after the items. With countAt 4, a two-byte count of 3 and width
  // 2, first is 6, bytes is 6, the status is at offset 12 and the reply needs at least 13 bytes.
  if (length - first < bytes + 1) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  if (r[first + bytes] != kReplyStatusOk) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  // Reached after every check has passed, so out is untouched on failure.
  std::memcpy(out, r + first, bytes);
  return NDIS_STATUS_SUCCESS;
}

// Chooses the item size for both reply readers. Without a slot or service the answer is false,
// meaning narrow items; a null slot is then refused by prvReadResult.
bool prvWideWords(CalibSlot* slot) {
  if (!slot || !slot->service) return false;
  mcalibGetFrameworkType(slot->service);
  return (slot->service->flags & CALIB_FLAG_WIDE_WORDS) != 0;
}

}  // namespace

NDIS_STATUS mmacCalibSendCommand(CalibSlot* slot, HostCommand* command, PVOID completionContext,
                                 TxCompletionCallback completion) {
  if (!slot || !command || !slot->service) {
    BREADCRUMB();
    return 5;
  }
  NDIS_STATUS watchdog = NDIS_STATUS_SUCCESS;
  // The watchdog is tied to this one completion, so a command with another completion, or none,
  // goes out without it. A zero registry value turns it off.
  if (completion == mcalibHcCbCreateFlow && prvMcalibRegInt(slot->service, kRegCalibrationWdEnabled, 1) != 0) {
    watchdog = mcalibSetCmdWatchDog(slot, static_cast<FlowContext*>(command->flowContext), kCalibWatchdogMs, 0);
    // The watchdog is set before the send, and if that fails the command isn't sent at all.
    if (watchdog != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return watchdog;
    }
  }
  // Watchdog is NDIS_STATUS_SUCCESS, which is zero, whenever this line is reached, so the OR
  // leaves the send's status as it is.
  return mmacAlSendCommandEx(slot->service->head.fp, command, nullptr, completionContext, completion) | watchdog;
}

// Used by prvSend for 32-bit firmware words. Its watchdog condition is wider than in
// mmacCalibSendCommand: any non-null completion qualifies.
NDIS_STATUS mmacCalibSendCommandNoTranslation(CalibSlot* slot, HostCommand* command, PVOID completionContext,
                                              TxCompletionCallback completion) {
  if (!slot || !command || !slot->service) {
    BREADCRUMB();
    return 5;
  }
  NDIS_STATUS watchdog = NDIS_STATUS_SUCCESS;
  if (completion && prvMcalibRegInt(slot->service, kRegCalibrationWdEnabled, 1) != 0) {
    watchdog = mcalibSetCmdWatchDog(slot, static_cast<FlowContext*>(command->flowContext), kCalibWatchdogMs, 0);
    if (watchdog != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return watchdog;
    }
  }
  return mmacAlSendCommandEx(slot->service->head.fp, command, nullptr, completionContext, completion) | watchdog;
}

NDIS_STATUS mcalibWriteMibHc(CalibSlot* slot, USHORT address, USHORT value, UCHAR bank, BOOLEAN wait,
                             FlowContext* flow) {
  if (!prvUsable(slot)) return NDIS_STATUS_FAILURE;
  UCHAR p[kMibHeader + 4] = {};
  MibHeader(p, 1, bank);
  Put16(p + 4, address);
  Put16(p + 6, value);
  return prvSend(slot, HOST_CMD_UCODE_MIB_WRITE, p, sizeof(p), wait, flow, false);
}

NDIS_STATUS mcalibWriteMibHc32(CalibSlot* slot, USHORT address, ULONG value, UCHAR bank, BOOLEAN wait,
                               FlowContext* flow) {
  if (!prvUsable(slot)) return NDIS_STATUS_FAILURE;
  // One wide entry by the same rule as prvWriteMib: 4 + 6 = 10, rounded to 12, with the last two
  // bytes left zero.
  UCHAR p[12] = {};
  MibHeader(p, 1, bank);
  Put16(p + 4, address);
  Put32(p + 6, value);
  return prvSend(slot, HOST_CMD_UCODE_MIB_WRITE, p, sizeof(p), wait, flow, true);
}

// Values come before addresses here but after them in prvWriteMib. Both are const USHORT pointers,
// so the compiler won't catch a swap.
NDIS_STATUS mcalibWriteMibMultipleHc(CalibSlot* slot, const USHORT* values, const USHORT* addresses, USHORT count,
                                     UCHAR bank, BOOLEAN wait, FlowContext* flow) {
  if (!values || !addresses) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  return prvWriteMib(slot, addresses, values, nullptr, count, bank, wait, flow);
}

NDIS_STATUS mcalibWriteMibMultipleHc32(CalibSlot* slot, const ULONG* values, const USHORT* addresses, USHORT count,
                                       UCHAR bank, BOOLEAN wait, FlowContext* flow) {
  if (!values || !addresses) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  return prvWriteMib(slot, addresses, nullptr, values, count, bank, wait, flow);
}

NDIS_STATUS mcalibSendReadMibHc(CalibSlot* slot, USHORT address, UCHAR bank, FlowContext* flow) {
  // The address of the parameter is enough, because prvReadMib copies the word into the payload
  // before it returns.
  return prvReadMib(slot, &address, 1, bank, flow);
}

NDIS_STATUS mcalibSendReadMultipleMibHc(CalibSlot* slot, const USHORT* addresses, USHORT count, UCHAR bank,
                                        FlowContext* flow) {
  if (!addresses) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  return prvReadMib(slot, addresses, count, bank, flow);
}

NDIS_STATUS mcalibWriteRadioReg(CalibSlot* slot, UCHAR reg, UCHAR value, BOOLEAN wait, FlowContext* flow) {
  return prvRadio8(slot, kRadioOpWrite, &reg, &value, nullptr, 1, wait, flow);
}

NDIS_STATUS mcalibWriteRadioReg16(CalibSlot* slot, USHORT reg, USHORT value, BOOLEAN wait, FlowContext* flow) {
  return prvRadio16(slot, kRadioOpWrite, &reg, &value, 1, wait, flow);
}

// Takes values before registers, the reverse of prvRadio8, with identical pointer types; keep the
// order in mind when adding a caller.
NDIS_STATUS mcalibWriteMultipleRadioReg(CalibSlot* slot, const UCHAR* values, const UCHAR* regs, UCHAR count,
                                        BOOLEAN wait, FlowContext* flow) {
  if (!values || !regs) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  return prvRadio8(slot, kRadioOpWrite, regs, values, nullptr, count, wait, flow);
}

NDIS_STATUS mcalibWriteMultipleRadioReg16(CalibSlot* slot, const USHORT* values, const USHORT* regs, UCHAR count,
                                          BOOLEAN wait, FlowContext* flow) {
  if (!values || !regs) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  return prvRadio16(slot, kRadioOpWrite, regs, values, count, wait, flow);
}

// For PHY type 0 the mask is accepted but not sent, so the entry holds just the register and
// value.
NDIS_STATUS mcalibWriteMaskRadioReg(CalibSlot* slot, UCHAR reg, UCHAR value, UCHAR mask, BOOLEAN wait,
                                    FlowContext* flow) {
  return prvRadio8(slot, kRadioOpMaskedWrite, &reg, &value, &mask, 1, wait, flow);
}

NDIS_STATUS mcalibSendReadRadioRegHc(CalibSlot* slot, UCHAR reg, FlowContext* flow) {
  return prvRadio8(slot, kRadioOpRead, &reg, nullptr, nullptr, 1, TRUE, flow);
}

NDIS_STATUS mcalibSendReadMultipleRadioRegHc(CalibSlot* slot, const UCHAR* regs, UCHAR count, FlowContext* flow) {
  if (!regs) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  return prvRadio8(slot, kRadioOpRead, regs, nullptr, nullptr, count, TRUE, flow);
}

NDIS_STATUS mcalibSendReadMultipleRadioRegHc16(CalibSlot* slot, const USHORT* regs, UCHAR count, FlowContext* flow) {
  if (!regs) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  return prvRadio16(slot, kRadioOpRead, regs, nullptr, count, TRUE, flow);
}

// Uses the radio command with its own operation code and a single entry: 12 bytes, with the value
// at offset 4 and the last four zero.
NDIS_STATUS mcalibWriteFeDirectCntrl(CalibSlot* slot, ULONG value, BOOLEAN wait, FlowContext* flow) {
  if (!prvUsable(slot)) return NDIS_STATUS_FAILURE;
  UCHAR p[kRadioHeader + kRadioEntry16] = {};
  p[0] = kRadioOpFrontEnd;
  p[1] = 1;
  Put32(p + 4, value);
  return prvSend(slot, HOST_CMD_RADIO_REG, p, sizeof(p), wait, flow, false);
}

NDIS_STATUS mcalibSendTuneCmd(CalibSlot* slot, ULONG band, USHORT channel, BOOLEAN flag, FlowContext* flow) {
  if (!prvUsable(slot)) return NDIS_STATUS_FAILURE;
  CalibService* s = slot->service;
  // Recorded before the command is handed over, so the service already holds the new band when the
  // completion runs.
  s->lastTuneBand = band;
  UCHAR p[kTuneLength] = {};
  // Band 0 sets bit 0 and the flag sets bit 3: band 0 with the flag gives 0x9, band 1 without it
  // gives 0. The channel follows as the second word, and the last four bytes stay zero.
  Put16(p, static_cast<USHORT>((band == 0 ? 0x1 : 0) | (flag ? 0x8 : 0)));
  Put16(p + 2, channel);
  prvSend(slot, HOST_CMD_TUNE, p, sizeof(p), TRUE, flow, false);
  if (s->ordTable && mibOrdTblSet(s->ordTable, MIB_LAST_TUNED_BAND, band) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// The count is in items, not bytes, and out must suit the slot's service: four bytes per item with
// CALIB_FLAG_WIDE_WORDS, otherwise two. The two-byte count directly follows the reply header.
NDIS_STATUS mcalibReadMibHcRes(CalibSlot* slot, PVOID out, ULONG outCount) {
  return prvReadResult(slot, kReplyHeader, 2, prvWideWords(slot) ? 4 : 2, out, outCount);
}

NDIS_STATUS mcalibReadMibHcRes(CalibSlot* slot, FlowContext*, PVOID out, ULONG outCount) {
  return mcalibReadMibHcRes(slot, out, outCount);
}

NDIS_STATUS mcalibReadRadioHcRes(CalibSlot* slot, PVOID out, ULONG outCount) {
  // {operation; count; values; status} after the reply header.
  return prvReadResult(slot, kReplyHeader + 1, 1, prvWideWords(slot) ? 2 : 1, out, outCount);
}

NDIS_STATUS mcalibReadRadioHcRes(CalibSlot* slot, FlowContext*, PVOID out, ULONG outCount) {
  return mcalibReadRadioHcRes(slot, out, outCount);
}

// Fills in an ordinal that has no value yet. Failures to read or write are logged and still give
// success, so a caller can't tell from the status whether the default was stored.
NDIS_STATUS mcalibSetOrdinalDefault(MibOrdinalTable* table, ULONG ordinal, ULONG value) {
  ULONG current = 0;
  if (mibOrdTblGet(table, ordinal, &current) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // All ones counts as not set; any other current value, 0 included, is kept.
  if (current == 0xFFFFFFFF && mibOrdTblSet(table, ordinal, value) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}
