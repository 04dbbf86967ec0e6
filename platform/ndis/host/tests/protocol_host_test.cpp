// The host's protocol side against a protocol of the test's own, bound to the simulated
// WiMAX adapter: bind parameters, pended opens and closes, OID routing (one request at a
// time to the miniport), status routing, PnP events, and the contract breaches reported.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ndis/contract.h"
#include "platform/ndis/host/protocol_host.h"
#include "sim/wimax/wimax_adapter.h"

namespace {

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::wimax::OidAnswer;
using sim::wimax::WimaxHostAdapter;

// ---- The test protocol ----------------------------------------------------------------------

struct Seen {
  // A shallow copy: pointers inside it are not followed, which is why the adapter name is copied
  // into its own string while the handler runs.
  NDIS_BIND_PARAMETERS bind{};
  std::u16string adapter_name;
  // 99 is no index into the media arrays used here, so it shows when an open has not written a
  // selection.
  UINT selected = 99;
  // PENDING stands for "the handler has not run"; a completion overwrites it with the final
  // status.
  NDIS_STATUS open_complete = NDIS_STATUS_PENDING;
  bool close_completed = false;
  std::vector<std::pair<NDIS_OID_REQUEST*, NDIS_STATUS>> completions;
  std::vector<std::pair<NDIS_STATUS, KIRQL>> statuses;
  // Filled together with `statuses`, so the same index in both refers to the same indication.
  std::vector<NDIS_OBJECT_HEADER> status_headers;
  std::vector<std::pair<NDIS_HANDLE, NET_PNP_EVENT_CODE>> pnp;
  std::u16string instance;
  NDIS_STATUS closing_request = NDIS_STATUS_PENDING;
};

// Switches a test flips to make the protocol misbehave at one chosen point. SetUp puts the
// defaults back, and with those the protocol closes its binding, deregisters and removes its
// device.
struct Knobs {
  std::vector<NDIS_MEDIUM> media{NdisMedium802_3};
  bool unbind_leaves_open = false;
  bool request_while_closing = false;  // the unbind sends a query once its close pends
  bool unload_deregisters = true;
  bool unload_deletes_device = true;
};

std::mutex g_m;
Seen g_seen;
Knobs g_knobs;
NDIS_HANDLE g_protocol = nullptr;
NDIS_HANDLE g_binding = nullptr;  // the binding handle of the last open
NDIS_EVENT g_open_done;
NDIS_EVENT g_close_done;
PDEVICE_OBJECT g_device = nullptr;
// Only the address matters: it is passed to the open as the protocol's binding context, and the
// PnP test looks for it in the events it gets back.
int g_context_tag;  // the address is the protocol binding context

// Opens the adapter inside the bind handler and turns a pended open into a synchronous result: it
// waits for OpenComplete and returns the status stored there, so ProtocolDriver::Bind reports the
// final outcome.
NDIS_STATUS Bind(NDIS_HANDLE, NDIS_HANDLE bind_context, PNDIS_BIND_PARAMETERS p) {
  {
    // The scope ends before the open. Other handlers take this mutex too, and it is not recursive,
    // so one called during the open would deadlock if it were still held.
    std::lock_guard<std::mutex> g(g_m);
    g_seen.bind = *p;
    // Length counts bytes, and the string is made of 16-bit units.
    g_seen.adapter_name.assign(p->AdapterName->Buffer, p->AdapterName->Length / 2);
  }
  NDIS_OPEN_PARAMETERS o{};
  o.Header = {NDIS_OBJECT_TYPE_OPEN_PARAMETERS, NDIS_OPEN_PARAMETERS_REVISION_1, sizeof o};
  o.AdapterName = p->AdapterName;
  o.MediumArray = g_knobs.media.data();
  o.MediumArraySize = static_cast<UINT>(g_knobs.media.size());
  o.SelectedMediumIndex = &g_seen.selected;
  // Reset before the call, not after it: the event stays set from an earlier open, and a
  // completion may come before the wait below starts.
  NdisResetEvent(&g_open_done);
  NDIS_STATUS st = NdisOpenAdapterEx(g_protocol, &g_context_tag, &o, bind_context, &g_binding);
  if (st == NDIS_STATUS_PENDING) {
    // A timeout of 0 means wait without limit.
    NdisWaitEvent(&g_open_done, 0);
    st = g_seen.open_complete;
  }
  if (st == NDIS_STATUS_SUCCESS) {
    NDIS_STRING name{};
    if (NdisQueryAdapterInstanceName(&name, g_binding) == NDIS_STATUS_SUCCESS) {
      g_seen.instance.assign(name.Buffer, name.Length / 2);
      // The query allocates the name's buffer and leaves it to the caller to free, so it is copied
      // first and then released.
      NdisFreeMemory(name.Buffer, 0, 0);
    }
  }
  return st;
}

// The mirror of Bind: close, and if the close pends, wait for CloseComplete before returning, so
// the binding is closed by the time the host sees success.
NDIS_STATUS Unbind(NDIS_HANDLE, NDIS_HANDLE) {
  // Claims success without closing, the breach that the "binding still open" tests look for.
  if (g_knobs.unbind_leaves_open) return NDIS_STATUS_SUCCESS;
  NdisResetEvent(&g_close_done);
  if (NdisCloseAdapterEx(g_binding) == NDIS_STATUS_PENDING) {
    if (g_knobs.request_while_closing) {
      // Static, because a request and its buffer must stay valid until completion, and this one
      // would outlive the block if it were accepted and pended.
      static uint8_t b[4];
      static NDIS_OID_REQUEST r{};
      r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_1};
      r.RequestType = NdisRequestQueryInformation;
      r.DATA.QUERY_INFORMATION.Oid = 0xFF010001;
      r.DATA.QUERY_INFORMATION.InformationBuffer = b;
      r.DATA.QUERY_INFORMATION.InformationBufferLength = sizeof b;
      g_seen.closing_request = NdisOidRequest(g_binding, &r);
    }
    NdisWaitEvent(&g_close_done, 0);
  }
  return NDIS_STATUS_SUCCESS;
}

void OpenComplete(NDIS_HANDLE, NDIS_STATUS status) {
  // The status is stored before the event is set, since Bind reads it as soon as it wakes.
  g_seen.open_complete = status;
  NdisSetEvent(&g_open_done);
}
void CloseComplete(NDIS_HANDLE) {
  g_seen.close_completed = true;
  NdisSetEvent(&g_close_done);
}
NDIS_STATUS PnP(NDIS_HANDLE context, NET_PNP_EVENT_NOTIFICATION* n) {
  std::lock_guard<std::mutex> g(g_m);
  g_seen.pnp.emplace_back(context, n->NetPnPEvent.NetEvent);
  return NDIS_STATUS_SUCCESS;
}
void OidComplete(NDIS_HANDLE, PNDIS_OID_REQUEST request, NDIS_STATUS status) {
  std::lock_guard<std::mutex> g(g_m);
  g_seen.completions.emplace_back(request, status);
}
void StatusEx(NDIS_HANDLE, NDIS_STATUS_INDICATION* ind) {
  std::lock_guard<std::mutex> g(g_m);
  // The IRQL is sampled inside the handler, so it is the level at which the host delivered the
  // status.
  g_seen.statuses.emplace_back(ind->StatusCode, sched::CurrentIrql());
  g_seen.status_headers.push_back(ind->Header);
}
// This and SendComplete only fill their places in the characteristics; the test protocol moves no
// packets.
void Receive(NDIS_HANDLE, NET_BUFFER_LIST*, NDIS_PORT_NUMBER, ULONG, ULONG) {}
void SendComplete(NDIS_HANDLE, NET_BUFFER_LIST*, ULONG) {}

// Undoes Entry: registration first, then the link, then the device it points to. Each knob skips
// one part, so that the host has something left behind to report.
void Unload(PDRIVER_OBJECT) {
  if (g_knobs.unload_deregisters) NdisDeregisterProtocolDriver(g_protocol);
  if (g_knobs.unload_deletes_device && g_device) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\Global??\\TPROTO");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(g_device);
  }
  g_device = nullptr;
}

// Builds a new table on each call, so a test can spoil its own copy without touching the one Entry
// registers. The name points to a string literal and stays valid.
NDIS_PROTOCOL_DRIVER_CHARACTERISTICS Characteristics() {
  NDIS_PROTOCOL_DRIVER_CHARACTERISTICS c{};
  c.Header = {NDIS_OBJECT_TYPE_PROTOCOL_DRIVER_CHARACTERISTICS, NDIS_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_1,
              NDIS_SIZEOF_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_1};
  c.MajorNdisVersion = 6;
  c.MinorNdisVersion = 0;
  RtlInitUnicodeString(&c.Name, u"TPROTO");
  c.BindAdapterHandlerEx = Bind;
  c.UnbindAdapterHandlerEx = Unbind;
  c.OpenAdapterCompleteHandlerEx = OpenComplete;
  c.CloseAdapterCompleteHandlerEx = CloseComplete;
  c.NetPnPEventHandler = PnP;
  c.OidRequestCompleteHandler = OidComplete;
  c.StatusHandlerEx = StatusEx;
  c.ReceiveNetBufferListsHandler = Receive;
  c.SendNetBufferListsCompleteHandler = SendComplete;
  return c;
}

// Runs again whenever a test loads the protocol anew, so it initializes the events each time. The
// device must exist before its link, and registration comes last, when the handlers and the unload
// routine are ready to be called.
NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  NdisInitializeEvent(&g_open_done);
  NdisInitializeEvent(&g_close_done);
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, u"\\Device\\TPROTO");
  RtlInitUnicodeString(&link, u"\\Global??\\TPROTO");
  NTSTATUS st = IoCreateDevice(driver, 0, &name, FILE_DEVICE_NETWORK, FILE_DEVICE_SECURE_OPEN, FALSE, &g_device);
  if (!NT_SUCCESS(st)) return st;
  IoCreateSymbolicLink(&link, &name);
  driver->DriverUnload = Unload;
  auto c = Characteristics();
  return NdisRegisterProtocolDriver(nullptr, &c, &g_protocol) == NDIS_STATUS_SUCCESS ? STATUS_SUCCESS
                                                                                    : STATUS_UNSUCCESSFUL;
}

// Fills the query arm of the request's union. The buffer is borrowed, not copied: it and the
// returned request must outlive the completion when the call pends.
NDIS_OID_REQUEST Request(NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer, UINT length) {
  NDIS_OID_REQUEST r{};
  r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_1};
  r.RequestType = type;
  r.DATA.QUERY_INFORMATION.Oid = oid;
  r.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
  r.DATA.QUERY_INFORMATION.InformationBufferLength = length;
  return r;
}

std::string Describe() {
  std::string s;
  for (auto& v : Violations()) s += "  " + v.call + ": " + v.what + "\n";
  return s;
}

// The call name must match exactly, the text only as a substring. It searches all violations since
// the last ClearViolations, so an earlier breach of the same kind also counts.
bool HasViolation(const char* call, const char* text) {
  for (auto& v : Violations())
    if (v.call == call && v.what.find(text) != std::string::npos) return true;
  return false;
}

class ProtocolHost : public ::testing::Test {
 protected:
  // Clears the process-wide state first (clock, violations, namespace, g_seen, g_knobs), then
  // brings up miniport, adapter and protocol in that order. It does not bind, so a test can set
  // the knobs and bind options beforehand.
  void SetUp() override {
    sched::Reset();
    ClearViolations();
    platform::io::ResetNamespace();
    g_seen = Seen{};
    g_knobs = Knobs{};
    std::string error;
    miniport_ = Driver::FromEntry(sim::wimax::WimaxMiniportEntry, &error);
    ASSERT_TRUE(miniport_) << error;
    adapter_ = std::make_unique<WimaxHostAdapter>(*miniport_);
    ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
    protocol_ = ProtocolDriver::FromEntry(Entry, &error);
    ASSERT_TRUE(protocol_) << error;
  }
  void TearDown() override {
    // Reverse order of SetUp: the protocol may hold bindings on the adapter, and the adapter
    // refers to the miniport's driver. TearDown also runs after a failed SetUp, hence the null
    // check on the miniport.
    protocol_.reset();
    adapter_.reset();
    if (miniport_) miniport_->Unload();
    miniport_.reset();
    FailInstanceNames(false);
  }
  std::unique_ptr<Driver> miniport_;
  std::unique_ptr<WimaxHostAdapter> adapter_;
  std::unique_ptr<ProtocolDriver> protocol_;
};

TEST_F(ProtocolHost, BindOffersTheAdaptersAttributesAndOpensWithItsMedium) {
  EXPECT_EQ(protocol_->name(), u"TPROTO");
  // The adapter's medium is placed second, so the expected index 1 shows a real search of the
  // array and not just the first entry.
  g_knobs.media = {NdisMediumNative802_11, NdisMedium802_3};
  ASSERT_EQ(protocol_->Bind(*adapter_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(g_seen.bind.Header.Type, NDIS_OBJECT_TYPE_BIND_PARAMETERS);
  EXPECT_EQ(g_seen.bind.PhysicalMediumType, NdisPhysicalMediumWiMax);
  EXPECT_EQ(g_seen.bind.MediaType, NdisMedium802_3);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(g_seen.adapter_name.rfind(u"\\DEVICE\\{", 0), 0u);
  EXPECT_EQ(g_seen.selected, 1u);
  const std::string n = "Simulated Adapter #" + std::to_string(adapter_->generation());
  EXPECT_EQ(g_seen.instance, std::u16string(n.begin(), n.end()));
  EXPECT_TRUE(protocol_->Bound(*adapter_));
  EXPECT_EQ(protocol_->Unbind(*adapter_), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(protocol_->Bound(*adapter_));
  EXPECT_TRUE(Violations().empty()) << Describe();
}

TEST_F(ProtocolHost, OpensAndClosesThatPendCompleteThroughTheHandlers) {
  BindOptions o;
  o.pend_open = true;
  o.open_delay_ms = 20;
  o.pend_close = true;
  o.instance_name = u"WiMAX One";
  // The bind handler's untimed wait is alone on the clock: time passes to the completion.
  ASSERT_EQ(protocol_->Bind(*adapter_, o), NDIS_STATUS_SUCCESS);
  // SetUp put the clock at zero, and only the 20 ms delay of the open moved it.
  EXPECT_EQ(sched::Now(), 20 * sched::kTicksPerMs);
  EXPECT_EQ(g_seen.open_complete, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(g_seen.instance, u"WiMAX One");
  EXPECT_EQ(protocol_->Unbind(*adapter_), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(g_seen.close_completed);

  // The options still pend the open, so this failure arrives through OpenComplete and Bind must
  // hand it back from there.
  o.open_status = NDIS_STATUS_OPEN_FAILED;
  EXPECT_EQ(protocol_->Bind(*adapter_, o), NDIS_STATUS_OPEN_FAILED);
  EXPECT_FALSE(protocol_->Bound(*adapter_));
  // The adapter is 802.3 and the protocol now offers only native 802.11, so the open finds no
  // medium in common.
  g_knobs.media = {NdisMediumNative802_11};
  EXPECT_EQ(protocol_->Bind(*adapter_), NDIS_STATUS_UNSUPPORTED_MEDIA);
  g_knobs.media = {NdisMedium802_3};
  EXPECT_EQ(protocol_->Bind(*adapter_), NDIS_STATUS_SUCCESS);  // a failed offer leaves room for the next
  EXPECT_TRUE(Violations().empty()) << Describe();
}

TEST_F(ProtocolHost, RequestsReachTheMiniportOneAtATimeAndCompleteToTheProtocol) {
  ASSERT_EQ(protocol_->Bind(*adapter_), NDIS_STATUS_SUCCESS);
  adapter_->model().SetQuery(0xFF010001, OidAnswer{NDIS_STATUS_SUCCESS, {1, 2, 3, 4, 5, 6}});
  // The last value delays the answer by 3000 ms, which keeps this query at the miniport while
  // another is sent.
  adapter_->model().SetQuery(0xFF010002, OidAnswer{NDIS_STATUS_SUCCESS, {9, 9}, ~0u, 3000});
  uint8_t a[16] = {}, b[16] = {}, c[16] = {};
  auto ra = Request(NdisRequestQueryInformation, 0xFF010001, a, sizeof a);
  EXPECT_EQ(NdisOidRequest(g_binding, &ra), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ra.DATA.QUERY_INFORMATION.BytesWritten, 6u);
  EXPECT_EQ(a[5], 6);

  auto rb = Request(NdisRequestQueryInformation, 0xFF010002, b, sizeof b);
  auto rc = Request(NdisRequestQueryInformation, 0xFF010001, c, sizeof c);
  EXPECT_EQ(NdisOidRequest(g_binding, &rb), NDIS_STATUS_PENDING);
  EXPECT_EQ(NdisOidRequest(g_binding, &rc), NDIS_STATUS_PENDING);  // waits behind rb
  EXPECT_EQ(protocol_->OutstandingRequests(*adapter_), 2u);
  // The miniport has seen ra and rb only. rc was accepted but is held by the host, although the
  // outstanding count above includes it.
  EXPECT_EQ(adapter_->model().requests().size(), 2u);
  // One advance finishes both: rb is answered at 3000 ms, which releases rc, and rc's answer has
  // no delay.
  sched::AdvanceMs(3000);
  ASSERT_EQ(g_seen.completions.size(), 2u);
  EXPECT_EQ(g_seen.completions[0], std::make_pair(&rb, NDIS_STATUS_SUCCESS));
  EXPECT_EQ(g_seen.completions[1], std::make_pair(&rc, NDIS_STATUS_SUCCESS));
  EXPECT_EQ(rb.DATA.QUERY_INFORMATION.BytesWritten, 2u);
  EXPECT_EQ(c[0], 1);
  // ra, rb and rc. Requests are kept here after they complete, while the outstanding count falls
  // back to 0.
  EXPECT_EQ(protocol_->sent_requests(*adapter_).size(), 3u);
  EXPECT_EQ(protocol_->OutstandingRequests(*adapter_), 0u);

  // The model was given no answer for this OID, so the refusal comes back directly and no
  // completion follows.
  auto unknown = Request(NdisRequestQueryInformation, 0xFF01FFFF, a, sizeof a);
  EXPECT_EQ(NdisOidRequest(g_binding, &unknown), NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(Violations().empty()) << Describe();
}

TEST_F(ProtocolHost, StatusIndicationsReachAnOpenBindingAtDispatchLevel) {
  adapter_->model().Indicate(0x20000101, {1, 2, 3});
  sched::RunPending();
  EXPECT_TRUE(g_seen.statuses.empty());  // not bound yet
  ASSERT_EQ(protocol_->Bind(*adapter_), NDIS_STATUS_SUCCESS);
  adapter_->model().Indicate(0x20000102, {1}, 10);
  // Indicated second but without a delay, so it arrives before the 10 ms one and takes index 0.
  // Its header, with type DEFAULT and size 100, is not what a status indication normally carries.
  adapter_->model().IndicateRaw({NDIS_OBJECT_TYPE_DEFAULT, 1, 100}, 0x20000103, {1});
  sched::AdvanceMs(10);
  ASSERT_EQ(g_seen.statuses.size(), 2u);
  EXPECT_EQ(g_seen.statuses[0].first, 0x20000103);  // raw records reach the protocol as they are
  EXPECT_EQ(g_seen.status_headers[0].Type, NDIS_OBJECT_TYPE_DEFAULT);
  EXPECT_EQ(g_seen.statuses[1], std::make_pair(NDIS_STATUS(0x20000102), KIRQL(DISPATCH_LEVEL)));
  EXPECT_EQ(g_seen.status_headers[1].Size, NDIS_SIZEOF_STATUS_INDICATION_REVISION_1);
  ASSERT_EQ(protocol_->Unbind(*adapter_), NDIS_STATUS_SUCCESS);
  // g_seen still holds the two earlier statuses, so an unchanged count of 2 shows that the closed
  // binding got nothing.
  adapter_->model().Indicate(0x20000104, {});
  sched::RunPending();
  EXPECT_EQ(g_seen.statuses.size(), 2u);
}

TEST_F(ProtocolHost, PnPEventsCarryTheBindingOrNone) {
  ASSERT_EQ(protocol_->Bind(*adapter_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(protocol_->BindsComplete(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(protocol_->Pause(*adapter_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(protocol_->Restart(*adapter_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(protocol_->SetPower(*adapter_, NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
  // BindsComplete concerns the protocol as a whole and carries no context; the other three are
  // sent for one binding and carry the context given to its open.
  const std::vector<std::pair<NDIS_HANDLE, NET_PNP_EVENT_CODE>> want = {
      {nullptr, NetEventBindsComplete},
      {&g_context_tag, NetEventPause},
      {&g_context_tag, NetEventRestart},
      {&g_context_tag, NetEventSetPower}};
  EXPECT_EQ(g_seen.pnp, want);
}

TEST_F(ProtocolHost, ContractBreachesAreReported) {
  ASSERT_EQ(protocol_->Bind(*adapter_), NDIS_STATUS_SUCCESS);
  adapter_->model().SetQuery(0xFF010002, OidAnswer{NDIS_STATUS_SUCCESS, {}, ~0u, 1000});
  uint8_t b[4];
  auto r = Request(NdisRequestQueryInformation, 0xFF010002, b, sizeof b);
  ASSERT_EQ(NdisOidRequest(g_binding, &r), NDIS_STATUS_PENDING);
  // The close succeeds even with the query pended: the host reports the breach and goes on. `r`
  // and `b` must stay alive until the late completion below.
  ASSERT_EQ(protocol_->Unbind(*adapter_), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(HasViolation("NdisCloseAdapterEx", "closed with 1 OID request outstanding"));
  sched::AdvanceMs(1000);  // the late completion still reaches the protocol

  // g_binding still holds the handle of the closed binding, which is what the request is meant to
  // use.
  auto late = Request(NdisRequestQueryInformation, 0xFF010002, b, sizeof b);
  EXPECT_EQ(NdisOidRequest(g_binding, &late), NDIS_STATUS_CLOSING);
  EXPECT_TRUE(HasViolation("NdisOidRequest", "on a binding that is closed"));

  g_knobs.unbind_leaves_open = true;
  ASSERT_EQ(protocol_->Bind(*adapter_), NDIS_STATUS_SUCCESS);
  protocol_->Unbind(*adapter_);
  EXPECT_TRUE(HasViolation("ProtocolUnbindAdapterEx", "binding still open"));
  // Put back before the unload, so the breaches checked below come from the two unload knobs
  // alone.
  g_knobs.unbind_leaves_open = false;

  g_knobs.unload_deregisters = false;
  g_knobs.unload_deletes_device = false;
  protocol_->Unload();
  EXPECT_TRUE(HasViolation("DriverUnload", "still registered"));
  EXPECT_TRUE(HasViolation("DriverUnload", "left 1 device"));
  EXPECT_TRUE(HasViolation("DriverUnload", "symbolic link \\GLOBAL??\\TPROTO"));
  // The unload was told to leave the registration behind, so the test removes it itself.
  NdisDeregisterProtocolDriver(g_protocol);
}

TEST_F(ProtocolHost, APendedCloseRefusesNewRequestsAndReportsThoseStillOutstanding) {
  BindOptions o;
  o.pend_close = true;
  o.close_delay_ms = 10;
  ASSERT_EQ(protocol_->Bind(*adapter_, o), NDIS_STATUS_SUCCESS);
  // This query would succeed if it got through, so the CLOSING status can only come from the
  // host's refusal.
  adapter_->model().SetQuery(0xFF010001, OidAnswer{NDIS_STATUS_SUCCESS, {1}});
  // The answer takes 1000 ms and the close 10 ms, so this request is still out when the close
  // completes.
  adapter_->model().SetQuery(0xFF010002, OidAnswer{NDIS_STATUS_SUCCESS, {}, ~0u, 1000});
  uint8_t b[4];
  auto r = Request(NdisRequestQueryInformation, 0xFF010002, b, sizeof b);
  ASSERT_EQ(NdisOidRequest(g_binding, &r), NDIS_STATUS_PENDING);
  g_knobs.request_while_closing = true;
  ASSERT_EQ(protocol_->Unbind(*adapter_), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(g_seen.closing_request, NDIS_STATUS_CLOSING);
  EXPECT_TRUE(HasViolation("NdisOidRequest", "on a binding that is closing")) << Describe();
  EXPECT_TRUE(HasViolation("NdisCloseAdapterEx", "close completed with 1 OID request outstanding")) << Describe();
  EXPECT_EQ(adapter_->model().requests().size(), 1u);  // the refused query never reached the miniport
  sched::AdvanceMs(1000);
  // Only the first query completes through the handler. The refused one got its status from the
  // call itself and must not be completed a second time.
  EXPECT_EQ(g_seen.completions.size(), 1u);
  EXPECT_EQ(protocol_->OutstandingRequests(*adapter_), 0u);
}

TEST_F(ProtocolHost, AHaltUnbindsFirstAndAbortsTheRequestsStillPended) {
  ASSERT_EQ(protocol_->Bind(*adapter_), NDIS_STATUS_SUCCESS);
  adapter_->model().SetQuery(0xFF010002, OidAnswer{NDIS_STATUS_SUCCESS, {9}, ~0u, 3000});
  uint8_t b[4];
  auto r = Request(NdisRequestQueryInformation, 0xFF010002, b, sizeof b);
  ASSERT_EQ(NdisOidRequest(g_binding, &r), NDIS_STATUS_PENDING);
  // One third of the 3000 ms delay: the request is at the miniport and unanswered when the halt
  // comes.
  sched::AdvanceMs(1000);
  adapter_->Halt();
  EXPECT_FALSE(protocol_->Bound(*adapter_));
  ASSERT_EQ(g_seen.completions.size(), 1u);
  EXPECT_EQ(g_seen.completions[0], std::make_pair(&r, NDIS_STATUS_REQUEST_ABORTED));
  EXPECT_EQ(adapter_->model().pending_requests(), 0u);
  EXPECT_EQ(protocol_->OutstandingRequests(*adapter_), 0u);
  // Runs past the time the original answer was due, so a stale timer would show up as a second
  // completion.
  sched::AdvanceMs(3000);
  EXPECT_EQ(g_seen.completions.size(), 1u);  // the aborted answer does not come again
}

TEST_F(ProtocolHost, AnAdapterDestroyedUnderItsBindingsIsNotCalledAgain) {
  // The first pass closes its binding when the adapter goes away, the second leaves it open.
  // Either way the unload that follows must cope with an adapter that no longer exists.
  for (bool leave_open : {false, true}) {
    g_knobs.unbind_leaves_open = leave_open;
    ASSERT_EQ(protocol_->Bind(*adapter_), NDIS_STATUS_SUCCESS);
    adapter_.reset();
    EXPECT_EQ(HasViolation("ProtocolUnbindAdapterEx", "binding still open"), leave_open) << Describe();
    protocol_->Unload();
    g_knobs.unbind_leaves_open = false;
    std::string error;
    protocol_ = ProtocolDriver::FromEntry(Entry, &error);
    ASSERT_TRUE(protocol_) << error;
    // Rebuilds the adapter, so the next pass and TearDown find the fixture as SetUp left it.
    adapter_ = std::make_unique<WimaxHostAdapter>(*miniport_);
    ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
    // Needed because HasViolation searches everything recorded so far, so breaches must not reach
    // a later check.
    ClearViolations();
  }
}

// The bindings a halt unbinds are off the adapter: after a new Initialize() its status
// indications and completions reach no binding of a protocol since unloaded.
TEST_F(ProtocolHost, AHaltLeavesNoUnboundBindingOnTheAdapter) {
  ASSERT_EQ(protocol_->Bind(*adapter_), NDIS_STATUS_SUCCESS);
  adapter_->Halt();
  EXPECT_FALSE(protocol_->Bound(*adapter_));
  protocol_->Unload();
  protocol_.reset();
  ASSERT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
  // The bind and halt may already have added statuses, so the test compares with this count and
  // not with zero.
  const size_t before = g_seen.statuses.size();
  adapter_->model().Indicate(0x20000101, {1, 2, 3});
  EXPECT_EQ(g_seen.statuses.size(), before);
  std::string error;
  protocol_ = ProtocolDriver::FromEntry(Entry, &error);
  ASSERT_TRUE(protocol_) << error;
}

// A binding's status handler may close its binding or detach it: the delivery goes on.
TEST_F(ProtocolHost, AStatusHandlerMayDetachItsOwnSink) {
  // A bare sink attached to the adapter without a protocol driver. It counts its statuses and,
  // when told to, detaches itself in the middle of a delivery.
  struct Sink : ProtocolSink {
    HostAdapter* adapter = nullptr;
    bool detach = false;
    int seen = 0;
    bool OidComplete(NDIS_OID_REQUEST*, NDIS_STATUS) override { return false; }
    void Status(const NDIS_STATUS_INDICATION&) override {
      seen++;
      if (detach) adapter->DetachProtocol(this);
    }
  } a, b;
  a.adapter = b.adapter = adapter_.get();
  a.detach = true;
  adapter_->AttachProtocol(&a);
  adapter_->AttachProtocol(&b);
  NDIS_STATUS_INDICATION ind{};
  ind.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
  ind.StatusCode = 0x20000101;
  adapter_->Status(ind);
  // The first status reaches both sinks, though `a` detaches during it; the second finds only `b`.
  // That gives 1 and 2.
  adapter_->Status(ind);
  EXPECT_EQ(a.seen, 1);
  EXPECT_EQ(b.seen, 2);
  // `b` lives on this stack frame and the adapter outlives it, so leaving it attached would keep a
  // dangling pointer.
  adapter_->DetachProtocol(&b);
}

TEST_F(ProtocolHost, LoadsAProtocolByFileNameAndUnloadsItClean) {
  std::string error;
  auto module = ProtocolDriver::Load(TEST_PROTOCOL_PATH, &error);
  ASSERT_TRUE(module) << error;
  EXPECT_EQ(module->name(), u"TMODULE");
  EXPECT_TRUE(platform::io::NameExists(u"\\Global??\\TMODULE"));
  // The loaded driver's control device admits SYSTEM and administrators only.
  platform::io::SetProcessAccount(platform::io::Account::User);
  FILE_OBJECT* f = nullptr;
  EXPECT_EQ(platform::io::OpenFile(u"\\Global??\\TMODULE", &f), STATUS_ACCESS_DENIED);
  // The account is set for the whole process, so it goes back to System before anything else runs.
  platform::io::SetProcessAccount(platform::io::Account::System);
  // It refuses the adapter without opening it, as often as it is offered.
  EXPECT_EQ(module->Bind(*adapter_), NDIS_STATUS_FAILURE);
  EXPECT_EQ(module->Bind(*adapter_), NDIS_STATUS_FAILURE);
  module->Unload();
  EXPECT_FALSE(platform::io::NameExists(u"\\Device\\TMODULE"));
  EXPECT_TRUE(Violations().empty()) << Describe();

  EXPECT_FALSE(ProtocolDriver::Load("/nonexistent/wmx.so", &error));
  // A module that exists and has a DriverEntry but registers a miniport: the load must fail for
  // lack of a protocol, not for lack of a file.
  EXPECT_FALSE(ProtocolDriver::Load(TEST_MINIPORT_PATH, &error));
  EXPECT_EQ(error, "DriverEntry registered no protocol");
}

TEST_F(ProtocolHost, RegistrationRefusesIncompleteCharacteristics) {
  NDIS_HANDLE h = nullptr;
  auto c = Characteristics();
  // SetUp's protocol already holds the name TPROTO, so the base table needs another one. The
  // fourth case puts TPROTO back to provoke the name clash.
  RtlInitUnicodeString(&c.Name, u"OTHER");
  struct Case {
    void (*spoil)(NDIS_PROTOCOL_DRIVER_CHARACTERISTICS&);
    NDIS_STATUS status;
  } cases[] = {
      {[](NDIS_PROTOCOL_DRIVER_CHARACTERISTICS& x) { x.StatusHandlerEx = nullptr; }, NDIS_STATUS_FAILURE},
      {[](NDIS_PROTOCOL_DRIVER_CHARACTERISTICS& x) { x.Header.Type = NDIS_OBJECT_TYPE_DEFAULT; }, NDIS_STATUS_FAILURE},
      {[](NDIS_PROTOCOL_DRIVER_CHARACTERISTICS& x) { x.MajorNdisVersion = 5; }, NDIS_STATUS_BAD_VERSION},
      {[](NDIS_PROTOCOL_DRIVER_CHARACTERISTICS& x) { RtlInitUnicodeString(&x.Name, u"TPROTO"); }, NDIS_STATUS_FAILURE},
      {[](NDIS_PROTOCOL_DRIVER_CHARACTERISTICS&) {}, NDIS_STATUS_SUCCESS},
  };
  for (const auto& k : cases) {
    // Each case spoils a new copy, so exactly one thing is wrong at a time. The last case changes
    // nothing and succeeds, which shows that the base table itself is acceptable.
    auto x = c;
    k.spoil(x);
    EXPECT_EQ(NdisRegisterProtocolDriver(nullptr, &x, &h), k.status);
  }
  // Only the last case registered anything, so `h` is its handle and one call clears it.
  NdisDeregisterProtocolDriver(h);
  const UCHAR first = NdisGeneratePartialCancelId();
  EXPECT_NE(NdisGeneratePartialCancelId(), first);
}

}  // namespace
