// A calibration pass against a simulated radio whose answers come from the input: of the
// Calvex scripts (slots 0, 3, 4, 5), of the Ostrel-radio scripts of a Calvex C adapter
// (slots 0, 2, 3, 4, 5), of the Brisel host-side calibrations (slots 0, 2, 4, 5) or of the
// Tolvar ones (slots 0, 2, 4, 5, 6, 8, 12), chosen by the input. The input gives the measurement words (four to an Ostrel DC measurement,
// two to any other), one disturbed command kind (its replies failed, with a bad status or
// cut short) from some round on, and the EEPROM bytes the calibrations read. As the
// service's pass does, a reply with the error flag ends it, and each answer of a host-side
// calibration's command moves its step counter. The pass must end within a bound of
// entries, and a pass whose every slot finished must leave the watched words and
// registers of its family as found.
// Input: [0] bit 7 Brisel; low bits the disturbed command (0 none, 1 MIB read, 2 radio,
// 3 MIB write, 4 config 140 / tune on Brisel), [1] bit 7 the Ostrel radio (Calvex C), or
// Tolvar when [0] bit 7 is set too; low bits how (0 fail, 1 bad status, 2 cut), [2] cut
// length, [3..4] round of the disturbance, [5..6] EEPROM bytes that follow, then those
// bytes (at 0x21E; Brisel at 320, Tolvar at 0x16C, its receive IQ block), then
// measurement words.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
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

ULONG g_replies = 0;

// Stands in for the service's reply event: keeps the reply in the slot and, for a host-side
// calibration, moves its step counter.
NDIS_STATUS KeepReply(PVOID context, const TxReply* reply, PVOID*) {
  auto* slot = static_cast<CalibSlot*>(context);
  g_replies++;
  if (!slot->engineSlot) slot->step++;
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
// Ostrel: its scripts' words and registers (0xD208 stays as TX IQ applied it last).
constexpr USHORT kOztWords[] = {0xD20B, 0xD20D, 0xD211, 0xD210, 0xD202, 0xD201, 0xD203, 0xD21B, 0xD21C, 0x8000,
                                0xD205, 0xD206, 0xD207, 0xD212, 0xD213, 0xD214, 0x4304, 0x4001, 0x4115, 0x4002};
constexpr USHORT kOztRegs[] = {0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x14, 0x15, 0x18, 0x19, 0x1B, 0x1C};
// Brisel: the words and registers every calibration restores (0xD23D and register 3 are
// left by the DC calibration with the values it set).
constexpr USHORT kBriselWords[] = {0xD217, 0xD218, 0xD208, 0xD209, 0xD20A, 0xD23C};
constexpr USHORT kBriselRegs[] = {0, 1, 4};
// Tolvar: the words and registers a whole pass leaves as found (0xD202, 0x9019, 0xD24C and
// registers 0x06, 0x07 stay as a later calibration set them; 0x77 and 0x79 take the
// filter setting found).
constexpr USHORT kTlzWords[] = {0xD217, 0x4304, 0xD20A, 0xD218, 0xD23C, 0xD23D, 0xD24D, 0xD24E, 0xD24F};
constexpr USHORT kTlzRegs[] = {0x01, 0x9F, 0x0A, 0x9E, 0x08, 0x09, 0x7F, 0x7E};
// About 7,700 commands make a whole Calvex pass; the Ostrel DC script alone issues about
// 7,000, and about 22,500 when every measurement stays bad.
constexpr ULONG kMaxEntries = 20000, kOztMaxEntries = 60000, kTlzMaxEntries = 20000;

struct Lower : StandInLower {
  explicit Lower(sim::device::Family family) : StandInLower(family) {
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
  // A short input reads as zeros past its end.
  auto byte = [&](size_t i) { return i < size ? data[i] : uint8_t{0}; };
  const bool tolvar = (byte(0) & 0x80) != 0 && (byte(1) & 0x80) != 0;
  const bool brisel = !tolvar && (byte(0) & 0x80) != 0;
  const bool ostrel = !tolvar && !brisel && (byte(1) & 0x80) != 0;
  // Both host-side families answer each command by a step of their counter.
  const bool hostSide = brisel || tolvar;
  enum { kCalvex, kOstrel, kBrisel, kTolvar };
  const int family = tolvar ? kTolvar : brisel ? kBrisel : ostrel ? kOstrel : kCalvex;
  static Lower* lowers[4] = {};
  static std::vector<uint8_t> pristines[4];
  Lower*& lower = lowers[family];
  if (!lower)
    lower = new Lower(tolvar   ? sim::device::Family::Tolvar
                      : brisel ? sim::device::Family::Brisel
                      : ostrel ? sim::device::Family::CalvexC
                               : sim::device::Family::CalvexB);
  std::vector<uint8_t>& pristine = pristines[family];
  FlowProcessor* fp = lower->context.lowerFp;
  EepObject* eep = lower->context.alon->eepObject;
  if (pristine.empty()) pristine.assign(eep->image, eep->image + eep->imageSize);
  std::memcpy(eep->image, pristine.data(), pristine.size());
  sim::ucode::CalibModel& model = lower->nic.microcode.commands().Calib();
  model.Forget();
  model.ClearLogs();
  // Preset: the Calvex scripts' words and registers (on Brisel, its own as well), the
  // Ostrel scripts' own or the Tolvar calibrations' own.
  const USHORT* words0 = tolvar ? kTlzWords : ostrel ? kOztWords : kWords;
  const size_t wordCount = tolvar ? std::size(kTlzWords) : ostrel ? std::size(kOztWords) : std::size(kWords);
  const USHORT* regs = tolvar ? kTlzRegs : ostrel ? kOztRegs : kRegs;
  const size_t regCount = tolvar ? std::size(kTlzRegs) : ostrel ? std::size(kOztRegs) : std::size(kRegs);
  for (size_t k = 0; k < wordCount; k++) model.PresetMibWord(0, words0[k], 0x2000u + words0[k]);
  // Tolvar takes 8-bit registers.
  const USHORT regBase = tolvar ? 0x40 : 0x100;
  for (size_t k = 0; k < regCount; k++) model.PresetRadioRegister(regs[k], static_cast<USHORT>(regBase + regs[k]));
  if (tolvar) {
    model.PresetMibWord(2, 2, 0x72);
    model.PresetRadioRegister(0x77, 0x39);
    model.PresetRadioRegister(0x79, 0x49);
  }
  if (brisel) {
    for (USHORT w : {0, 1, 2}) model.PresetMibWord(2, w, 0x30u + w);
    for (USHORT w : kBriselWords) model.PresetMibWord(0, w, 0x2000u + w);
    for (USHORT r : kBriselRegs) model.PresetRadioRegister(r, static_cast<USHORT>(0x40 + r));  // 8-bit registers
  }

  const uint8_t which = (byte(0) & 0x7F) % 5, how = (byte(1) & 0x7F) % 3, cut = byte(2);
  const unsigned disturbAt = byte(3) | byte(4) << 8;
  size_t eepromBytes = static_cast<size_t>(byte(5) | byte(6) << 8);
  size_t at = size < 7 ? size : 7;
  if (eepromBytes > size - at) eepromBytes = size - at;
  const size_t eepromAt = tolvar ? 0x16C : brisel ? 320 : 0x21E;
  const size_t room = eep->imageSize > eepromAt ? eep->imageSize - eepromAt : 0;
  std::memcpy(eep->image + eepromAt, data + at, eepromBytes < room ? eepromBytes : room);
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
  // The service sets the save-once ordinals to -1 at its initialisation.
  if (hostSide)
    for (ULONG o : {1003u, 1004u, 1007u, 1008u, 1009u, 1010u, 1011u, 1012u})
      mibOrdTblSet(service->ordTable, o, 0xFFFFFFFF);
  for (ULONG o = 1034; hostSide && o <= 1045; o++) mibOrdTblSet(service->ordTable, o, 0xFFFFFFFF);
  for (ULONG o = 1138; hostSide && o <= 1147; o++) mibOrdTblSet(service->ordTable, o, 0xFFFFFFFF);
  if (mcalibRegisterCalibrations(service, tolvar ? 0x1175 : brisel ? 0x35 : ostrel ? 0x3D : 0x39) != NDIS_STATUS_SUCCESS)
    Fail("registration");
  for (ULONG n = 0; n < kCalibSlotCount; n++)
    if (service->slots[n]) service->slots[n]->completion = KeepReply;

  const uint8_t kIds[5] = {0, 35, 36, 34, static_cast<uint8_t>(brisel ? 154 : 140)};
  ULONG entries = 0;
  bool finished = true;
  static constexpr ULONG kCvxSlots[] = {0, 3, 4, 5}, kOztSlots[] = {0, 2, 3, 4, 5}, kBrlSlots[] = {0, 2, 4, 5},
                         kTlzSlots[] = {0, 2, 4, 5, 6, 8, 12};
  const ULONG* slots = tolvar ? kTlzSlots : brisel ? kBrlSlots : ostrel ? kOztSlots : kCvxSlots;
  const size_t slotCount = tolvar   ? std::size(kTlzSlots)
                           : ostrel ? std::size(kOztSlots)
                           : brisel ? std::size(kBrlSlots)
                                    : std::size(kCvxSlots);
  for (size_t i = 0; i < slotCount; i++) {
    const ULONG n = slots[i];
    SetCalibEngineCalibFunc(service, n);
    ULONG r = kCalibRunWaiting;
    while (r == kCalibRunWaiting) {
      if (++entries > (ostrel ? kOztMaxEntries : tolvar ? kTlzMaxEntries : kMaxEntries)) Fail("the pass did not end within its bound");
      if (which && entries == disturbAt) {
        if (how == 0) model.FailNext(kIds[which], 1);
        if (how == 1) model.BadStatusNext(kIds[which], 1);
        if (how == 2) model.CutNextReply(kIds[which], cut);
      }
      const ULONG replies = g_replies;
      FlowContext* flow = cfConstruct(fp);
      r = service->slots[n]->run(service->slots[n], flow);
      cfDestruct(flow);
      sched::AdvanceUs(200);
      sched::RunPending();
      // The service's pass ends on a reply with the error flag before it calls the slot.
      if (r == kCalibRunWaiting && service->slots[n]->replyFailed) r = kCalibRunFailed;
      // A host-side calibration that waits with nothing to wait for would wait forever.
      if (r == kCalibRunWaiting && hostSide && g_replies == replies) Fail("a host-side wait without a command");
    }
    if (r != kCalibRunDone) {
      finished = false;
      break;
    }
  }
  // Brisel's restores go out unanswered: a disturbed write or radio command may be lost.
  if (finished && brisel && which <= 1) {
    for (USHORT w : kBriselWords)
      if (model.MibWord(0, w) != 0x2000u + w) Fail("a finished Brisel pass left a firmware word changed");
    for (USHORT w : {0, 1, 2})
      if (model.MibWord(2, w) != 0x30u + w) Fail("a finished Brisel pass left a space-2 word changed");
    for (USHORT r : kBriselRegs)
      if (model.RadioRegister(r) != 0x40 + r) Fail("a finished Brisel pass left a radio register changed");
  }
  // Tolvar's restores go out unanswered as well.
  if (finished && tolvar && which <= 1) {
    for (size_t k = 0; k < wordCount; k++)
      if (model.MibWord(0, words0[k]) != 0x2000u + words0[k]) Fail("a finished Tolvar pass left a firmware word changed");
    if (model.MibWord(2, 2) != 0x72u) Fail("a finished Tolvar pass left a space-2 word changed");
    for (size_t k = 0; k < regCount; k++)
      if (model.RadioRegister(regs[k]) != regBase + regs[k]) Fail("a finished Tolvar pass left a radio register changed");
  }
  if (finished && !hostSide) {
    for (size_t k = 0; k < wordCount; k++)
      if (model.MibWord(0, words0[k]) != 0x2000u + words0[k]) Fail("a finished pass left a firmware word changed");
    for (size_t k = 0; k < regCount; k++)
      if (model.RadioRegister(regs[k]) != 0x100 + regs[k]) Fail("a finished pass left a radio register changed");
  }
  mcalibDestruct(&service->head);
  return 0;
}
