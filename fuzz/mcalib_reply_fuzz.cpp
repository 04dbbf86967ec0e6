// Replies of the firmware MIB read (35) and the radio-register command (36) of any bytes
// and length, into the calibration's result readers and the engine's reply functions.
// Input: byte 0 selects the read (bits 0-1: ce_readMib, CE_READ_MULTIPLE_MIB_OP,
// ce_readRadio, ce_readMultipleRadioRef; bit 2 raw results; bit 3 wide words), byte 1 the
// count the command asked for; the rest is the reply from its 4-byte header on. The
// caller's buffers are exactly as large as the command asked for.
#include <cstdint>
#include <cstring>
#include <vector>

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/calibration/mcalib_internal.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"

// The upper MAC is not there: nothing is indicated.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG, PVOID, ULONG) { return NDIS_STATUS_SUCCESS; }
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }

namespace {

ULONG Finished(CalibSlot*) { return kCalibStepFinished; }

constexpr ULONG kOpcodes[4] = {CE_READ_MIB_OP, CE_READ_MULTIPLE_MIB_OP, CE_READ_RADIO_OP, CE_READ_MULTIPLE_RADIO_OP};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t select = data[0];
  const ULONG asked = data[1];
  static CalibService service;
  static CalibEngineState engine;
  static CalibSlot slot;
  service = {};
  engine = {};
  slot = {};
  slot.service = &service;
  slot.engine = &engine;
  if (select & 8) service.flags |= CALIB_FLAG_WIDE_WORDS;
  const size_t length = size - 2 < kCalibReplyCopyBytes ? size - 2 : kCalibReplyCopyBytes;
  std::memcpy(slot.replyCopy, data + 2, length);
  slot.reply = slot.replyCopy;
  slot.replyLength = static_cast<ULONG>(length);

  // The readers themselves, into buffers as large as the reply could fill.
  std::vector<UCHAR> whole(4 * kCalibReplyCopyBytes);
  mcalibReadMibHcRes(&slot, whole.data(), kCalibReplyCopyBytes);
  mcalibReadRadioHcRes(&slot, whole.data(), kCalibReplyCopyBytes);

  FlowArena* arena = nullptr;
  if (fmaConstruct(&arena) != NDIS_STATUS_SUCCESS) return 0;
  FlowContext flow = {};
  flow.arena = arena;

  const ULONG opcode = kOpcodes[select & 3];
  const bool single = opcode == CE_READ_MIB_OP || opcode == CE_READ_RADIO_OP;
  const ULONG words = single ? 1 : asked;
  const bool raw = (select & 4) && !single;
  const ULONG width = opcode == CE_READ_MULTIPLE_MIB_OP || opcode == CE_READ_MIB_OP ? ((select & 8) ? 4 : 2)
                                                                                     : ((select & 8) ? 2 : 1);
  std::vector<ULONG> sinks(words ? words : 1);
  std::vector<ULONG*> targets(words ? words : 1);
  for (ULONG i = 0; i < words; i++) targets[i] = &sinks[i];
  // ce_readMib copies raw; the multiple reads raw when asked, else through the targets;
  // ce_readRadio into one u32.
  std::vector<UCHAR> rawBuffer(words * width ? words * width : 1);
  ULONG64 b = 0;
  if (opcode == CE_READ_MIB_OP || raw)
    b = reinterpret_cast<ULONG_PTR>(rawBuffer.data());
  else if (opcode == CE_READ_RADIO_OP)
    b = reinterpret_cast<ULONG_PTR>(sinks.data());
  else
    b = reinterpret_cast<ULONG_PTR>(targets.data());

  engine.level = 0;
  engine.stepFunctions[0] = Finished;
  engine.commandPending = 1;
  engine.command.opcode = opcode;
  engine.command.a = kCalibEngineUnusedArg;
  engine.command.b = b;
  engine.command.c = single ? kCalibEngineUnusedArg : asked;
  engine.command.d = 0;
  engine.command.flags = raw ? kCalibCmdRawResults : 0;
  mmacCErunEngine(&slot, &flow);
  fmaDestruct(arena);
  return 0;
}
