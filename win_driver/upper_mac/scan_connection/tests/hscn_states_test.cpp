// The scan service's two state tables, row by row, through the host on the virtual clock:
// each case brings the service into a state, posts one event and reads the state it is
// in, the scan-complete causes it posted and whether it told the system service that it
// let go of the medium.
#include "win_driver/upper_mac/scan_connection/tests/hscn_ndis6_fixture.h"

namespace hscn_test {
namespace {

// Runs the scan service in a hosted adapter and checks how single events move it between its
// states. A table row is played by starting the host, bringing the service from IDLE to the row's
// start state, posting the event, comparing and halting. The recording handlers are plain
// functions with no object to write to, so they leave what they see in static members, which
// StartRecording empties after the start and Reach empties again once the start state is reached.
// Two longer cases follow a clear-medium request through a policy scan and the low-priority
// override through its mask.
struct Seen {
  static inline std::vector<ULONG> causes;
  static inline int resetsNotified = 0;
};
NDIS_STATUS RecordComplete(MacService*, FlowContext*, MacEvent* event) {
  // A record too short to hold a cause is passed over, so it shows up as a missing entry in the
  // compared list.
  if (event->data && event->length >= sizeof(ScanCompleteRecord))
    Seen::causes.push_back(static_cast<const ScanCompleteRecord*>(event->data)->cause);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS RecordReset(MacService*, FlowContext*, MacEvent* event) {
  // Only a reset record whose first word is 2 counts; one carrying another value leaves the
  // counter alone.
  if (event->data && event->length >= 8 && static_cast<const ULONG*>(event->data)[0] == 2) Seen::resetsNotified++;
  return NDIS_STATUS_SUCCESS;
}
// Stands in for the policy service on a scan's request for the medium: it succeeds without posting
// an answer, so the test decides which answer comes and when.
NDIS_STATUS Silent(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

class HscnStatesTest : public HscnHostTest {
 public:
  void StartRecording() {
    Start();
    Seen::causes.clear();
    Seen::resetsNotified = 0;
    // The handlers go to the event manager of the host just started, so a table loop has to
    // register them anew for each row.
    EventManager* em = c_->upperFp->eventManager;
    ASSERT_EQ(emRegisterHandlerForEvent(em, HMAC_EV_SCAN_COMPLETE, 21, RecordComplete), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(emRegisterHandlerForEvent(em, HMAC_EV_DOT11_RESET_COMPLETED, 21, RecordReset), NDIS_STATUS_SUCCESS);
  }
  void Post(ULONG id, const void* data = nullptr, ULONG length = 0) {
    fpStartFlowWithEvent(c_->upperFp, id, 0, const_cast<void*>(data), length);
  }
  // Brings the service into `state` from IDLE.
  void Reach(HscnState state) {
    ASSERT_EQ(S()->state, HscnState::Idle);
    switch (state) {
      case HscnState::StandBy:
        Post(HMAC_EV_CLEAR_MEDIUM);
        break;
      case HscnState::Idle:
        break;
      case HscnState::Build:
        // With the templates unanswered, the triggered scan stays in BUILD. The flag is not tied
        // to the host, so the row loops set it back to true themselves.
        Templates::answer = false;
        Post(HMAC_EV_SCAN_TRIGGER);
        break;
      case HscnState::WaitMedium:
        // The policy service's handler is switched off first, since its answer would carry the
        // scan on to PEND, which is how the PEND case below gets there.
        emDisableHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_SCAN_REQUEST_RF, kPanPolicyServiceId);
        ASSERT_EQ(emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_SCAN_REQUEST_RF, 23, Silent),
                  NDIS_STATUS_SUCCESS);
        Post(HMAC_EV_SCAN_TRIGGER);
        Run(5);
        break;
      case HscnState::Pend:
        Post(HMAC_EV_SCAN_TRIGGER);
        Run(5);
        break;
      case HscnState::Abort:
        // Set before the scan starts, so that the abort brought on by the clear-medium event below
        // goes unanswered and the service stays in ABORT.
        Scanner().IgnoreAborts(true);
        Post(HMAC_EV_SCAN_TRIGGER);
        Run(5);
        Post(HMAC_EV_CLEAR_MEDIUM);
        // The clear-medium event served only to get here; rows from ABORT begin without its
        // request pending.
        S()->clearMediumPending = 0;
        break;
    }
    ASSERT_EQ(S()->state, state);
    // The way here can leave records of its own: reaching STAND BY through clear-medium yields one
    // cause and one reset. Emptying both leaves what the row's own event produces.
    Seen::causes.clear();
    Seen::resetsNotified = 0;
  }
};

// `causes` must match in order and number; an empty list demands that no cause was posted.
struct Row {
  HscnState from;
  ULONG event;
  HscnState to;
  std::vector<ULONG> causes;
  int resetsNotified;
};

const char* Name(HscnState s) {
  // Indexed by the enumerator's value, so the order must follow HscnState and a new state needs
  // its name here, or the lookup goes wrong or past the end.
  static const char* const names[] = {"STAND BY", "IDLE", "BUILD", "WAIT MEDIUM", "PEND", "ABORT"};
  return names[static_cast<int>(s)];
}

TEST_F(HscnStatesTest, LifeCycleAndConnectionRows) {
  using S_ = HscnState;
  // Clear-medium in IDLE parks the service, posts its own id as the cause and notifies one reset,
  // while the PAN variant posts its cause but stays in IDLE with none. In PEND, clear-medium only
  // leads to ABORT, with no cause or reset yet.
  const Row rows[] = {
      {S_::StandBy, HMAC_EV_CLEAR_MEDIUM, S_::StandBy, {HMAC_EV_CLEAR_MEDIUM}, 1},
      {S_::StandBy, HMAC_EV_PAN_CLEAR_MEDIUM, S_::StandBy, {HMAC_EV_PAN_CLEAR_MEDIUM}, 0},
      {S_::StandBy, HMAC_EV_ASSOCIATION_FAILURE, S_::Idle, {}, 0},
      {S_::StandBy, HMAC_EV_CONNECTION_TERMINATED, S_::Idle, {}, 0},
      {S_::StandBy, HMAC_EV_HALT, S_::StandBy, {}, 0},
      {S_::Idle, HMAC_EV_CLEAR_MEDIUM, S_::StandBy, {HMAC_EV_CLEAR_MEDIUM}, 1},
      {S_::Idle, HMAC_EV_CLEAR_MEDIUM_HALT, S_::StandBy, {HMAC_EV_CLEAR_MEDIUM_HALT}, 1},
      {S_::Idle, HMAC_EV_PAN_CLEAR_MEDIUM, S_::Idle, {HMAC_EV_PAN_CLEAR_MEDIUM}, 0},
      {S_::Idle, HMAC_EV_SUSPEND, S_::StandBy, {}, 0},
      {S_::Idle, HMAC_EV_HALT, S_::StandBy, {}, 0},
      {S_::Idle, HMAC_EV_RESET_INIT, S_::StandBy, {}, 0},
      {S_::Idle, HMAC_EV_CONNECTION_TERMINATED, S_::Idle, {}, 0},
      {S_::Build, HMAC_EV_CLEAR_MEDIUM, S_::StandBy, {HMAC_EV_CLEAR_MEDIUM}, 1},
      {S_::Build, HMAC_EV_PAN_CLEAR_MEDIUM, S_::Idle, {HMAC_EV_PAN_CLEAR_MEDIUM}, 0},
      {S_::Build, HMAC_EV_SUSPEND, S_::StandBy, {}, 0},
      {S_::Build, HMAC_EV_RESET_INIT, S_::StandBy, {}, 0},
      {S_::WaitMedium, HMAC_EV_CLEAR_MEDIUM, S_::StandBy, {HMAC_EV_CLEAR_MEDIUM}, 1},
      {S_::WaitMedium, HMAC_EV_PAN_CLEAR_MEDIUM, S_::Idle, {HMAC_EV_PAN_CLEAR_MEDIUM}, 0},
      {S_::WaitMedium, HMAC_EV_CONNECTION_TERMINATED, S_::WaitMedium, {}, 0},
      {S_::WaitMedium, HMAC_EV_HALT, S_::StandBy, {}, 0},
      {S_::Pend, HMAC_EV_CLEAR_MEDIUM, S_::Abort, {}, 0},
      {S_::Pend, HMAC_EV_SUSPEND, S_::StandBy, {}, 0},
      {S_::Pend, HMAC_EV_RESET_INIT, S_::StandBy, {}, 0},
      {S_::Abort, HMAC_EV_CLEAR_MEDIUM, S_::Abort, {}, 0},
      {S_::Abort, HMAC_EV_RESET_INIT, S_::StandBy, {}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(Name(r.from)) + " event " + std::to_string(r.event));
    StartRecording();
    Reach(r.from);
    Post(r.event);
    EXPECT_STREQ(Name(S()->state), Name(r.to));
    EXPECT_EQ(Seen::causes, r.causes);
    EXPECT_EQ(Seen::resetsNotified, r.resetsNotified);
    // Halting ends the row's host before the template flag is restored, and the next row starts a
    // new one.
    adapter_->Halt();
    Templates::answer = true;
  }
}

TEST_F(HscnStatesTest, ScanFlowRows) {
  using S_ = HscnState;
  // A second trigger in WAIT MEDIUM keeps the state yet posts a cause, unlike one in BUILD or
  // PEND. The two policy answers part there: 470 leads to PEND without a cause, 471 back to IDLE
  // with its own id as the cause.
  const Row rows[] = {
      {S_::StandBy, HMAC_EV_SCAN_TRIGGER, S_::StandBy, {}, 0},
      {S_::Idle, HMAC_EV_SCAN_TRIGGER, S_::Build, {}, 0},
      {S_::Idle, HMAC_EV_NO_CANDIDATE, S_::Build, {}, 0},
      {S_::Idle, HMAC_EV_COEX_SCAN_RF_462, S_::Idle, {}, 0},
      {S_::Build, HMAC_EV_SCAN_TRIGGER, S_::Build, {}, 0},
      {S_::Build, HMAC_EV_COEX_SCAN_RF_462, S_::Idle, {HMAC_EV_COEX_SCAN_RF_462}, 0},
      {S_::WaitMedium, HMAC_EV_SCAN_TRIGGER, S_::WaitMedium, {HMAC_EV_SCAN_TRIGGER}, 0},
      {S_::WaitMedium, HMAC_EV_COEX_SCAN_RF_TIMER, S_::Idle, {HMAC_EV_COEX_SCAN_RF_TIMER}, 0},
      {S_::WaitMedium, HMAC_EV_COEX_SCAN_RF_462, S_::Idle, {HMAC_EV_COEX_SCAN_RF_462}, 0},
      {S_::WaitMedium, HMAC_EV_PAN_POLICY_TO_SCAN_471, S_::Idle, {HMAC_EV_PAN_POLICY_TO_SCAN_471}, 0},
      {S_::WaitMedium, HMAC_EV_PAN_POLICY_TO_SCAN_470, S_::Pend, {}, 0},
      {S_::Pend, HMAC_EV_SCAN_TRIGGER, S_::Pend, {}, 0},
      {S_::Pend, HMAC_EV_SCAN_JOB_TIMER, S_::Abort, {}, 0},
      {S_::Pend, HMAC_EV_NO_CANDIDATE, S_::Pend, {}, 0},
      {S_::Abort, HMAC_EV_SCAN_JOB_TIMER, S_::Abort, {}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(Name(r.from)) + " event " + std::to_string(r.event));
    StartRecording();
    Reach(r.from);
    // Templates held back: the built jobs stay in BUILD.
    if (r.to == S_::Build) Templates::answer = false;
    Post(r.event);
    EXPECT_STREQ(Name(S()->state), Name(r.to));
    EXPECT_EQ(Seen::causes, r.causes);
    // This row leaves state, causes and resets unchanged, so the hung bit in the status word is
    // the only sign that the timer event had an effect.
    if (r.from == S_::Abort && r.event == HMAC_EV_SCAN_JOB_TIMER) {
      EXPECT_NE(mibOrdTblGet(Ord(), MIB_HSYS_STATUS) & kHsysStatusScanAbortHung, 0u);
    }
    mibOrdTblSet(Ord(), MIB_HSYS_STATUS, 0);
    adapter_->Halt();
    Templates::answer = true;
  }
}

// A clear-medium request during a policy scan lets the scan run to its end, which then
// parks the service and tells the system service again that the medium is free.
TEST_F(HscnStatesTest, AClearMediumDuringAPolicyScanWaitsForItsEnd) {
  StartRecording();
  emDisableHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_SCAN_REQUEST_RF, kPanPolicyServiceId);
  ASSERT_EQ(emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_SCAN_REQUEST_RF, 23, Silent),
            NDIS_STATUS_SUCCESS);
  struct {
    ScanTriggerRecord head;
    ScanTriggerChannel channel;
  } trigger{};
  // The service must take this record as a policy scan; the check of policyScanPending below
  // confirms it before the case goes on.
  trigger.head.flags = 1;
  trigger.head.channelCount = 1;
  trigger.channel = {0, 6, {}};
  Post(HMAC_EV_SCAN_TRIGGER, &trigger, sizeof(trigger));
  Run(5);
  ASSERT_EQ(S()->state, HscnState::WaitMedium);
  ASSERT_EQ(S()->policyScanPending, 1);
  // In the table the same event takes WAIT MEDIUM to STAND BY. Here the pending policy scan holds
  // the state, though the first reset notice already goes out.
  Post(HMAC_EV_CLEAR_MEDIUM);
  EXPECT_EQ(S()->state, HscnState::WaitMedium);
  EXPECT_EQ(Seen::resetsNotified, 1);
  // Posted by hand because Silent swallowed the scan's request for the medium.
  Post(HMAC_EV_PAN_POLICY_TO_SCAN_470);
  EXPECT_EQ(S()->state, HscnState::Pend);
  Run(1000);
  EXPECT_EQ(S()->state, HscnState::StandBy);
  // One notice came with the request and one at the scan's end; the single cause is the normal
  // completion, not the clear-medium id.
  EXPECT_EQ(Seen::resetsNotified, 2);
  EXPECT_EQ(Seen::causes, std::vector<ULONG>{HMAC_EV_NIC_SCAN_COMPLETE});
  // The roaming job named its one channel.
  const LastScanJobRecord& job = S()->lastJobs[1];
  EXPECT_EQ(job.params[ScanRequestParams::channelCount], 1);
  EXPECT_EQ(job.params[ScanRequestParams::channels], 6);
}

}  // namespace
}  // namespace hscn_test

namespace hscn_test {
namespace {

// The low-priority scan override as the direct links post it: a zeroed 8-byte record
// read as two words; low-priority scans are held while any bit is set, a request of the
// operating system is not.
TEST_F(HscnStatesTest, TheLowPriorityOverrideHoldsScansWhileAnyBitIsSet) {
  StartRecording();
  auto post = [&](ULONG mask, UCHAR set, ULONG length = sizeof(LowPriorityScanOverride)) {
    LowPriorityScanOverride o{};
    o.mask = mask;
    o.set = set;
    Post(HMAC_EV_LOW_PRIORITY_SCAN_OVERRIDE, &o, length);
  };
  post(kScanOverrideDirectLink, 1);
  EXPECT_EQ(S()->lowPriorityOverrideMask, kScanOverrideDirectLink);
  EXPECT_EQ(prvHscnIsScanAllowed(S(), false), 0u);
  EXPECT_EQ(prvHscnIsScanAllowed(S(), true), 1u);
  // Two bits are now set, and clearing the direct-link bit leaves 0x4, so low-priority scans stay
  // held until that bit is cleared too.
  post(0x4, 1);
  post(kScanOverrideDirectLink, 0);
  EXPECT_EQ(S()->lowPriorityOverrideMask, 0x4u);
  EXPECT_EQ(prvHscnIsScanAllowed(S(), false), 0u);
  post(0x4, 0);
  EXPECT_EQ(prvHscnIsScanAllowed(S(), false), 1u);
  // A record shorter than its two words changes nothing.
  post(kScanOverrideDirectLink, 1, 4);
  // The mask was 0 before the 4-byte record, so the direct-link bit would show here had it been
  // accepted.
  EXPECT_EQ(S()->lowPriorityOverrideMask, 0u);
}

}  // namespace
}  // namespace hscn_test
