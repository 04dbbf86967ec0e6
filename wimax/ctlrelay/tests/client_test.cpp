// A client process: loads libctlrelay.so by file name (which loads libChanRelay.so) and
// drives the MOC_ API against the simulated WiMAX stack over its Unix-domain socket.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "wimax/ctlrelay/moc_api.h"
#include "wimax/ctlrelay/tests/relay_fixture.h"

using sim::chanrelay::AnswerKind;
using sim::chanrelay::StackScript;

namespace {

// Resolves the MOC_ functions with dlsym from the library opened at run time and runs them in one
// long test, with no link-time tie to it. The callbacks append what they get to g_seen under g_m,
// on whichever thread calls them, while the test waits on SeenCount before it looks at an entry.
// Stream answers are matched to their request by the sequence byte that LastSeq gives just after
// the send. The steps build on each other: entry numbers and session numbers follow from the order
// of the calls before them.
struct Api {
  decltype(&MOC_Init) init;
  decltype(&MOC_Finalize) finalize;
  decltype(&MOC_Connect) connect;
  decltype(&MOC_Disconnect) disconnect;
  decltype(&MOC_SendReceiveMOC) sendReceive;
  decltype(&MOC_SendReceiveAsyncMOC) sendReceiveAsync;
  decltype(&MOC_ValidateVersion) validate;
  decltype(&MOC_GetVersion) version;
};

std::mutex g_m;
struct Seen {
  std::string what;
  uint32_t seqByte, flag;
  std::vector<uint8_t> payload;
};
// Kept in arrival order, and the test reads it by index (0 and 1 synchronous stream, 2 and 3
// asynchronous, 4 broadcast), so a step added in between shifts the later indexes and counts.
std::vector<Seen> g_seen;

int OnSeq(uint32_t, uint32_t, uint32_t seqByte, uint32_t isRef, uint8_t* p, int32_t n, int32_t) {
  std::lock_guard<std::mutex> g(g_m);
  g_seen.push_back({"seq", seqByte, isRef, std::vector<uint8_t>(p, p + n)});
  return 1;
}
int OnStream(uint32_t, uint32_t, uint32_t seqByte, uint32_t end, uint32_t, uint8_t* p, int32_t n, int32_t) {
  std::lock_guard<std::mutex> g(g_m);
  g_seen.push_back({"stream", seqByte, end, std::vector<uint8_t>(p, p + n)});
  return 1;
}
// Takes ownership of both buffers: name and payload are copied into g_seen first and then freed
// here, whereas the other two callbacks leave their buffer alone.
int OnBroadcast(char* name, uint32_t isRef, uint8_t* p, uint32_t n, uint32_t) {
  std::lock_guard<std::mutex> g(g_m);
  g_seen.push_back({std::string("broadcast ") + name, 0, isRef, std::vector<uint8_t>(p, p + n)});
  std::free(name);
  std::free(p);
  return 1;
}
size_t SeenCount() {
  std::lock_guard<std::mutex> g(g_m);
  return g_seen.size();
}

class ClientTest : public relay_test::RelayFixture {};

TEST_F(ClientTest, LoadsTheLibraryAndRunsEveryKindOfRequest) {
  void* lib = ::dlopen(CTLRELAY_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  Api api{};
  // The slot's own type supplies the cast, so each Api field gets exactly the signature declared
  // in moc_api.h and a new export needs only a field and a bind line.
  auto bind = [&](auto* slot, const char* name) {
    *slot = reinterpret_cast<std::remove_reference_t<decltype(*slot)>>(::dlsym(lib, name));
    ASSERT_NE(*slot, nullptr) << name;
  };
  bind(&api.init, "MOC_Init");
  bind(&api.finalize, "MOC_Finalize");
  bind(&api.connect, "MOC_Connect");
  bind(&api.disconnect, "MOC_Disconnect");
  bind(&api.sendReceive, "MOC_SendReceiveMOC");
  bind(&api.sendReceiveAsync, "MOC_SendReceiveAsyncMOC");
  bind(&api.validate, "MOC_ValidateVersion");
  bind(&api.version, "MOC_GetVersion");
  EXPECT_EQ(::dlsym(lib, "SorvConnect"), nullptr);  // only the 15 exports are visible

  api.init();
  void* a = nullptr;
  void* b = nullptr;
  // The order of the two connects matters: the first becomes session 0 and the second session 1 in
  // the stack calls below. Only this one registers for broadcasts, so one broadcast adds one
  // entry.
  ASSERT_EQ(api.connect(nullptr, OnBroadcast, &a), 0u);
  ASSERT_EQ(api.connect(nullptr, nullptr, &b), 0u);
  EXPECT_NE(a, b);

  const uint8_t payload[] = {1, 2, 3};
  uint8_t* resp = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(api.sendReceive(b, "TASK_ID_APPLICATION_DEBUG_REF", 1, payload, 3, &resp, &n, nullptr), 0u);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(std::memcmp(resp, payload, 3), 0);
  // The response buffer belongs to the caller, who releases it with free after each successful
  // synchronous request.
  std::free(resp);

  // Synchronous stream on `a` (session 0): ACK to the caller, messages to the thread.
  ASSERT_EQ(api.sendReceive(a, "TASK_ID_APPLICATION_DEBUG_REF", 2, payload, 1, &resp, &n, OnStream), 0u);
  std::free(resp);
  uint8_t seq = LastSeq();
  stack_->SendAnswer(0, AnswerKind::StreamMessage, seq, 0xb8241, 0, {5});
  stack_->SendAnswer(0, AnswerKind::StreamEnd, seq, 0xb8241, 0, {6});
  // The ACK came back through resp and not through OnStream, so only the two messages sent here
  // count.
  ASSERT_TRUE(stack_->WaitUntil([] { return SeenCount() == 2; }));
  EXPECT_EQ(g_seen[1].flag, 1u);

  // Asynchronous stream on `b` (session 1).
  ASSERT_EQ(api.sendReceiveAsync(b, "TASK_ID_APPLICATION_DEBUG_VAL", 3, nullptr, 0, 0, OnSeq, OnStream), 0u);
  seq = LastSeq();
  ASSERT_TRUE(stack_->WaitUntil([] { return SeenCount() == 3; }));
  // With the asynchronous call the first answer has no caller waiting for it, so it arrives
  // through OnSeq and takes entry 2 before the stream end.
  EXPECT_EQ(g_seen[2].what, "seq");
  stack_->SendAnswer(1, AnswerKind::StreamEnd, seq, 0x38240, 0, {});
  ASSERT_TRUE(stack_->WaitUntil([] { return SeenCount() == 4; }));
  EXPECT_EQ(g_seen[3].what, "stream");

  stack_->SendBroadcast(0, 0x12000, 0, {9, 9});
  ASSERT_TRUE(stack_->WaitUntil([] { return SeenCount() == 5; }));
  EXPECT_EQ(g_seen[4].what, "broadcast UNKNOWN_TASK");
  EXPECT_EQ(g_seen[4].payload, std::vector<uint8_t>({9, 9}));

  StackScript uids;
  uids.payloadFor = [](uint32_t) -> std::optional<std::vector<uint8_t>> {
    return sim::chanrelay::WimaxStack::UidsPayload(1, 2, 0, 0);
  };
  stack_->SetScript(uids);
  EXPECT_EQ(api.validate(a, "C:\\x\\file.bin", nullptr, 0, nullptr, "C:\\v"), 1u);
  EXPECT_EQ(api.version().word[3], 30u);

  EXPECT_EQ(api.disconnect(a), 0u);
  // The handle is gone after the first disconnect, so the same call now answers 7 instead of 0.
  EXPECT_EQ(api.disconnect(a), 7u);
  void* c = nullptr;
  ASSERT_EQ(api.connect(nullptr, nullptr, &c), 0u);
  EXPECT_EQ(api.disconnect(b), 0u);
  EXPECT_EQ(api.disconnect(c), 0u);
  api.finalize();
  EXPECT_NE(Trace().find("No handler found for that L5Connection"), std::string::npos);
  ::dlclose(lib);
}

}  // namespace
