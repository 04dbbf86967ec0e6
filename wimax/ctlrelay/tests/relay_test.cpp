// The MOC_ exports in-process over the engines, the simulated channel-relay library and
// the simulated WiMAX stack: connections, request forms, synchronous, asynchronous and
// stream answers, broadcasts, time-outs on the virtual clock, version validation.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

#include "wimax/ctlrelay/kvapi_l5.h"
#include "wimax/ctlrelay/moc_api.h"
#include "wimax/ctlrelay/tests/relay_fixture.h"
#include "wimax/sorv/sorv_internal.h"

// Holds the sequencer's lock from a test, to make a record fail.
struct SequencerTestAccess {
  static HANDLE Mutex(SorvTasksSequencer& s) { return s.mSequenceMutex; }
};

namespace fs = std::filesystem;
using sim::chanrelay::AnswerKind;
using sim::chanrelay::StackScript;

namespace {

// Serves both callbacks: OnSeq leaves streamEnd at 0, OnStream leaves errorTui at 0.
struct Call {
  uint32_t error, tag, seqByte, streamEnd, isRef;
  std::vector<uint8_t> payload;
  int32_t value;
  uint32_t errorTui;  // the error record's TUI when error != 0
};
// Guards the three record vectors, which the relay's threads fill. The tests wait for the expected
// calls before they read entries without it.
std::mutex g_m;
std::vector<Call> g_seqCalls, g_streamCalls;
struct Broadcast {
  std::string name;
  uint32_t isRef;
  std::vector<uint8_t> payload;
  uint32_t value;
};
std::vector<Broadcast> g_broadcasts;

// On an error the payload is a record that starts with the 4-byte TUI, so those bytes go to
// errorTui and `payload` stays empty. Otherwise the n bytes are copied, because the record
// outlives the call.
int OnSeq(uint32_t error, uint32_t tag, uint32_t seqByte, uint32_t isRef, uint8_t* payload, int32_t n, int32_t value) {
  std::lock_guard<std::mutex> g(g_m);
  Call c{error, tag, seqByte, 0, isRef, {}, value, 0};
  if (error) std::memcpy(&c.errorTui, payload, 4);
  else c.payload.assign(payload, payload + n);
  g_seqCalls.push_back(c);
  return 1;
}
// Copies n payload bytes whatever `error` says, unlike OnSeq, which reads an error's payload as a
// TUI.
int OnStream(uint32_t error, uint32_t tag, uint32_t seqByte, uint32_t end, uint32_t isRef, uint8_t* payload, int32_t n,
             int32_t value) {
  std::lock_guard<std::mutex> g(g_m);
  g_streamCalls.push_back({error, tag, seqByte, end, isRef, std::vector<uint8_t>(payload, payload + n), value, 0});
  return 1;
}
// The callee owns `name` and `payload` here and must release both with free, after copying them.
// OnSeq and OnStream leave their payload alone.
int OnBroadcast(char* name, uint32_t isRef, uint8_t* payload, uint32_t n, uint32_t value) {
  std::lock_guard<std::mutex> g(g_m);
  g_broadcasts.push_back({name, isRef, std::vector<uint8_t>(payload, payload + n), value});
  std::free(name);
  std::free(payload);
  return 1;
}

// Takes the lock itself, so it must not be called with g_m held: the mutex is not recursive.
size_t Count(const std::vector<Call>& v) {
  std::lock_guard<std::mutex> g(g_m);
  return v.size();
}

constexpr uint32_t kDebugRef = 0xb8241;  // TASK_ID_APPLICATION_DEBUG_REF
constexpr uint32_t kDebugVal = 0x38240;  // TASK_ID_APPLICATION_DEBUG_VAL

class RelayTest : public relay_test::RelayFixture {
 protected:
  // The records are globals and would carry over from the previous test. The thread count is taken
  // after the stack has started and before any connect, so TearDown compares against a state
  // without engines.
  void SetUp() override {
    RelayFixture::SetUp();
    std::lock_guard<std::mutex> g(g_m);
    g_seqCalls.clear();
    g_streamCalls.clear();
    g_broadcasts.clear();
    threads_ = platform::win32::LiveThreadCount();
  }
  // Engines go first, while the stack still runs; the base class stops the stack last. The wait
  // for threads is bounded at 5000 sleeps of 1 ms, so a thread that never ends fails the test
  // instead of hanging it.
  void TearDown() override {
    // Calls the export directly, because the Disconnect helper erases from conns_ and would
    // invalidate this loop's iterator.
    for (void* c : conns_) MOC_Disconnect(c);
    EXPECT_EQ(sorv::testing::LiveEngineCount(), 0);
    // A listener lowers the engine's count just before it returns: give its thread the
    // moment it needs to end.
    for (int i = 0; i < 5000 && platform::win32::LiveThreadCount() != threads_; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(platform::win32::LiveThreadCount(), threads_);
    RelayFixture::TearDown();
  }
  // Remembers the connection so that TearDown closes it even when a test returns early from a
  // failed ASSERT. Gives null if the connect failed.
  void* Connect(MocBroadcastCallback cb = nullptr) {
    void* c = nullptr;
    EXPECT_EQ(MOC_Connect(nullptr, cb, &c), MOC_RESULT_SUCCESS);
    if (c) conns_.push_back(c);
    return c;
  }
  // Drops the handle from conns_ as well, otherwise TearDown would disconnect it a second time.
  void Disconnect(void* c) {
    EXPECT_EQ(MOC_Disconnect(c), MOC_RESULT_SUCCESS);
    std::erase(conns_, c);
  }
  SorvEngine* Engine(int32_t h = 0) { return GetSorvInst(h); }
  // Reads the count under the engine's own lock, since listener threads change it at the same
  // time. Tests poll it for zero to learn that the listeners are done.
  int32_t AsyncThreads(int32_t h = 0) {
    SorvEngine* e = Engine(h);
    EnterCriticalSection(&e->mAsyncCountLock);
    const int32_t n = e->mAsyncThreadCount;
    LeaveCriticalSection(&e->mAsyncCountLock);
    return n;
  }
  // Probes a number by asking for its synchronous data; just SEQ_RESULT_RETRIEVED counts as taken.
  // The returned buffer belongs to the caller, and `d` starts as null so the delete[] is harmless
  // when nothing came back.
  bool Assigned(uint32_t seq, int32_t h = 0) {
    uint32_t tui;
    uint8_t* d = nullptr;
    uint32_t n;
    uint8_t s;
    const int r = Engine(h)->mSequencer.GetSyncData(seq, &tui, &d, &n, &s);
    delete[] d;
    return r == SEQ_RESULT_RETRIEVED;
  }
  std::vector<void*> conns_;
  int threads_ = 0;
};

TEST_F(RelayTest, ConnectionsTakeRowsReuseTheFirstAndUnknownOnesGiveSeven) {
  void* a = Connect();
  void* b = Connect();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  uint8_t* resp = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(MOC_SendReceiveMOC(b, "TASK_ID_VERSIONS_GET", 1, nullptr, 0, &resp, &n, nullptr), 0u);
  std::free(resp);
  EXPECT_NE(Trace().find("returned handler 1"), std::string::npos);
  // Row 0 becomes free while b still holds row 1, so the next connect has to fill the gap and not
  // take row 2.
  Disconnect(a);
  void* c = Connect();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(MOC_SendReceiveMOC(c, "TASK_ID_VERSIONS_GET", 1, nullptr, 0, &resp, &n, nullptr), 0u);
  std::free(resp);
  EXPECT_NE(Trace().rfind("returned handler 0"), std::string::npos);
  // The address of a local is a valid pointer that no connect has returned; it has to be refused
  // just like null.
  int dummy;
  EXPECT_EQ(MOC_Disconnect(&dummy), MOC_RESULT_CONNECTION_ERROR);
  EXPECT_NE(Trace().find("2097152 1 moc_exports.cpp MOC_Disconnect"), std::string::npos);
  EXPECT_EQ(MOC_Disconnect(nullptr), MOC_RESULT_CONNECTION_ERROR);
  // Row 5 has no engine here, and 16 lies beyond the fifteen engines that can be live; both give
  // -1.
  EXPECT_EQ(SorvGetTransportHandle(5), -1);
  EXPECT_EQ(SorvGetTransportHandle(16), -1);
}

TEST_F(RelayTest, RequestFormsOnTheWire) {
  void* c = Connect();
  uint8_t* resp = nullptr;
  uint32_t n = 0;
  // One byte more than the largest payload accepted, 8192.
  std::vector<uint8_t> big(8193, 0x5A);
  // A VAL request without payload still carries three zero words, so its length is 16 + 12 = 28,
  // while an empty REF request is the bare 16. The two failing cases must leave the stack's
  // request list as it was.
  struct Case {
    const char* task;
    uint32_t length;
    uint32_t result;
    uint32_t wireLength;  // 0: nothing sent
  } cases[] = {
      {"TASK_ID_APPLICATION_DEBUG_VAL", 0, 0, 28},
      {"TASK_ID_APPLICATION_DEBUG_REF", 0, 0, 16},
      {"TASK_ID_APPLICATION_DEBUG_REF", 8192, 0, 16 + 8192},
      {"TASK_ID_APPLICATION_DEBUG_REF", 8193, MOC_RESULT_REQUEST_FAILED, 0},
      {"NO_SUCH_TASK", 0, MOC_RESULT_REQUEST_FAILED, 0},
  };
  for (const Case& k : cases) {
    const size_t before = stack_->MocRequests().size();
    EXPECT_EQ(MOC_SendReceiveMOC(c, k.task, 3, k.length ? big.data() : nullptr, k.length, &resp, &n, nullptr), k.result)
        << k.task << " " << k.length;
    std::free(resp);
    resp = nullptr;
    const auto reqs = stack_->MocRequests();
    if (k.wireLength == 0) {
      EXPECT_EQ(reqs.size(), before);
      continue;
    }
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().mocLength, k.wireLength);
    EXPECT_EQ(reqs.back().flags, 1u);
    // Sequence numbers run from 0 to 63, so the two upper bits of the byte must be clear.
    EXPECT_EQ(reqs.back().value >> 24, reqs.back().value >> 24 & 0x3F);  // a sequence in the top byte
    // The middle bytes repeat those of the TUI: for 0xb8241 both sides are 0x000b8200. The low
    // byte is left out because the transport writes its socket id there when flags is 1.
    EXPECT_EQ(reqs.back().value & 0x00FFFF00u, reqs.back().tui & 0x00FFFF00u);
  }
  // Response flag 0: no sequence, the caller's value as given, no answer awaited.
  stack_->SetScript([] { StackScript s; s.respond = StackScript::Respond::Drop; return s; }());
  EXPECT_EQ(MOC_SendReceiveMOCEx(c, "TASK_ID_APPLICATION_DEBUG_VAL", 3, nullptr, 0, 0xAB000000u, 0, nullptr, &resp, &n,
                                 nullptr, nullptr),
            0u);
  EXPECT_EQ(resp, nullptr);
  EXPECT_EQ(stack_->MocRequests().back().flags, 0u);
  // 0xAB is above 63, so it cannot be a sequence number written over the caller's value.
  EXPECT_EQ(stack_->MocRequests().back().value >> 24, 0xABu);
  for (uint32_t s = 0; s < 64; ++s) EXPECT_FALSE(Assigned(s));
  // A send that finds no connection: 17 inside, 12 outside, the sequence free again.
  stack_->SetScript(StackScript{});
  // Cuts the transport underneath a live engine, so the request gets as far as the send and fails
  // there instead of at the connection lookup.
  ASSERT_EQ(Kvapi_Disconnect(SorvGetTransportHandle(0)), 0);
  EXPECT_EQ(SorvInvokeTaskByHandle(0, "TASK_ID_APPLICATION_DEBUG_VAL", 1, nullptr, 0, 0, 1, nullptr, &resp, &n,
                                   nullptr, nullptr),
            SORV_STATUS_DISCONNECTED);
  EXPECT_EQ(MOC_SendReceiveMOC(c, "TASK_ID_APPLICATION_DEBUG_VAL", 1, nullptr, 0, &resp, &n, nullptr),
            MOC_RESULT_REQUEST_FAILED);
  for (uint32_t s = 0; s < 64; ++s) EXPECT_FALSE(Assigned(s));
}

TEST_F(RelayTest, SynchronousAnswerAndSynchronousStream) {
  void* c = Connect();
  const uint8_t payload[] = {1, 2, 3, 4, 5};
  uint8_t* resp = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(MOC_SendReceiveMOC(c, "TASK_ID_APPLICATION_DEBUG_REF", 7, payload, 5, &resp, &n, nullptr), 0u);
  ASSERT_EQ(n, 5u);
  EXPECT_EQ(std::memcmp(resp, payload, 5), 0);
  std::free(resp);

  // The acknowledgement reaches the caller, the messages the stream thread.
  ASSERT_EQ(MOC_SendReceiveMOC(c, "TASK_ID_APPLICATION_DEBUG_REF", 8, payload, 2, &resp, &n, OnStream), 0u);
  std::free(resp);
  EXPECT_EQ(n, 2u);
  // Read before another request goes out, because LastSeq looks at the newest request the stack
  // has seen. The stack must quote this number for its messages to find the stream.
  const uint8_t seq = LastSeq();
  // The caller already has its answer, but the stream's listener stays until the end message.
  EXPECT_EQ(AsyncThreads(), 1);
  ASSERT_TRUE(stack_->SendAnswer(0, AnswerKind::StreamMessage, seq, kDebugRef, 11, {9}));
  ASSERT_TRUE(stack_->SendAnswer(0, AnswerKind::StreamEnd, seq, kDebugRef, 12, {8, 7}));
  // The end message has to bring the listener count to zero; after that no further stream call is
  // due and the records can be read without the lock.
  ASSERT_TRUE(stack_->WaitUntil([&] { return AsyncThreads() == 0; }));
  ASSERT_EQ(Count(g_streamCalls), 2u);
  EXPECT_EQ(g_streamCalls[0].streamEnd, 0u);
  // Stream messages report the sequence number with bit 0x40 set, so number 5 would show as 0x45.
  EXPECT_EQ(g_streamCalls[0].seqByte, seq | 0x40u);
  EXPECT_EQ(g_streamCalls[0].tag, 8u);
  EXPECT_EQ(g_streamCalls[0].isRef, 1u);
  EXPECT_EQ(g_streamCalls[0].value, 11);
  EXPECT_EQ(g_streamCalls[1].streamEnd, 1u);
  EXPECT_EQ(g_streamCalls[1].payload, std::vector<uint8_t>({8, 7}));
  EXPECT_FALSE(Assigned(seq));
}

TEST_F(RelayTest, AsynchronousAckAndStreamReachTheirCallbacks) {
  void* c = Connect();
  const uint8_t payload[] = {4, 4};
  ASSERT_EQ(MOC_SendReceiveAsyncMOC(c, "TASK_ID_APPLICATION_DEBUG_REF", 21, payload, 2, 0, OnSeq, nullptr), 0u);
  // Both conditions are needed: the callback has run, and its listener has left the count, as a
  // request without a stream is finished by its ACK.
  ASSERT_TRUE(stack_->WaitUntil([&] { return Count(g_seqCalls) == 1 && AsyncThreads() == 0; }));
  EXPECT_EQ(g_seqCalls[0].error, 0u);
  EXPECT_EQ(g_seqCalls[0].tag, 21u);
  EXPECT_EQ(g_seqCalls[0].seqByte, LastSeq());
  EXPECT_EQ(g_seqCalls[0].isRef, 1u);
  EXPECT_EQ(g_seqCalls[0].payload, std::vector<uint8_t>({4, 4}));

  ASSERT_EQ(MOC_SendReceiveAsyncMOC(c, "TASK_ID_APPLICATION_DEBUG_VAL", 22, nullptr, 0, 0, OnSeq, OnStream), 0u);
  const uint8_t seq = LastSeq();
  ASSERT_TRUE(stack_->WaitUntil([&] { return Count(g_seqCalls) == 2; }));
  EXPECT_EQ(AsyncThreads(), 1);  // the ACK does not end a stream
  stack_->SendAnswer(0, AnswerKind::StreamMessage, seq, kDebugVal, 1, {1, 0, 0, 0});
  // An end message without payload still reaches the stream callback, with its end flag set.
  stack_->SendAnswer(0, AnswerKind::StreamEnd, seq, kDebugVal, 2, {});
  ASSERT_TRUE(stack_->WaitUntil([&] { return AsyncThreads() == 0; }));
  ASSERT_EQ(Count(g_streamCalls), 2u);
  EXPECT_EQ(g_streamCalls[0].streamEnd, 0u);
  EXPECT_EQ(g_streamCalls[0].isRef, 0u);
  EXPECT_EQ(g_streamCalls[1].streamEnd, 1u);
  EXPECT_EQ(g_streamCalls[1].tag, 22u);
}

TEST_F(RelayTest, StreamEndBeforeItsAckStillEndsTheSequenceAtTheAck) {
  void* c = Connect();
  StackScript hold;
  // Held answers stay in the stack until ReleaseHeld, which lets the stream's end overtake the
  // ACK.
  hold.respond = StackScript::Respond::Hold;
  stack_->SetScript(hold);
  ASSERT_EQ(MOC_SendReceiveAsyncMOC(c, "TASK_ID_APPLICATION_DEBUG_VAL", 5, nullptr, 0, 0, OnSeq, OnStream), 0u);
  const uint8_t seq = LastSeq();
  stack_->SendAnswer(0, AnswerKind::StreamEnd, seq, kDebugVal, 0, {});
  ASSERT_TRUE(stack_->WaitUntil([&] { return Count(g_streamCalls) == 1; }));
  // The end alone does not finish the request. The listener still owes the caller the ACK, and the
  // sequence number must stay taken until then.
  EXPECT_EQ(AsyncThreads(), 1);
  stack_->ReleaseHeld();
  ASSERT_TRUE(stack_->WaitUntil([&] { return Count(g_seqCalls) == 1 && AsyncThreads() == 0; }));
  EXPECT_FALSE(Assigned(seq));
}

TEST_F(RelayTest, BroadcastsReachTheBroadcastCallbackAndUndefinedKindsReachNone) {
  void* c = Connect(OnBroadcast);
  ASSERT_TRUE(stack_->SendBroadcast(0, kDebugRef, 77, {1, 2, 3}));
  ASSERT_TRUE(stack_->WaitUntil([&] {
    std::lock_guard<std::mutex> g(g_m);
    return g_broadcasts.size() == 1;
  }));
  EXPECT_EQ(g_broadcasts[0].name, "UNKNOWN_TASK");  // no task row has target 5
  EXPECT_EQ(g_broadcasts[0].isRef, 1u);
  EXPECT_EQ(g_broadcasts[0].payload, std::vector<uint8_t>({1, 2, 3}));
  EXPECT_EQ(g_broadcasts[0].value, 77u);

  StackScript undefined;
  // Kind 3 is neither an ACK nor a stream message to the relay, so the answer must go to no
  // callback and must not finish the request.
  undefined.responseKind = 3;
  stack_->SetScript(undefined);
  ASSERT_EQ(MOC_SendReceiveAsyncMOC(c, "TASK_ID_APPLICATION_DEBUG_VAL", 5, nullptr, 0, 0, OnSeq, nullptr), 0u);
  const uint8_t seq = LastSeq();
  ASSERT_TRUE(stack_->WaitUntil([&] { return stack_->IndicationAnswers().size() >= 2; }));
  // A call that should not come cannot be waited for, so a fixed pause gives a wrong delivery time
  // to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Count(g_seqCalls), 0u);
  EXPECT_EQ(AsyncThreads(), 1);  // still listening
  // A proper ACK for the same number still completes the request, which shows that the undefined
  // one did not use it up.
  stack_->SendAnswer(0, AnswerKind::Ack, seq, kDebugVal, 0, {0, 0, 0, 0});
  ASSERT_TRUE(stack_->WaitUntil([&] { return Count(g_seqCalls) == 1 && AsyncThreads() == 0; }));
}

TEST_F(RelayTest, SettingsTimeOutGivesAsyncErrorTwoAndSyncTimeOutsFreeTheirSequences) {
  // Has to be written before Connect, since the engine takes its settings when it is created.
  // 0x1388 is 5000.
  WriteIni("RxWaitTimeout=0x1388\n");
  void* c = Connect();
  EXPECT_EQ(Engine()->mRxWaitTimeout, 5000u);
  StackScript drop;
  drop.respond = StackScript::Respond::Drop;
  stack_->SetScript(drop);
  // One step of the clock equals the whole time-out, so a single advance is enough to expire a
  // waiting request.
  RunClock(5000);
  ASSERT_EQ(MOC_SendReceiveAsyncMOC(c, "TASK_ID_APPLICATION_DEBUG_REF", 9, nullptr, 0, 0, OnSeq, nullptr), 0u);
  ASSERT_TRUE(stack_->WaitUntil([&] { return Count(g_seqCalls) == 1 && AsyncThreads() == 0; }));
  EXPECT_EQ(g_seqCalls[0].error, 2u);
  EXPECT_EQ(g_seqCalls[0].tag, 9u);
  // The error record names the task that got no answer, which the callback could not tell from the
  // error code.
  EXPECT_EQ(g_seqCalls[0].errorTui, kDebugRef);
  EXPECT_TRUE(g_seqCalls[0].payload.empty());

  uint8_t* resp = nullptr;
  uint32_t n = 0;
  // One request more than there are sequence numbers, so at least one number is needed twice. The
  // failure code alone may not show a number that was kept, hence the check of all 64 afterwards.
  for (int i = 0; i < 65; ++i)
    ASSERT_EQ(MOC_SendReceiveMOC(c, "TASK_ID_APPLICATION_DEBUG_VAL", 1, nullptr, 0, &resp, &n, nullptr),
              MOC_RESULT_REQUEST_FAILED)
        << i;
  // The request further down expects a real answer, and a clock still running could expire its
  // wait first.
  StopClock();
  for (uint32_t s = 0; s < 64; ++s) EXPECT_FALSE(Assigned(s));
  // A late answer finds no sequence and is dropped; a reused number takes only its own task's answer.
  stack_->SendAnswer(0, AnswerKind::Ack, 3, kDebugVal, 0, {1});
  stack_->SetScript(StackScript{});
  const uint8_t payload[] = {6};
  ASSERT_EQ(MOC_SendReceiveMOC(c, "TASK_ID_APPLICATION_DEBUG_REF", 1, payload, 1, &resp, &n, nullptr), 0u);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(resp[0], 6);
  std::free(resp);
}

TEST_F(RelayTest, ReusedSequenceIgnoresAnAnswerOfAnotherTask) {
  void* c = Connect();
  StackScript hold;
  hold.respond = StackScript::Respond::Hold;
  stack_->SetScript(hold);
  ASSERT_EQ(MOC_SendReceiveAsyncMOC(c, "TASK_ID_APPLICATION_DEBUG_REF", 1, nullptr, 0, 0, OnSeq, nullptr), 0u);
  const uint8_t seq = LastSeq();
  // The number is right but the TUI is not. Matching by number alone would hand this answer to a
  // request that never asked for it.
  stack_->SendAnswer(0, AnswerKind::Ack, seq, kDebugVal, 0, {});  // another task's answer
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Count(g_seqCalls), 0u);
  stack_->ReleaseHeld();
  ASSERT_TRUE(stack_->WaitUntil([&] { return Count(g_seqCalls) == 1 && AsyncThreads() == 0; }));
}

TEST_F(RelayTest, FifteenEnginesLiveTheSixteenthIsRefused) {
  for (int i = 0; i < 15; ++i) ASSERT_NE(Connect(), nullptr) << i;
  // A marker value, to show that a refused MOC_Connect leaves the caller's pointer untouched.
  // SorvConnect behaves differently and sets its handle to -1.
  void* c = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(MOC_Connect(nullptr, nullptr, &c), MOC_RESULT_CONNECTION_ERROR);
  EXPECT_EQ(c, reinterpret_cast<void*>(0x1));
  int32_t h = 0;
  EXPECT_EQ(SorvConnect(&h, nullptr, 0, nullptr, nullptr, nullptr), SORV_STATUS_ERROR);
  EXPECT_EQ(h, -1);
  EXPECT_NE(Trace().find("Couldn't init Sorv!! SorvInit returned 1"), std::string::npos);
}

TEST_F(RelayTest, VersionValidationAndVersion) {
  void* c = Connect();
  StackScript uids;
  // Answers one TUI with chosen ids; nullopt leaves other tasks to the stack's usual answer.
  uids.payloadFor = [](uint32_t tui) -> std::optional<std::vector<uint8_t>> {
    if (tui == 0x18100) return sim::chanrelay::WimaxStack::UidsPayload(7, 0, 9, 0);
    return std::nullopt;
  };
  stack_->SetScript(uids);
  EXPECT_EQ(MOC_ValidateVersion(c, "C:\\dir\\file.bin", nullptr, 0, nullptr, "C:\\v"), 1u);
  // The ids 7, 0, 9 and 0 leave two held. Below, four zeros make the validation return 0, and a
  // payload of the single word 5 leaves one.
  EXPECT_EQ(Engine()->mVersionUidCount, 2u);
  EXPECT_EQ(MOC_ValidateVersion(c, "C:\\dir\\file.bin", nullptr, 0, nullptr, nullptr), 0u);  // no versions path
  // A lone separator has no file name in it, so the validation gives 0 even though a versions path
  // is passed.
  EXPECT_EQ(MOC_ValidateVersion(c, "\\", nullptr, 0, nullptr, "C:\\v"), 0u);
  uids.payloadFor = [](uint32_t) -> std::optional<std::vector<uint8_t>> {
    return sim::chanrelay::WimaxStack::UidsPayload(0, 0, 0, 0);
  };
  stack_->SetScript(uids);
  EXPECT_EQ(MOC_ValidateVersion(c, "C:\\dir\\file.bin", nullptr, 0, nullptr, "C:\\v"), 0u);
  uids.payloadFor = [](uint32_t) -> std::optional<std::vector<uint8_t>> { return std::vector<uint8_t>{5, 0, 0, 0}; };
  stack_->SetScript(uids);
  EXPECT_EQ(MOC_ValidateVersion(c, "x.bin", nullptr, 0, nullptr, "C:\\v"), 1u);  // one word held
  EXPECT_EQ(Engine()->mVersionUidCount, 1u);
  int other;
  // An unknown connection gives 7, distinct from the 0 and 1 of a validation that ran.
  EXPECT_EQ(MOC_ValidateVersion(&other, "x.bin", nullptr, 0, nullptr, "C:\\v"), 7u);
  const MocVersion v = MOC_GetVersion();
  EXPECT_EQ(std::vector<uint32_t>(v.word, v.word + 5), std::vector<uint32_t>({3, 0, 3, 30, 0}));
}

TEST_F(RelayTest, DisconnectWithThreeStreamsOpenEndsEveryThread) {
  void* c = Connect();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(MOC_SendReceiveAsyncMOC(c, "TASK_ID_APPLICATION_DEBUG_VAL", i, nullptr, 0, 0, OnSeq, OnStream), 0u);
  // All three ACKs are in and no end message is sent, so three listeners are waiting when the
  // disconnect comes.
  ASSERT_TRUE(stack_->WaitUntil([&] { return Count(g_seqCalls) == 3; }));
  EXPECT_EQ(AsyncThreads(), 3);
  HANDLE general = Engine()->mGeneralStopEvent;
  // A wait of 0 ms merely polls: the engine's general stop event must not be signalled while the
  // engine is in use.
  EXPECT_EQ(WaitForSingleObject(general, 0), WAIT_TIMEOUT);
  Disconnect(c);  // every thread frees its sequence; the relay's TearDown checks the threads ended
}

TEST_F(RelayTest, SettingsAreReadFromTheFileUnderSorvDllsPath) {
  fs::create_directories(root_ / "Cfg");
  std::ofstream(root_ / "Cfg" / "Sorv.ini") << "[Common]\nRxWaitTimeout=0x1388\nUpperDriverPortNumber=99\n";
  // Must be in the registry before Connect. The simulated C: drive is the scratch root, so this
  // names the Cfg directory created above.
  platform::win32::RegistrySetString("Software\\Sorv", "SorvDllsPath", "C:\\Cfg");
  Connect();
  EXPECT_EQ(Engine()->mSettingsFound, 1);
  EXPECT_EQ(Engine()->mRxWaitTimeout, 5000u);
  EXPECT_EQ(Engine()->mUpperDriverPort, 99u);
}

TEST_F(RelayTest, TaskTablePathOfConnectWinsOverTheSettings) {
  // The relative file names resolve because the fixture has made the scratch root the current
  // directory.
  WriteIni("TUIsFilePath=other.csv\n");
  std::ofstream(root_ / "other.csv") << "OTHER_TASK, 0, 0, MOC_TRACE, 1, VAL, 4096, 0x1000\n";
  std::ofstream(root_ / "mine.csv") << "MINE_TASK, 0, 0, MOC_TRACE, 1, VAL, 4097, 0x1001\n";
  void* a = Connect();
  uint32_t tui = 0;
  EXPECT_EQ(Engine(0)->mTuiTable.LookupTuiByName("t", "OTHER_TASK", &tui), 1);
  // Connected by hand, since the helper passes no table path, and then added to conns_ so that
  // TearDown closes it.
  void* b = nullptr;
  ASSERT_EQ(MOC_Connect("mine.csv", nullptr, &b), 0u);
  conns_.push_back(b);
  EXPECT_EQ(Engine(1)->mTuiTable.LookupTuiByName("t", "MINE_TASK", &tui), 1);
  // The given table replaces the one from the settings; the two are not merged.
  EXPECT_EQ(Engine(1)->mTuiTable.LookupTuiByName("t", "OTHER_TASK", &tui), 0);
  (void)a;
}

TEST_F(RelayTest, ResponseDumpsHoldOnlyTheLastAnswer) {
  WriteIni("ResponseStructDumpFilename=resp.bin\nResponseStructPayloadDumpFilename=resp_payload.txt\n"
           "RequestStructPayloadDumpFilename=req_payload.txt\n");
  void* c = Connect();
  uint8_t* resp = nullptr;
  uint32_t n = 0;
  // The second answer is shorter than the first on purpose: a dump that was appended to, or
  // overwritten without truncation, would still show bytes of the first.
  const uint8_t first[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g'}, second[] = {'1', '2', '3', '4', '5'};
  ASSERT_EQ(MOC_SendReceiveMOC(c, "TASK_ID_APPLICATION_DEBUG_REF", 1, first, 7, &resp, &n, nullptr), 0u);
  std::free(resp);
  ASSERT_EQ(MOC_SendReceiveMOC(c, "TASK_ID_APPLICATION_DEBUG_REF", 1, second, 5, &resp, &n, nullptr), 0u);
  std::free(resp);
  auto read = [&](const char* f) {
    std::stringstream ss;
    ss << std::ifstream(root_ / f, std::ios::binary).rdbuf();
    return ss.str();
  };
  EXPECT_EQ(read("resp_payload.txt"), "REF\n5\n12345");
  const std::string record = read("resp.bin");
  // Three characters of "21\n" and then the 21 bytes they announce: a 16-byte header and 5 of
  // payload.
  ASSERT_EQ(record.size(), 3u + 21u);
  EXPECT_EQ(record.substr(0, 3), "21\n");
  // The payload starts at 3 + 16 = 19, behind the length line and the header.
  EXPECT_EQ(record.substr(3 + 16), "12345");
  ASSERT_EQ(MOC_SendReceiveMOC(c, "TASK_ID_APPLICATION_DEBUG_VAL", 1, nullptr, 0, &resp, &n, nullptr), 0u);
  std::free(resp);
  // A VAL request dumps its three words, one to a line, and they are zero because no payload was
  // given.
  EXPECT_EQ(read("req_payload.txt"), "VAL\n0\n0\n0\n");
}

TEST_F(RelayTest, ReceiveCallbackRefusesRecordsShorterThanTheirHeaderOrTheirPayload) {
  Connect();
  const int32_t transport = SorvGetTransportHandle(0);
  MocTask record{};
  record.tui = kDebugVal;
  // One byte less than the 16-byte record header.
  EXPECT_FALSE(SorvEngineCallback(transport, &record, 15, nullptr));
  EXPECT_FALSE(SorvEngineCallback(transport, nullptr, 16, nullptr));
  record.payloadLength = 5;
  // The header promises 5 payload bytes but the record has room for 4.
  EXPECT_FALSE(SorvEngineCallback(transport, &record, 16 + 4, nullptr));
  record.payloadLength = 0;
  // Bits 12 to 15 hold the target. Clearing them turns 0xb8241 into 0xb0241, and target 5 makes it
  // 0xb5241, a broadcast.
  record.tui = (kDebugRef & ~0xF000u) | (5u << 12);  // a broadcast without a broadcast callback
  // With no callback to take it the broadcast is dropped, yet it counts as handled, so the result
  // is true.
  EXPECT_TRUE(SorvEngineCallback(transport, &record, 16, nullptr));
  EXPECT_FALSE(SorvEngineCallback(transport + 1, &record, 16, nullptr));  // no engine
}

// Client threads on two connections while answers, streams and broadcasts arrive and a
// third connection comes and goes.
TEST_F(RelayTest, ConcurrentClientsStreamsBroadcastsAndAConnectionThatComesAndGoes) {
  void* a = Connect(OnBroadcast);
  void* b = Connect();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto client = [&](void* c, int id) {
    for (int i = 0; i < 20; ++i) {
      uint8_t* resp = nullptr;
      uint32_t n = 0;
      // The payload names the client and the round, and the stack echoes it. An answer handed to
      // the wrong caller therefore shows up as a failure.
      const uint8_t p[] = {static_cast<uint8_t>(id), static_cast<uint8_t>(i)};
      if (MOC_SendReceiveMOC(c, "TASK_ID_APPLICATION_DEBUG_REF", i, p, 2, &resp, &n, nullptr) != 0 || n != 2 ||
          resp[0] != id || resp[1] != i)
        failures++;
      std::free(resp);
      // The answers are not awaited here; they are counted at the end, 2 clients with 20 requests
      // each giving 40.
      if (MOC_SendReceiveAsyncMOC(c, "TASK_ID_APPLICATION_DEBUG_VAL", i, nullptr, 0, 0, OnSeq, nullptr) != 0) failures++;
    }
  };
  std::thread broadcaster([&] {
    while (!stop) {
      stack_->SendBroadcast(0, kDebugRef, 1, {1});
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::thread t1(client, a, 1), t2(client, b, 2);
  std::thread t3([&] {
    for (int i = 0; i < 3; ++i) {
      // Uses the exports directly, because the Connect helper changes conns_, which has no lock.
      void* c = nullptr;
      if (MOC_Connect(nullptr, nullptr, &c) != 0 || MOC_Disconnect(c) != 0) failures++;
    }
  });
  // The threads are joined before any ASSERT, since returning early with a joinable std::thread
  // would end the process.
  t1.join();
  t2.join();
  t3.join();
  stop = true;
  broadcaster.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(stack_->WaitUntil([&] { return Count(g_seqCalls) == 40; }));
}

TEST_F(RelayTest, ListenerThatCannotTakeItsPriorityFailsTheRequestAndEnds) {
  void* c = Connect();
  platform::win32::FailSetThreadPriority(true);
  const uint32_t r = MOC_SendReceiveAsyncMOC(c, "TASK_ID_APPLICATION_DEBUG_VAL", 1, nullptr, 0, 0, OnSeq, nullptr);
  // Switched off before the checks, so that a failing one cannot leave the fault active for later
  // tests.
  platform::win32::FailSetThreadPriority(false);
  EXPECT_EQ(r, MOC_RESULT_ASYNC_REQUEST_FAILED);
  EXPECT_EQ(AsyncThreads(), 0);
  // The listener is started before the request is sent, so its failure means nothing reaches the
  // stack.
  EXPECT_TRUE(stack_->MocRequests().empty());
  for (uint32_t s = 0; s < 64; ++s) EXPECT_FALSE(Assigned(s));
}

TEST_F(RelayTest, ListenerWhoseHandleCannotBeRecordedIsStoppedAndCountedOnce) {
  Connect();
  SorvEngine* e = Engine();
  uint32_t seq = 0, msgByte, endByte;
  HANDLE syncEv, asyncEv, stopEv;
  // The number is assigned by hand, so that GenerateAsyncThread can be called alone with the
  // sequencer's lock under the test's control.
  ASSERT_EQ(e->mSequencer.AssignSequence(0, 1, &seq, kDebugVal, &syncEv, &asyncEv, &stopEv, OnSeq, nullptr, &msgByte,
                                         &endByte, 1, 0),
            SEQ_RESULT_ASSIGNED);
  const HANDLE lock = SequencerTestAccess::Mutex(e->mSequencer);
  // Held by this thread until the record of the handle has timed out. A mutex has an owner, so the
  // release must come from this same thread.
  ASSERT_EQ(WaitForSingleObject(lock, INFINITE), WAIT_OBJECT_0);
  std::atomic<int> result{-1};
  bool owned = true;
  std::thread caller([&] { result = GenerateAsyncThread(e, seq, asyncEv, stopEv, 1, &owned) ? 1 : 0; });
  // The listener waits without a time-out: the one timed waiter is the record of its handle.
  while (platform::win32::TimedWaiterCount() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  // Moves the virtual clock far enough to expire the wait for the lock.
  sched::AdvanceMs(60001);
  // Real time for the caller to notice the time-out while the lock is still held; its clean-up may
  // then need the lock, which is released next.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(ReleaseMutex(lock));
  caller.join();
  EXPECT_EQ(result, 0);
  // False tells the caller that the number is no longer its to free; freeing it anyway could hit
  // the next owner.
  EXPECT_FALSE(owned);
  ASSERT_TRUE(stack_->WaitUntil([&] { return platform::win32::LiveThreadCount() == threads_; }));
  EXPECT_EQ(AsyncThreads(), 0);
  EXPECT_FALSE(Assigned(seq));
}

TEST_F(RelayTest, SequenceFreedByARefusedListenerIsNotFreedAgainUnderItsNextOwner) {
  void* c = Connect();
  SorvEngine* e = Engine();
  // Takes a number directly from the sequencer, without a listener or callbacks, and reports
  // whether one was free.
  auto assign = [&](uint32_t* seq) {
    uint32_t msgByte, endByte;
    HANDLE syncEv, asyncEv, stopEv;
    return e->mSequencer.AssignSequence(0, 1, seq, kDebugVal, &syncEv, &asyncEv, &stopEv, nullptr, nullptr, &msgByte,
                                        &endByte, 0, 0) == SEQ_RESULT_ASSIGNED;
  };
  // All numbers but one are taken: the request gets the last, and the moment its thread
  // frees it another requester takes it.
  std::vector<uint32_t> held(63);
  for (uint32_t& s : held) ASSERT_TRUE(assign(&s));
  std::atomic<bool> stop{false}, returned{false};
  // UINT32_MAX means that nothing has been taken yet; real numbers stop at 63.
  std::atomic<uint32_t> next{UINT32_MAX};
  const int before = platform::win32::LiveThreadCount();
  std::thread other([&] {
    // Starts once the request's listener thread (started after its number) runs, or, when
    // that thread came and went unseen, once the request has returned.
    while (platform::win32::LiveThreadCount() == before && !returned && !stop) std::this_thread::yield();
    uint32_t s;
    while (!stop)
      if (assign(&s)) {
        next = s;
        return;
      }
  });
  platform::win32::FailSetThreadPriority(true);
  const uint32_t r = MOC_SendReceiveAsyncMOC(c, "TASK_ID_APPLICATION_DEBUG_VAL", 1, nullptr, 0, 0, OnSeq, nullptr);
  platform::win32::FailSetThreadPriority(false);
  returned = true;
  EXPECT_EQ(r, MOC_RESULT_ASYNC_REQUEST_FAILED);
  // An EXPECT and not an ASSERT, because `other` must still be stopped and joined below.
  EXPECT_TRUE(stack_->WaitUntil([&] { return next != UINT32_MAX; }));
  stop = true;
  other.join();
  if (next == UINT32_MAX) {
    for (uint32_t s : held) FreeSequenceElementOnly(e, s);
    return;
  }
  // The number now belongs to the other requester. Had the failed request freed it again after its
  // listener did, it would show as unassigned here.
  EXPECT_TRUE(Assigned(next));
  EXPECT_EQ(AsyncThreads(), 0);
  // Adds the last number, so that all 64 are given back before TearDown.
  held.push_back(next);
  for (uint32_t s : held) FreeSequenceElementOnly(e, s);
}

TEST(ExtractFileName, Cases) {
  // A forward slash takes precedence over a backslash, so "dir/sub\x.bin" gives "sub\x.bin". One
  // trailing separator is dropped, which makes "C:\dir\" give "dir"; with two, nothing is left
  // after the last separator and the path is refused.
  struct Case {
    const char* path;
    const char* name;  // null: refused
  } cases[] = {
      {"C:\\dir\\file.bin", "file.bin"}, {"dir/sub\\x.bin", "sub\\x.bin"}, {"file.bin", "file.bin"},
      {"C:\\dir\\", "dir"},              {"C:\\dir\\\\", nullptr},          {"\\", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Starts as null so that the delete[] below is valid for refused paths too. On success the
    // name is the caller's to release.
    char* name = nullptr;
    EXPECT_EQ(ExtractFileName(c.path, &name), c.name != nullptr) << (c.path ? c.path : "null");
    if (c.name) {
      EXPECT_STREQ(name, c.name);
    }
    delete[] name;
  }
}

}  // namespace
