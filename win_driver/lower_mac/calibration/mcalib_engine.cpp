// The calibration engine: runs a slot's script of resumable step functions on a stack of
// 20 levels, executes the one command each step leaves, and suspends on the commands that
// wait for a reply or a timer until the pass re-enters it.
#include <cstdarg>
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/calibration/mcalib_internal.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace {

// Marks an argument as not given: ceRunFuncRef then copies no arguments, ceTune reads it as false
// and ceReadEeprom refuses it as a destination.
constexpr ULONG kArg32 = 0xFFFFFFFF;
constexpr ULONG kCalibStartOrEndLength = 92;
constexpr ULONG kFemLength = 12;
constexpr UCHAR kRadioOpFrontEnd = 3;
// Compared after masking with 0xF6, which drops bits 0 and 3: 0xA4, 0xA5, 0xAC and 0xAD all match,
// while 0xA6 does not.
constexpr ULONG kRevisionCvx1x2 = 0xA4;

// Stores the low byte first at any alignment: 0x12345678 becomes 78 56 34 12.
void Put32(UCHAR* p, ULONG v) {
  for (int k = 0; k < 4; k++) p[k] = static_cast<UCHAR>(v >> (8 * k));
}

CalibEngineState* prvEngine(CalibSlot* slot) { return slot ? slot->engine : nullptr; }

// Whether the engine's command waits: the flags' force bit, or an asynchronous opcode
// without the no-wait bit.
bool prvWaits(const CalibEngineCommand* c) {
  // The force bit is tested first and so wins over the no-wait bit. The opcode indexes the table
  // unchecked here, and mmacCErunEngine validates it before any call.
  if (c->flags & kCalibCmdForceWait) return true;
  return !(c->flags & kCalibCmdNoWait) && !kCalibEngineOpcodes[c->opcode].synchronous;
}

// Sends the engine's host command, with the slot's completion when the command waits.
NDIS_STATUS prvSendEngineCommand(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  CalibEngineState* e = prvEngine(slot);
  e->hostCommand.flowContext = flow;
  e->hostCommand.responseRecord = nullptr;
  const bool wait = prvWaits(c);
  return mmacCalibSendCommand(slot, &e->hostCommand, wait ? slot : nullptr, wait ? slot->completion : nullptr);
}

// The run loop skips execution for this opcode, but the table still needs the entry so that
// prvWaits finds it synchronous.
NDIS_STATUS ceUnused(CalibSlot*, FlowContext*, CalibEngineCommand*) { return NDIS_STATUS_SUCCESS; }

// Pushes a level; a push beyond the 20th level fails the run.
NDIS_STATUS ceRunFuncRef(CalibSlot* slot, FlowContext*, CalibEngineCommand* c) {
  CalibEngineState* e = prvEngine(slot);
  // With 20 levels the highest index is 19, so a push from level 19 is refused while one from 18
  // succeeds.
  if (!c->function || e->level + 1 >= kCalibEngineLevels) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  const ULONG level = ++e->level;
  // A level is reused after its function finishes, so whatever the last function left there is
  // cleared and the new one starts from its beginning.
  std::memset(e->resumeCounters[level], 0, sizeof(e->resumeCounters[level]));
  std::memset(e->levelScratch[level], 0, sizeof(e->levelScratch[level]));
  std::memset(e->levelArgs[level], 0, sizeof(e->levelArgs[level]));
  e->activeDepth[level] = 0;
  std::memset(e->blockFlags[level], 0, sizeof(e->blockFlags[level]));
  e->stepFunctions[level] = c->function;
  // Argument b is the address of the words and c their number. With c = 3, 12 bytes are copied and
  // the rest of the level's arguments stay zero. The copy is the level's own, so the source list
  // may be reused afterwards.
  if (c->b != kArg32 && c->c != kArg32) {
    const ULONG words = static_cast<ULONG>(c->c);
    const ULONG* source = reinterpret_cast<const ULONG*>(static_cast<ULONG_PTR>(c->b));
    if (words > kCalibEngineLevelArgs || !source) {
      BREADCRUMB();
      return NDIS_STATUS_FAILURE;
    }
    std::memcpy(e->levelArgs[level], source, words * sizeof(ULONG));
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ceSendHc(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  return prvSendEngineCommand(slot, flow, c);
}

NDIS_STATUS ceReadMib(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  // Only the register and the d argument go out. Argument b, the destination, is used by
  // replyReadMib when the reply arrives, so it must stay valid across the suspension.
  return mcalibSendReadMibHc(slot, static_cast<USHORT>(c->a), static_cast<UCHAR>(c->d), flow);
}

NDIS_STATUS ceReadMultipleMib(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  return mcalibSendReadMultipleMibHc(slot, reinterpret_cast<const USHORT*>(static_cast<ULONG_PTR>(c->a)),
                                     static_cast<USHORT>(c->c), static_cast<UCHAR>(c->d), flow);
}

NDIS_STATUS ceWriteMib(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  // The helper gets the same wait decision that the engine takes after this call, so the
  // completion and commandPending agree.
  return mcalibWriteMibHc32(slot, static_cast<USHORT>(c->a), static_cast<ULONG>(c->b), static_cast<UCHAR>(c->d),
                            prvWaits(c), flow);
}

NDIS_STATUS ceWriteMultipleMib(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  // Argument b points to the 32-bit values and a to the 16-bit register numbers, and the helper
  // takes the values first.
  return mcalibWriteMibMultipleHc32(slot, reinterpret_cast<const ULONG*>(static_cast<ULONG_PTR>(c->b)),
                                    reinterpret_cast<const USHORT*>(static_cast<ULONG_PTR>(c->a)),
                                    static_cast<USHORT>(c->c), static_cast<UCHAR>(c->d), prvWaits(c), flow);
}

NDIS_STATUS ceReadRadio(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  const USHORT reg = static_cast<USHORT>(c->a);
  // A single read is sent as a list of one register, and replyReadRadio accordingly insists on a
  // count of 1.
  return mcalibSendReadMultipleRadioRegHc16(slot, &reg, 1, flow);
}

NDIS_STATUS ceReadMultipleRadio(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  return mcalibSendReadMultipleRadioRegHc16(slot, reinterpret_cast<const USHORT*>(static_cast<ULONG_PTR>(c->a)),
                                            static_cast<UCHAR>(c->c), flow);
}

NDIS_STATUS ceWriteRadio(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  return mcalibWriteRadioReg16(slot, static_cast<USHORT>(c->a), static_cast<USHORT>(c->b), prvWaits(c), flow);
}

NDIS_STATUS ceWriteMultipleRadio(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  return mcalibWriteMultipleRadioReg16(slot, reinterpret_cast<const USHORT*>(static_cast<ULONG_PTR>(c->b)),
                                       reinterpret_cast<const USHORT*>(static_cast<ULONG_PTR>(c->a)),
                                       static_cast<UCHAR>(c->c), prvWaits(c), flow);
}

NDIS_STATUS ceTune(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  // The third argument is a flag that is true only when it was given and is not zero.
  return mcalibSendTuneCmd(slot, static_cast<ULONG>(c->a), static_cast<USHORT>(c->b), c->c != 0 && c->c != kArg32,
                           flow);
}

NDIS_STATUS ceWait(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  return mcalibSetCalibWait(slot, flow, static_cast<ULONG>(c->a));
}

NDIS_STATUS ceFem(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  CalibEngineState* e = prvEngine(slot);
  // The payload is built in the engine's state rather than on the stack, so it outlives this call.
  // Bytes 0 and 1 hold the operation and a 1, bytes 4 to 7 hold argument a, and the rest stay
  // zero.
  std::memset(e->payload, 0, kFemLength);
  e->payload[0] = kRadioOpFrontEnd;
  e->payload[1] = 1;
  Put32(e->payload + 4, static_cast<ULONG>(c->a));
  e->hostCommand = {};
  e->hostCommand.commandId = HOST_CMD_RADIO_REG;
  e->hostCommand.length = kFemLength;
  e->hostCommand.payload = e->payload;
  return prvSendEngineCommand(slot, flow, c);
}

NDIS_STATUS ceSysAssert(CalibSlot* slot, FlowContext* flow, CalibEngineCommand*) {
  HostCommand command = {};
  command.commandId = HOST_CMD_SYS_ASSERT;
  command.flowContext = flow;
  return mmacCalibSendCommand(slot, &command, nullptr, nullptr);
}

// The software radio off: a nested lower-MAC flow of MMAC_EV_SW_POWER_STATE with a private
// set of the value 0. With A = 1 it runs once per adapter.
NDIS_STATUS mcalibStartSwPowerFlow(CalibSlot* slot) {
  CalibService* s = slot->service;
  ULONG value = 0;
  ULONG bytesRead = 0, bytesNeeded = 0;
  OidEventRequest request = {};
  request.buffer = &value;
  request.bufferLength = sizeof(value);
  request.bytesWritten = &bytesRead;
  request.bytesNeeded = &bytesNeeded;
  request.kind = kOidKindPrivateSet;
  return fpStartFlowWithEvent(s->head.fp, MMAC_EV_SW_POWER_STATE, 1, &request, sizeof(request));
}

NDIS_STATUS ceRfKill(CalibSlot* slot, FlowContext*, CalibEngineCommand* c) {
  CalibService* s = slot->service;
  // swRadioOff belongs to the service, so it is shared by the service's slots. Any other value of
  // a starts the flow again even when the flag is set.
  if (c->a == 1 && s->swRadioOff) return NDIS_STATUS_SUCCESS;
  const NDIS_STATUS status = mcalibStartSwPowerFlow(slot);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  // Set only once the flow has started successfully, so a failed attempt does not suppress the
  // next one.
  s->swRadioOff = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ceReadEeprom(CalibSlot* slot, FlowContext*, CalibEngineCommand* c) {
  // Arguments a, b and c are offset, length and destination. The opcode is synchronous, so the
  // next step can already use the data.
  PVOID destination = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(c->c));
  if (!destination || c->c == kArg32) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  const NTSTATUS status =
      alonExQueryEeprom(slot->service->alon, static_cast<ULONG>(c->a), static_cast<ULONG>(c->b), destination);
  if (status != STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS ceIsCvx1x2(CalibSlot* slot, FlowContext*, CalibEngineCommand* c) {
  ULONG* destination = reinterpret_cast<ULONG*>(static_cast<ULONG_PTR>(c->a));
  AlonMib mib = {};
  if (!destination || alonGetMib(slot->service->alon, &mib) != STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  // The first word of the hardware information: its low byte masked with 0xF6 names the chip.
  *destination = (alonMibFlags(&mib) & 0xF6) == kRevisionCvx1x2 ? 1 : 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ceCalibStartOrEnd(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  CalibEngineState* e = prvEngine(slot);
  // Start and end send the same 92-byte layout and differ in two words: at 24 start has 0 and end
  // 0xFF, at 48 start has 8 and end 0. Any nonzero a counts as start.
  const bool start = c->a != 0;
  std::memset(e->payload, 0, kCalibStartOrEndLength);
  Put32(e->payload + 20, 0xFF);
  Put32(e->payload + 24, start ? 0 : 0xFF);
  Put32(e->payload + 44, 8);
  Put32(e->payload + 48, start ? 8 : 0);
  e->hostCommand = {};
  e->hostCommand.commandId = HOST_CMD_CALIB_START_OR_END;
  e->hostCommand.length = kCalibStartOrEndLength;
  e->hostCommand.payload = e->payload;
  const NDIS_STATUS status = prvSendEngineCommand(slot, flow, c);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    BREADCRUMB();
  }
  return status;
}

NDIS_STATUS ceOrdinalSet(CalibSlot* slot, FlowContext*, CalibEngineCommand* c) {
  const NDIS_STATUS status =
      mibOrdTblSet(slot->service->ordTable, static_cast<ULONG>(c->a), static_cast<ULONG>(c->b));
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS ceOrdinalGet(CalibSlot* slot, FlowContext*, CalibEngineCommand* c) {
  // Argument a selects the ordinal and b is the address that receives it, whereas in ceOrdinalSet
  // b is the value itself.
  ULONG* destination = reinterpret_cast<ULONG*>(static_cast<ULONG_PTR>(c->b));
  if (!destination) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  const NDIS_STATUS status = mibOrdTblGet(slot->service->ordTable, static_cast<ULONG>(c->a), destination);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// ---- Reply functions: they read the slot's reply within its length --------------------

// The count field of a reply: u16 at 4 for 35, uint8 at 5 for 36; 0 past the reply.
ULONG prvReplyCount(CalibSlot* slot, ULONG at) {
  const UCHAR* r = static_cast<const UCHAR*>(slot->reply);
  // A missing or short reply counts as 0, so it fails the comparison with any nonzero request.
  if (!r || slot->replyLength <= at) return 0;
  // The 16-bit count needs six bytes of reply and has its low byte first: 02 at 4 and 01 at 5 give
  // 258.
  if (at == 4) return slot->replyLength > 5 ? static_cast<ULONG>(r[4] | r[5] << 8) : 0;
  return r[at];
}

// The caller's buffer holds the words it asked for: a reply must carry exactly as many.
NDIS_STATUS replyReadMib(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  PVOID out = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(c->b));
  // For a single read argument c is ignored and exactly one word is expected.
  const ULONG asked = c->opcode == CE_READ_MIB_OP ? 1 : static_cast<ULONG>(c->c);
  if (prvReplyCount(slot, 4) != asked) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  return mcalibReadMibHcRes(slot, flow, out, asked);
}

NDIS_STATUS replyReadMultipleMib(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  // With raw results b is one buffer that receives the reply's words. Otherwise b is an array of
  // pointers, one for each value, and the words pass through a temporary buffer.
  if (c->flags & kCalibCmdRawResults) return replyReadMib(slot, flow, c);
  const ULONG count = static_cast<ULONG>(c->c);
  // The extra word keeps the request above zero bytes when the count is 0. The memory belongs to
  // the flow's arena, so no path here frees it.
  ULONG* words = flow ? static_cast<ULONG*>(fmaAllocate(flow->arena, count * sizeof(ULONG) + sizeof(ULONG))) : nullptr;
  if (!words) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The reply must carry as many words as were asked for.
  if (prvReplyCount(slot, 4) != count || mcalibReadMibHcRes(slot, flow, words, count) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  // The width of the stored words depends on the service flag: value 3 lies at offset 12 when wide
  // and at offset 6 when not. The buffer has four bytes for each value, enough for either.
  const bool wide = (slot->service->flags & CALIB_FLAG_WIDE_WORDS) != 0;
  ULONG* const* targets = reinterpret_cast<ULONG* const*>(static_cast<ULONG_PTR>(c->b));
  const UCHAR* raw = reinterpret_cast<const UCHAR*>(words);
  for (ULONG i = 0; i < count; i++) {
    // A null target skips its value without shifting the ones after it.
    if (!targets || !targets[i]) continue;
    // Starting from zero makes a two-byte value zero-extended, unlike the radio values, which are
    // sign-extended.
    ULONG v = 0;
    std::memcpy(&v, raw + i * (wide ? 4 : 2), wide ? 4 : 2);
    *targets[i] = v;
  }
  return NDIS_STATUS_SUCCESS;
}

// The value goes through SHORT so that its top bit is copied upwards: 0xFFFE becomes 0xFFFFFFFE,
// while 0x7FFF stays 0x00007FFF.
ULONG prvSignExtend16(USHORT v) { return static_cast<ULONG>(static_cast<LONG>(static_cast<SHORT>(v))); }

NDIS_STATUS replyReadRadio(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  ULONG* out = reinterpret_cast<ULONG*>(static_cast<ULONG_PTR>(c->b));
  USHORT value = 0;
  if (!out || prvReplyCount(slot, 5) != 1 || mcalibReadRadioHcRes(slot, flow, &value, 1) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  *out = prvSignExtend16(value);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS replyReadMultipleRadio(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* c) {
  // Masked to a byte because the request was sent with the count cast to UCHAR and the reply's
  // count at 5 is also a single byte.
  const ULONG count = static_cast<ULONG>(c->c) & 0xFF;
  // Raw results go straight to the caller's buffer, without the sign extension applied below.
  if (c->flags & kCalibCmdRawResults) {
    if (prvReplyCount(slot, 5) != count) return NDIS_STATUS_FAILURE;
    return mcalibReadRadioHcRes(slot, flow, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(c->b)), count);
  }
  USHORT* values = flow ? static_cast<USHORT*>(fmaAllocate(flow->arena, count * sizeof(USHORT) + sizeof(USHORT)))
                        : nullptr;
  if (!values) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (prvReplyCount(slot, 5) != count || mcalibReadRadioHcRes(slot, flow, values, count) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  ULONG* const* targets = reinterpret_cast<ULONG* const*>(static_cast<ULONG_PTR>(c->b));
  for (ULONG i = 0; i < count; i++)
    if (targets && targets[i]) *targets[i] = prvSignExtend16(values[i]);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Indexed directly by opcode, so the rows must stand in the order of the opcode values. The third
// column marks an opcode as synchronous, which decides whether the engine suspends after it. The
// fourth is the function that takes in the reply, null when there is nothing to store.
const CalibEngineOpcodeEntry kCalibEngineOpcodes[kCalibEngineOpcodeCount] = {
    {CE_UNUSED_FUNC_OP, ceUnused, 1, nullptr, "CE_UNUSED_FUNC_OP"},
    {CE_RUN_FUNC_REF_OP, ceRunFuncRef, 1, nullptr, "ce_runFuncRef"},
    {CE_SEND_HC_OP, ceSendHc, 0, nullptr, "ce_sendHC"},
    {CE_READ_MIB_OP, ceReadMib, 0, replyReadMib, "ce_readMib"},
    {CE_READ_MULTIPLE_MIB_OP, ceReadMultipleMib, 0, replyReadMultipleMib, "CE_READ_MULTIPLE_MIB_OP"},
    {CE_WRITE_MIB_OP, ceWriteMib, 0, nullptr, "ce_writeMib"},
    {CE_WRITE_MULTIPLE_MIB_OP, ceWriteMultipleMib, 0, nullptr, "ce_writeMultipleMibRef"},
    {CE_READ_RADIO_OP, ceReadRadio, 0, replyReadRadio, "ce_readRadio"},
    {CE_READ_MULTIPLE_RADIO_OP, ceReadMultipleRadio, 0, replyReadMultipleRadio, "ce_readMultipleRadioRef"},
    {CE_WRITE_RADIO_OP, ceWriteRadio, 0, nullptr, "ce_writeRadio"},
    {CE_WRITE_MULTIPLE_RADIO_OP, ceWriteMultipleRadio, 0, nullptr, "ce_writeMultipleRadioRef"},
    {CE_TUNE_OP, ceTune, 0, nullptr, "ce_tune"},
    {CE_WAIT_OP, ceWait, 0, nullptr, "ce_wait"},
    {CE_FEM_OP, ceFem, 0, nullptr, "ce_Fem"},
    {CE_SYS_ASSERT_OP, ceSysAssert, 0, nullptr, "ce_sysAssert"},
    {CE_RF_KILL_OP, ceRfKill, 1, nullptr, "ce_rfKill"},
    {CE_READ_EEPROM_OP, ceReadEeprom, 1, nullptr, "ce_readEeprom"},
    {CE_IS_CVX1X2_OP, ceIsCvx1x2, 1, nullptr, "ce_isCvx1x2"},
    {CE_CALIB_START_OR_END_OP, ceCalibStartOrEnd, 0, nullptr, "ce_calibStartOrEnd"},
    {CE_CALIB_ORDINAL_SET_OP, ceOrdinalSet, 1, nullptr, "ce_calibOrdinalSet"},
    {CE_CALIB_ORDINAL_GET_OP, ceOrdinalGet, 1, nullptr, "ce_calibOrdinalGet"},
};

ULONG mcalibRunEngineSlot(CalibSlot* slot, FlowContext* flow) { return mmacCErunEngine(slot, flow); }

// Starting and resuming use the same call, because the state says where to go on. The run ends as
// failed, waiting or done; a failure returns at once and leaves the state as it stood.
ULONG mmacCErunEngine(CalibSlot* slot, FlowContext* flow) {
  CalibEngineState* e = prvEngine(slot);
  if (!e || !slot->service) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  while (e->level < kCalibEngineLevels) {
    // The last pass suspended on a command. Its reply is stored before the step runs again, so the
    // step finds the results in place, and e->command must stay untouched between the two passes
    // because it holds the destinations.
    if (e->commandPending) {
      const CalibEngineReplyFn reply =
          e->command.opcode < kCalibEngineOpcodeCount ? kCalibEngineOpcodes[e->command.opcode].reply : nullptr;
      if (reply && reply(slot, flow, &e->command) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return kCalibRunFailed;
      }
      e->commandPending = 0;
    }
    // Cleared for each step, so arguments and flags of the previous command cannot leak into the
    // next one.
    std::memset(&e->command, 0, sizeof(e->command));
    const CalibStepFn step = e->stepFunctions[e->level];
    if (!step) {
      BREADCRUMB();
      return kCalibRunFailed;
    }
    // The step function is called from its top every time and leaves at most one command. Its
    // progress has to be kept in the engine's state, since its locals are gone by the next call.
    const ULONG result = step(slot);
    if (result == kCalibStepFailed) {
      BREADCRUMB();
      return kCalibRunFailed;
    }
    if (result == kCalibStepFinished) {
      // Finishing a level returns to the caller's step function, which is called again: from level
      // 2 the run goes on at level 1. Finishing level 0 sets the value that ends the loop.
      e->level = e->level == 0 ? kCalibEngineNoLevel : e->level - 1;
      continue;
    }
    CalibEngineCommand* c = &e->command;
    // Checked before the opcode is used as an index, both for the execution and in prvWaits.
    if (c->opcode >= kCalibEngineOpcodeCount) {
      BREADCRUMB();
      return kCalibRunFailed;
    }
    // CE_RUN_FUNC_REF_OP raises e->level here, so the next turn of the loop runs the pushed
    // function before the current one continues.
    if (c->opcode != CE_UNUSED_FUNC_OP && kCalibEngineOpcodes[c->opcode].execute(slot, flow, c) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return kCalibRunFailed;
    }
    // The flags are honoured for every opcode, so a force bit on CE_UNUSED_FUNC_OP suspends the
    // run although nothing was sent.
    if (prvWaits(c)) {
      e->commandPending = 1;
      return kCalibRunWaiting;
    }
  }
  // A finished run wipes the whole state, saved argument lists included, so results that must
  // survive have to be stored outside it.
  std::memset(e, 0, sizeof(*e));
  e->level = kCalibEngineNoLevel;
  return kCalibRunDone;
}

// Fills currentArgs from a list that must end with kCalibScriptArgsEnd, and returns the number of
// words without that terminator. Each argument is read as a ULONG, so callers must pass values of
// that size, and none may equal the terminator.
ULONG mcalibScriptSetArgs(CalibSlot* slot, ...) {
  CalibEngineState* e = prvEngine(slot);
  if (!e) {
    BREADCRUMB();
    return 0;
  }
  std::memset(e->currentArgs, 0, sizeof(e->currentArgs));
  va_list args;
  va_start(args, slot);
  // At most 59 words and the terminator; a list without a terminator in reach is cut there.
  ULONG count = 0;
  for (;;) {
    const ULONG word = va_arg(args, ULONG);
    // The word is read before the limit is tested, so exactly 59 words followed by the terminator
    // are accepted without a breadcrumb.
    if (word == kCalibScriptArgsEnd || count == kCalibEngineArgList - 1) {
      if (word != kCalibScriptArgsEnd) BREADCRUMB();
      e->currentArgs[count] = kCalibScriptArgsEnd;
      break;
    }
    e->currentArgs[count++] = word;
  }
  va_end(args);
  return count;
}

// Returns a pointer into the engine's state, valid until the same list is saved again or the run
// finishes. The result can serve as argument b of CE_RUN_FUNC_REF_OP, which copies the words into
// the new level.
ULONG* mcalibScriptSaveArgs(CalibSlot* slot, ULONG n, const void* source, ULONG length, ULONG fromCurrent) {
  // The marker for no arguments is passed through unchanged, so ceRunFuncRef still recognises it.
  if (reinterpret_cast<ULONG_PTR>(source) == kArg32) return reinterpret_cast<ULONG*>(static_cast<ULONG_PTR>(kArg32));
  CalibEngineState* e = prvEngine(slot);
  if (!e || n >= kCalibEngineSavedLists) {
    BREADCRUMB();
    return nullptr;
  }
  ULONG* list = e->savedArgs[n];
  if (fromCurrent) {
    // Source and length are ignored here, and the whole current list is copied with its
    // terminator. A saved list must therefore be at least as large as currentArgs.
    std::memcpy(list, e->currentArgs, sizeof(e->currentArgs));
  } else {
    std::memset(list, 0, sizeof(e->savedArgs[n]));
    // The length is in bytes and is cut to the size of the list. A shorter source leaves zeros
    // behind it, and a null source gives a list of zeros.
    if (source) std::memcpy(list, source, length < sizeof(e->savedArgs[n]) ? length : sizeof(e->savedArgs[n]));
  }
  return list;
}
