// Each fault of the NDIS contract, committed on purpose by the test miniport, is reported
// with the call that broke the contract. Each case runs in a child process, so that what
// a faulty miniport leaves behind stays there.
#include <unistd.h>

#include <cstdio>

#include "platform/ndis/host/tests/host_fixture.h"
#include "sim/host/sim_host_adapter.h"

namespace host_test {
namespace {

namespace tm = test_miniport;

// One row of the table: the fault the miniport is told to commit, how far the adapter is brought
// up, what is done to it, and the report expected. `call` and `text` both end up in a regular
// expression, so parentheses in the text are escaped.
struct FaultCase {
  const char* name;
  uint32_t fault;
  // When false the adapter stays paused after Initialize, which the cases about paused adapters
  // depend on.
  bool restart;
  // May be null: the fault then has to show during the initialise, the restart, the halt or the
  // unload, which the runner goes through anyway.
  std::function<void(HostAdapter&)> scenario;
  const char* call;
  const char* text;  // a regular expression
};

void SendOne(HostAdapter& a) {
  SendSpec s;
  s.frame = Frame(400);
  a.Send(s);
}

// The OID makes the miniport answer its next check for hang with yes. Checks come once a second,
// so 1000 ms brings exactly one and with it the reset; RunPending then runs the work still queued,
// from which the miniport completes a reset.
void Hang(HostAdapter& a) {
  a.Set(tm::kOidHang, {});
  sched::AdvanceMs(1000);
  sched::RunPending();
}

// Two rows may share a fault: one leaked scatter-gather list leaves both a list and a bus mapping
// behind. The rows with kNone put the mistake in the request instead, by naming port 9. The text
// for a leaked NBL ends in a newline because "left 1 NBL" alone would also match the line about a
// leaked NBL pool.
const FaultCase kCases[] = {
    {"CompletedTwice", tm::kCompleteTwice, true, SendOne, "NdisMSendNetBufferListsComplete", "completed twice"},
    {"NeverCompleted", tm::kNeverComplete, true, SendOne, "MiniportPause", "1 sent lists not completed"},
    {"FlagsNotMatchingIrql", tm::kWrongCompleteFlags, true, SendOne, "NdisMSendNetBufferListsComplete",
     "dispatch-level flag set at IRQL 0"},
    {"CompletedAfterPause", tm::kCompleteAfterPause, true,
     [](HostAdapter& a) {
       // The list is sent before the pause, and the 10 ms afterwards give the miniport's late
       // completion time to arrive once the pause is over.
       SendOne(a);
       a.Pause();
       sched::AdvanceMs(10);
     },
     "NdisMSendNetBufferListsComplete", "completed after the pause completed"},
    {"IndicationOutsideRunning", tm::kIndicateWhilePaused, false,
     [](HostAdapter& a) {
       HostTest::Indicate(a, 1);
       sched::RunPending();
     },
     "NdisMIndicateReceiveNetBufferLists", "indication while paused"},
    {"ResourcesIndicationOfAHeldList", tm::kReindicateWithResources, true,
     [](HostAdapter& a) {
       // Under the policy Later the host keeps the received list until ReturnHeld, so there is a
       // held list for the miniport to indicate a second time.
       a.SetReturnPolicy(ReturnPolicy::Later);
       HostTest::Indicate(a, 1);
       a.ReturnHeld();
     },
     "NdisMIndicateReceiveNetBufferLists", "with the resources flag while the host still holds it"},
    {"OidCompletedTwice", tm::kOidCompleteTwice, true, [](HostAdapter& a) { a.Set(tm::kOidPend, {}); },
     "NdisMOidRequestComplete", "is not pending"},
    {"OidNeverCompleted", tm::kOidNeverComplete, true, [](HostAdapter& a) { a.Set(tm::kOidPend, {}); },
     "MiniportOidRequest", "pended OID 0xFF000003 not completed"},
    {"SecondOidWhilePending", tm::kOidNeverComplete, true,
     [](HostAdapter& a) {
       // The first request has to be still outstanding when the query follows. The report names
       // both: 0x00010116 is the query, 0xFF000003 the set that pends.
       a.Issue(NdisRequestSetInformation, tm::kOidPend, {}, 0, 0, false);
       a.Query(tm::kOidVendorDriverVersion, 4);
     },
     "MiniportOidRequest", "a second OID request \\(0x00010116\\) while 0xFF000003 is pending"},
    {"ResetCompletedTwice", tm::kResetCompleteTwice, true, Hang, "NdisMResetComplete", "no reset is pending"},
    {"ResetNeverCompleted", tm::kResetNeverComplete, true, Hang, "MiniportResetEx",
     "never called NdisMResetComplete"},
    {"OidHeldBehindAResetNeverCompleted", tm::kResetNeverComplete, true,
     [](HostAdapter& a) {
       // Hang leaves the reset open under this fault, so the query after it is held back and named
       // in the report.
       Hang(a);
       a.Query(tm::kOidVendorDriverVersion, 4);
     },
     "MiniportResetEx", "host: OID 0x00010116 held, the reset never completed"},
    {"ResetCompletedAndReturned", tm::kResetCompleteAndReturn, true, Hang, "NdisMResetComplete",
     "completed although MiniportResetEx returned 0x00000000"},
    {"PauseCompletedAndReturned", tm::kPauseCompleteAndReturn, true, nullptr, "NdisMPauseComplete",
     "completed although MiniportPause returned 0x00000000"},
    {"RestartCompletedAndReturned", tm::kRestartCompleteAndReturn, false, [](HostAdapter& a) { a.Restart(); },
     "NdisMRestartComplete", "completed although MiniportRestart returned 0x00000000"},
    {"PoolFreedWithListsOut", tm::kFreePoolWithListsOut, false, nullptr, "NdisFreeNetBufferListPool",
     "freed with 8 NET_BUFFER_LISTs out"},
    {"ClosedConfigurationUsed", tm::kUseClosedConfiguration, false, nullptr, "NdisReadConfiguration",
     "used after NdisCloseConfiguration"},
    {"UnloadWithoutDeregistration", tm::kNoDeregister, false, nullptr, "MiniportDriverUnload",
     "without NdisMDeregisterMiniportDriver"},
    {"OidClaimsBytesItNeverWrote", tm::kOidClaimUnwritten, true,
     [](HostAdapter& a) { a.Query(tm::kOidVendorDriverVersion, 4); }, "MiniportOidRequest",
     "OID 0x00010116 \\(query\\): BytesWritten 4, but bytes 0-3 were never written"},
    {"OidClaimsMoreThanItWrote", tm::kOidClaimTail, true,
     [](HostAdapter& a) { a.Query(tm::kOidVendorDriverVersion, 16); }, "MiniportOidRequest",
     "BytesWritten 16, but its last 8 bytes were never written"},
    {"OidWritesPastItsCount", tm::kOidWritePast, true, [](HostAdapter& a) { a.Query(tm::kOidVendorDriverVersion, 8); },
     "MiniportOidRequest", "wrote byte 4 of the 8-byte buffer past the 4 it claims"},
    {"MethodWritesPastItsCount", tm::kOidWritePast, true,
     [](HostAdapter& a) { a.Method(tm::kOidCount, Words({1}), 12); }, "MiniportOidRequest",
     "OID 0xFF000006 \\(method\\): wrote byte 7 of the 12-byte buffer past the 7 it claims"},
    {"OidWrittenCountOverBuffer", tm::kOidWrittenOverBuffer, true,
     [](HostAdapter& a) { a.Query(tm::kOidVendorDriverVersion, 4); }, "MiniportOidRequest",
     "BytesWritten 8 is larger than the 4-byte buffer"},
    {"OidReadCountOverBuffer", tm::kOidReadOverBuffer, true, [](HostAdapter& a) { HostTest::Indicate(a, 1); },
     "MiniportOidRequest", "OID 0xFF000001 \\(set\\): BytesRead 16 is larger than the 12-byte input"},
    {"LengthFailureWithoutBytesNeeded", tm::kOidNoBytesNeeded, true,
     [](HostAdapter& a) { a.Query(tm::kOidVendorDriverVersion, 2); }, "MiniportOidRequest",
     "failed with 0xC0010016 and no BytesNeeded"},
    {"IndicationOnAPortNeverAllocated", tm::kNone, true,
     [](HostAdapter& a) { a.Set(tm::kOidIndicate, Words({1, 0, 1, 9})); }, "NdisMIndicateReceiveNetBufferLists",
     "port 9 was never allocated"},
    {"StatusOnAPortNeverAllocated", tm::kNone, true,
     [](HostAdapter& a) { a.Set(tm::kOidStatus, Words({static_cast<uint32_t>(NDIS_STATUS_LINK_STATE), 9})); },
     "NdisMIndicateStatusEx", "status 0x40010017 on port 9, which was never allocated"},
    {"PauseCompletedWhileListsHeld", tm::kPauseWithListsHeld, true,
     [](HostAdapter& a) {
       // Two lists stay with the host when the pause begins; the expected text counts the same 2.
       a.SetReturnPolicy(ReturnPolicy::Later);
       HostTest::Indicate(a, 2);
       a.Pause();
     },
     "MiniportPause", "paused while the host still holds 2 received lists"},
    {"SendWhilePausedNotCompletedAsPaused", tm::kPausedSendSucceeds, false, SendOne, "NdisMSendNetBufferListsComplete",
     "sent while paused completed with 0x00000000, not NDIS_STATUS_PAUSED"},
    {"OidRefusedWhilePaused", tm::kOidRefusedWhilePaused, false,
     [](HostAdapter& a) { a.Query(tm::kOidVendorDriverVersion, 4); }, "MiniportOidRequest",
     "OID 0x00010116 \\(query\\) answered NDIS_STATUS_PAUSED in state paused"},
    {"PowerSetRefused", tm::kPowerSetFails, true, [](HostAdapter& a) { a.SetPower(NdisDeviceStateD3); },
     "MiniportOidRequest", "OID_PNP_SET_POWER to D3 failed with 0xC0000001"},
    {"LeaksNblPool", tm::kLeakPool, false, nullptr, "MiniportHaltEx", "left 1 NBL pool"},
    {"LeaksNbl", tm::kLeakNbl, false, nullptr, "MiniportHaltEx", "left 1 NBL\n"},
    {"LeaksMdl", tm::kLeakMdl, false, nullptr, "MiniportHaltEx", "left 1 MDL"},
    {"LeaksPoolBytes", tm::kLeakMemory, false, nullptr, "MiniportHaltEx", "left 1 blocks of pool tag 'TmLk'"},
    {"LeaksLookasideList", tm::kLeakLookaside, false, nullptr, "MiniportHaltEx", "left 1 lookaside lists"},
    {"LeaksTimer", tm::kLeakTimer, false, nullptr, "MiniportHaltEx", "left 1 timer"},
    {"LeaksWorkItem", tm::kLeakWorkItem, false, nullptr, "MiniportHaltEx", "left 1 work item"},
    {"LeaksPort", tm::kLeakPort, false, nullptr, "MiniportHaltEx", "left 1 port"},
    {"LeaksSgRegistration", tm::kLeakSgDma, false, nullptr, "MiniportHaltEx", "left 1 scatter-gather registration"},
    {"LeaksSgList", tm::kLeakSgList, true, SendOne, "MiniportHaltEx", "left 1 scatter-gather list"},
    {"LeaksBusMapping", tm::kLeakSgList, true, SendOne, "MiniportHaltEx", "left 1 bus mapping"},
    {"LeaksSharedMemory", tm::kLeakSharedMemory, false, nullptr, "MiniportHaltEx", "left 1 shared-memory blocks"},
    {"LeaksInterrupt", tm::kLeakInterrupt, false, nullptr, "MiniportHaltEx", "left 1 registered interrupts"},
    {"LeaksRegisterWindow", tm::kLeakWindow, false, nullptr, "MiniportHaltEx", "left 1 mapped register windows"},
    {"LeaksConfigurationHandle", tm::kLeakConfiguration, false, nullptr, "MiniportHaltEx",
     "left 1 configuration handle"},
};

// Runs one case from load to unload and prints what the host recorded, one "call: what" line for
// each violation, which is the form the parent's pattern expects. Ends the process itself and so
// does not return to the test.
[[noreturn]] void RunAndPrintViolations(const FaultCase& c) {
  // Clears what the process may have inherited from the test that started it, so that the printed
  // list belongs to this case alone.
  sched::Reset(sched::Mode::Virtual);
  ClearViolations();
  std::string error;
  auto driver = Driver::Load(TEST_MINIPORT_PATH, &error);
  if (!driver) {
    fprintf(stderr, "load: %s\n", error.c_str());
    // A status other than 0 fails the parent's check, so a miniport that cannot be loaded is not
    // taken for a reported fault.
    _exit(1);
  }
  auto a = std::make_unique<SimHostAdapter>(*driver, HostTest::WithFault(c.fault));
  // A failed initialise skips restart, scenario and halt, but the driver is still unloaded and the
  // violations are still printed.
  if (a->Initialize() == NDIS_STATUS_SUCCESS) {
    if (c.restart) a->Restart();
    if (c.scenario) c.scenario(*a);
    a->Halt();
  }
  driver->Unload();
  // Printed only after the halt and the unload, because the leak reports and the missing
  // deregistration arise there.
  for (const Violation& v : Violations()) fprintf(stderr, "%s: %s\n", v.call.c_str(), v.what.c_str());
  // _exit flushes no stdio buffers and runs no destructors, so the output has to be pushed out
  // first.
  fflush(stderr);
  _exit(0);  // what the fault left behind is not this process's leak report's business
}

class HostFaultTest : public HostTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(HostFaultTest, ReportedWithTheCallThatBrokeTheContract) {
  const FaultCase& c = GetParam();
  // Exit code 0 only says that the run got to its end; the fault is proved by the pattern. It ties
  // the call to the start of a line and keeps the text on that same line, as [^\n]* cannot cross a
  // newline, while letting other violations stand before or after.
  EXPECT_EXIT(RunAndPrintViolations(c), ::testing::ExitedWithCode(0),
              std::string("(^|\n)") + c.call + ": [^\n]*" + c.text);
}

// The case's name becomes part of the test's name, so names must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Faults, HostFaultTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// The bug-check shutdown runs at HIGH_LEVEL: a spin lock taken there is fatal, and the
// fault names the entry point; the same shutdown without the lock passes.
TEST_F(HostTest, SpinLockInTheBugCheckShutdownIsFatalAndNamesTheCall) {
  // The lambda returns void because ASSERT_EQ leaves by a plain return. The inner block destroys
  // the adapter before the driver is unloaded.
  auto run = [](uint32_t fault) {
    auto driver = Load();
    {
      SimHostAdapter a(*driver, WithFault(fault));
      ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
      a.Restart();
      a.Shutdown(NdisShutdownBugCheck);
      // The bug-check shutdown raises the IRQL; the caller must find it back at passive level
      // before the halt.
      EXPECT_EQ(sched::CurrentIrql(), PASSIVE_LEVEL);
      a.Halt();
    }
    driver->Unload();
  };
  // Runs in a child process, so the lock that kills it leaves this process free for the same run
  // without the fault.
  EXPECT_DEATH(run(tm::kLockInBugCheckShutdown),
               "KeAcquireSpinLock at IRQL 31 above DISPATCH_LEVEL \\(in MiniportShutdownEx\\)");
  run(tm::kNone);
  EXPECT_EQ(Violations().size(), 0u) << Describe(Violations());
}

TEST_F(HostTest, DeviceReadingAFreedListFailsLoudly) {
  auto driver = Load();
  SimHostAdapter a(*driver, SimAdapterOptions{});
  ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
  a.Restart();
  SendOne(a);
  // By now the send has completed and its scatter-gather list has been freed; the miniport hands
  // back the bus address it last saw in such a list.
  const OidResult r = a.Query(tm::kOidLastSgAddress, 8);
  uint64_t bus;
  std::memcpy(&bus, r.buffer.data(), 8);
  // Zero would mean that no address was recorded, and the death below would then say nothing about
  // a freed list.
  ASSERT_NE(bus, 0u);
  EXPECT_DEATH(ResolveBusAddress(bus, 4), "unmapped by NdisMFreeNetBufferSGList");
  a.Halt();
  driver->Unload();
  EXPECT_EQ(Violations().size(), 0u) << Describe(Violations());
}

}  // namespace
}  // namespace host_test
