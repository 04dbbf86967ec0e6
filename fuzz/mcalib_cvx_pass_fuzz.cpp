// A calibration pass of the Calvex scripts (slots 0, 3, 4, 5) against a simulated radio
// whose answers come from the input: the measurement words, one disturbed command kind
// (its replies failed, with a bad status or cut short) from some round on, and the EEPROM
// calibration block. As the service's pass does, a reply with the error flag ends it. The pass must end within a bound of engine entries, and a pass whose
// every slot finished must leave the watched words and registers as found.
// Input: [0] disturbed command (0 none, 1 MIB read, 2 radio, 3 MIB write, 4 config 140),
// [1] how (0 fail, 1 bad status, 2 cut), [2] cut length, [3..4] round of the disturbance,
// [5..6] EEPROM bytes that follow, then those bytes at 0x21E, then measurement words.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/eeprom.h"
#include "win_driver/lower_mac/calibration_scripts/mcalib_scripts.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/msys.h"

#include "fuzz/lower_stand_in.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "mcalib_cvx_pass_fuzz: %s\n", what);
  std::abort();
}

NDIS_STATUS KeepReply(PVOID context, const TxReply* reply, PVOID*) {
  auto* slot = static_cast<CalibSlot*>(context);
  const ULONG length = reply->length < kCalibReplyCopyBytes ? reply->length : kCalibReplyCopyBytes;
  std::memcpy(slot->replyCopy, reply->packet, length);
  slot->reply = slot->replyCopy;
  slot->replyLength = length;
  slot->replyFailed = length >= 2 && (slot->replyCopy[1] & kCalibReplyFailedBit) ? 1 : 0;
  return NDIS_STATUS_SUCCESS;
}

constexpr USHORT kWords[] = {0xD20B, 0xD20D, 0xD211, 0xD202, 0xD201, 0xD203, 0xD21B, 0xD21C, 0x8000,
                             0xD205, 0xD206, 0xD207, 0xD212, 0x4304, 0xD204, 0x4500, 0xD230, 0xD231};
constexpr USHORT kRegs[] = {0xB5, 0x11A, 0x181, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0F, 0x10, 0x83, 0x92};
constexpr ULONG kMaxEntries = 20000;  // about 7,700 commands make a whole pass

struct Lower : StandInLower {
  Lower() : StandInLower(sim::device::Family::CalvexB) {
    if (!InitializeLower(adapter, nic.device, context)) Fail("the lower MAC did not build");
    if (!AwaitSetupComplete()) Fail("start-up did not complete");
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallLowerStandIn();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Lower* lower = new Lower();
  static std::vector<uint8_t> pristine;
  FlowProcessor* fp = lower->context.lowerFp;
  EepObject* eep = lower->context.alon->eepObject;
  if (pristine.empty()) pristine.assign(eep->image, eep->image + eep->imageSize);
  std::memcpy(eep->image, pristine.data(), pristine.size());
  sim::ucode::CalibModel& model = lower->nic.microcode.commands().Calib();
  model.Forget();
  model.ClearLogs();
  for (USHORT w : kWords) model.PresetMibWord(0, w, 0x2000u + w);
  for (USHORT r : kRegs) model.PresetRadioRegister(r, static_cast<USHORT>(0x100 + r));

  // A short input reads as zeros past its end.
  auto byte = [&](size_t i) { return i < size ? data[i] : uint8_t{0}; };
  const uint8_t which = byte(0) % 5, how = byte(1) % 3, cut = byte(2);
  const unsigned disturbAt = byte(3) | byte(4) << 8;
  size_t eepromBytes = static_cast<size_t>(byte(5) | byte(6) << 8);
  size_t at = size < 7 ? size : 7;
  if (eepromBytes > size - at) eepromBytes = size - at;
  const size_t room = eep->imageSize > 0x21E ? eep->imageSize - 0x21E : 0;
  std::memcpy(eep->image + 0x21E, data + at, eepromBytes < room ? eepromBytes : room);
  at += eepromBytes;
  std::vector<uint32_t> words;
  for (; at + 4 <= size; at += 4) words.push_back(data[at] | data[at + 1] << 8 | data[at + 2] << 16 | uint32_t(data[at + 3]) << 24);
  model.FeedMeasurements(words);

  CalibService* service = nullptr;
  if (mcalibAlloc(&service, 60) != NDIS_STATUS_SUCCESS) return 0;
  service->head.fp = fp;
  service->alon = lower->context.alon;
  service->mib = fp->mib;
  service->ordTable = fp->mib->ordTable;
  service->regIntTable = fp->mib->regIntTable;
  service->varLenTable = fp->mib->varLenTable;
  if (mcalibRegisterCalibrations(service, 0x39) != NDIS_STATUS_SUCCESS) Fail("registration");
  for (ULONG n = 0; n < kCalibSlotCount; n++)
    if (service->slots[n]) service->slots[n]->completion = KeepReply;

  static constexpr uint8_t kIds[5] = {0, 35, 36, 34, 140};
  ULONG entries = 0;
  bool finished = true;
  for (ULONG n : {0u, 3u, 4u, 5u}) {
    SetCalibEngineCalibFunc(service, n);
    ULONG r = kCalibRunWaiting;
    while (r == kCalibRunWaiting) {
      if (++entries > kMaxEntries) Fail("the pass did not end within its bound");
      if (which && entries == disturbAt) {
        if (how == 0) model.FailNext(kIds[which], 1);
        if (how == 1) model.BadStatusNext(kIds[which], 1);
        if (how == 2) model.CutNextReply(kIds[which], cut);
      }
      FlowContext* flow = cfConstruct(fp);
      r = service->slots[n]->run(service->slots[n], flow);
      cfDestruct(flow);
      sched::AdvanceUs(200);
      sched::RunPending();
      // The service's pass ends on a reply with the error flag before it calls the slot.
      if (r == kCalibRunWaiting && service->slots[n]->replyFailed) r = kCalibRunFailed;
    }
    if (r != kCalibRunDone) {
      finished = false;
      break;
    }
  }
  if (finished) {
    for (USHORT w : kWords)
      if (model.MibWord(0, w) != 0x2000u + w) Fail("a finished pass left a firmware word changed");
    for (USHORT r : kRegs)
      if (model.RadioRegister(r) != 0x100 + r) Fail("a finished pass left a radio register changed");
  }
  mcalibDestruct(&service->head);
  return 0;
}
