// The security service's received authentication frames on one running adapter (built once
// per process): the candidate BSS's association in a mode and state the input picks, a
// challenge kept as sent (of any length), then received bodies of any bytes and length,
// each behind its header (protected or not, from the candidate or not) in a buffer of
// exactly their size, through hSecHandleEvtAuthRespReceived; a frame 3 being built after
// each takes the kept challenge. The challenge elements lie about their lengths as they
// please: nothing may be read past a body, and what is kept stays a whole element within
// its field, the last body's element at offset 6.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/hosted_fuzz.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

constexpr ULONG kSecurityServiceId = 13;

struct Stack : fuzz::HostedStack {
  Stack() {
    security = secContextOf(scGetService(context->upperFp->services, kSecurityServiceId));
    if (!security) __builtin_trap();
    Mib* mib = context->upperFp->mib;
    key.bssid[0] = 0x02;
    key.bssid[5] = 0x01;
    key.ssidLength = 3;
    std::memcpy(key.ssid, "sec", 3);
    MibLockRequest lock{};
    lock.bssTable = mib->bssTable;
    imibAquireTblLock(mib, &lock);
    UCHAR isNew = 0;
    void* entry = nullptr;
    if (mibBssTblAdd(mib->bssTable, &key, 6, kMibTypeStationPort, &isNew, &entry) != NDIS_STATUS_SUCCESS || !entry)
      __builtin_trap();
    static_cast<BssDescription*>(entry)->key = key;
    void* field = nullptr;
    if (mibBssTblGetFld(mib->bssTable, kBssFieldSecurity, entry, &field) != NDIS_STATUS_SUCCESS || !field)
      __builtin_trap();
    record = static_cast<BssSecurityRecord*>(field);
    mibBssTblSetCandidate(mib->bssTable, entry);
    imibReleaseTblLock(mib, &lock);
  }
  template <typename Body>
  void InFlow(Body body) {
    FlowProcessor* fp = context->upperFp;
    if (fpEnterFlow(fp) != NDIS_STATUS_SUCCESS) __builtin_trap();
    FlowContext* flow = cfConstruct(fp);
    if (!flow) __builtin_trap();
    body(flow);
    cfPumpTheEventQueue(flow);
    cfDestruct(flow);
    fpLeaveFlow(fp);
  }
  HmacSecurityContext* security = nullptr;
  BssSecurityRecord* record = nullptr;  // the candidate's, read and written between flows only
  MibBssKey key{};
};

using fuzz::Input;

// The header's `form`: bit 0 the Protected bit, bit 1 another sender than the candidate.
void Received(Stack& s, UCHAR form, const std::vector<uint8_t>& body) {
  constexpr size_t kHeader = 24;
  auto bytes = std::make_unique<UCHAR[]>(kHeader + body.size());
  UCHAR* frame = bytes.get();
  std::memset(frame, 0, kHeader);
  frame[0] = 0xB0;
  frame[1] = (form & 1) ? 0x40 : 0x00;
  std::memcpy(frame + 10, s.key.bssid, 6);
  std::memcpy(frame + 16, s.key.bssid, 6);
  if (form & 2) frame[15] ^= 0x80;
  if (!body.empty()) std::memcpy(frame + kHeader, body.data(), body.size());
  RxMgmtFrameElements rx{};
  rx.frame = frame;
  rx.body = frame + kHeader;
  rx.bodyLength = static_cast<ULONG>(body.size());
  s.InFlow([&](FlowContext* flow) {
    if (hmacAlPtQueryInformation(s.context->upperFp, OID_DOT11_CURRENT_ADDRESS, frame + 4, 6) != NDIS_STATUS_SUCCESS)
      __builtin_trap();
    MacEvent e{HMAC_EV_RX_AUTH, 0, &rx, sizeof(rx), nullptr};
    hSecHandleEvtAuthRespReceived(&s.security->head, flow, &e);
  });
}

// A frame 3 built with what is kept: the echo must fit the body it is written into.
void Frame3(Stack& s) {
  UCHAR body[6 + kSecChallengeLength] = {1, 0, 3, 0, 0, 0};
  MgmtFrameDescriptor f{};
  f.header.frameControl = 0xB0;
  f.fixedFields = body;
  f.fixedFieldsLength = 6;
  f.writePosition = body + 6;
  f.bodyEnd = body + sizeof(body);
  s.InFlow([&](FlowContext* flow) {
    MacEvent e{HMAC_EV_AUTH_REQ_FILL, 0, &f, sizeof(f), nullptr};
    hSecHandleEvtAuthReqFill(&s.security->head, flow, &e);
  });
  if (f.writePosition < body + 6 || f.writePosition > f.bodyEnd) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();  // lives for the process
  stack->adapter->ForgetStatusLog();
  Input in{data, size};
  stack->record->saMode = in.u8() % (kSaModeCount + 1);
  stack->record->saState = in.u8() % (kSaStateCount + 1);
  stack->record->authType = in.u8() % 10;
  // The challenge kept as sent: an element of the length the input gives, the field's size
  // at most (as the sequence-2 builder keeps it).
  std::memset(stack->security->challengeSent, 0, kSecChallengeLength);
  const auto sent = in.bytes(in.u16() % (kSecChallengeLength + 1));
  if (!sent.empty()) std::memcpy(stack->security->challengeSent, sent.data(), sent.size());
  std::memset(stack->security->challengeReceived, 0, kSecChallengeLength);
  // Bodies: a two-byte length, then that many bytes, until the input ends.
  for (int frames = 0; frames < 4 && in.left; frames++) {
    const UCHAR form = in.u8();
    const size_t length = in.u16() % 512;
    const auto body = in.bytes(length);
    UCHAR before[kSecChallengeLength];
    std::memcpy(before, stack->security->challengeReceived, sizeof(before));
    Received(*stack, form, body);
    const UCHAR* kept = stack->security->challengeReceived;
    if (kept[1] && (kept[0] != 16 || kIeHeaderLength + kept[1] > kSecChallengeLength)) __builtin_trap();
    // A newly kept challenge is the body's element at offset 6, all of it within the body.
    if (kept[1] && std::memcmp(before, kept, sizeof(before)) != 0 &&
        (body.size() < 6 + kIeHeaderLength + kept[1] || std::memcmp(kept, body.data() + 6, kIeHeaderLength + kept[1]) != 0))
      __builtin_trap();
    Frame3(*stack);
  }
  sched::RunPending();
  if (!platform::ndis::Violations().empty()) __builtin_trap();
  return 0;
}
