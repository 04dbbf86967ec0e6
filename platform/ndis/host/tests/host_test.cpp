/*
 * Drives the host with a miniport that keeps the NDIS contract and checks states, counters,
 * returned buffers and the list of recorded violations. Most tests follow one path: load the
 * driver, build an adapter on it, Initialize (which leaves it paused), Restart, the work under
 * test, Halt, and Unload. The violations are shared by the whole process and compared after the
 * unload, since some leak checks run only then. Other tests make the initialise fail step by step,
 * compare the miniport's dynamic symbols with the program's, or provoke refusals and compare their
 * exact texts.
 */
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "platform/ndis/host/tests/host_fixture.h"
#include "sim/host/sim_host_adapter.h"

// The entry point of a miniport linked into this program, whose address goes to Driver::FromEntry;
// the other tests open the shared object instead.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

namespace host_test {
namespace {

namespace tm = test_miniport;

// Every path, on the virtual clock and again with DPCs, timers and work items on several
// worker threads (the run under ThreadSanitizer).
class EveryPath : public HostTest, public ::testing::WithParamInterface<sched::Mode> {};

TEST_P(EveryPath, LoadedMiniportRunsEveryPathWithoutLeaks) {
  const bool threaded = GetParam() == sched::Mode::Threaded;
  // SetUp has already chosen the virtual clock; this starts over in the mode under test, and must
  // come before the driver is loaded.
  Fresh(GetParam());
  auto driver = Load();
  ASSERT_TRUE(driver);
  {
    // The block destroys the adapter before the driver it refers to is unloaded.
    SimHostAdapter a(*driver, SimAdapterOptions{});
    ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
    const AdapterAttributes attrs = GetAdapterAttributes(a.handle());
    EXPECT_EQ(attrs.registration.AttributeFlags, 0x41u);
    EXPECT_EQ(attrs.registration.MiniportAdapterContext, a.context());
    EXPECT_EQ(attrs.general.MediaType, NdisMediumNative802_11);
    EXPECT_EQ(attrs.supported_oids.size(), 9u);
    ASSERT_EQ(attrs.station_attributes.size(), sizeof(DOT11_EXTSTA_ATTRIBUTES));
    EXPECT_EQ(reinterpret_cast<const DOT11_EXTSTA_ATTRIBUTES*>(attrs.station_attributes.data())->uScanSSIDListSize, 20u);
    const auto ports = Ports(a.handle());
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].number, 1u);
    EXPECT_TRUE(ports[0].active);

    ASSERT_EQ(a.Restart(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.state(), AdapterState::Running);

    // Sends in every delivery mode; the miniport checks that each list's elements (at most
    // 2,048 bytes) resolve to the frame's bytes, and completes with failure otherwise.
    uint64_t sent = 0;
    // Scatter-gather lists arrive inside the request, later in order, or later in reverse. The
    // miniport has to cope with all three without losing or mixing up a frame.
    for (SgDelivery mode : {SgDelivery::AtOnce, SgDelivery::LaterInOrder, SgDelivery::LaterReversed}) {
      SetSgDeliveryMode(a.handle(), mode);
      SendSpec s;
      s.frame = Frame(5000);
      s.pieces = 3;
      s.lists = 4;
      s.send_context = true;
      s.vlan = 2;
      s.priority = 5;
      a.Send(s);
      s.dispatch_level = true;
      s.resend = 2;  // each list goes again from inside its completion
      s.lists = 1;
      a.Send(s);
      // Four lists from the first send, and one list sent three times, the first time and two
      // resends: 7 completions for each mode, 21 in the end.
      sent += 4 + 3;
      // In the two later modes Send returns before the lists are complete. The result of the wait
      // is not looked at; the count after the loop reveals a missing completion.
      HostAdapter::WaitFor([&] { return a.sends_outstanding() == 0; }, 100);
    }
    EXPECT_EQ(a.sends_completed(), sent);
    for (NDIS_STATUS st : a.completion_statuses()) EXPECT_EQ(st, NDIS_STATUS_SUCCESS);

    // Receive return policies.
    a.SetReturnPolicy(ReturnPolicy::Inside);
    EXPECT_EQ(Indicate(a, 2).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.receives_held(), 0u);
    a.SetReturnPolicy(ReturnPolicy::AtOnce);
    Indicate(a, 3);
    // On the virtual clock the returning DPC cannot run before the scheduler is asked to, so the
    // count is exact. With worker threads it may already have run, and only the state after
    // WaitIdle is certain.
    if (!threaded) {
      EXPECT_EQ(a.receives_held(), 3u);  // until the DPC runs
    }
    sched::WaitIdle();
    EXPECT_EQ(a.receives_held(), 0u);
    a.SetReturnPolicy(ReturnPolicy::Later);
    Indicate(a, 2);
    a.SetReturnPolicy(ReturnPolicy::Never);
    Indicate(a, 1);
    sched::AdvanceMs(50);
    // Two lists held under Later and one under Never. Passing time frees neither kind, while
    // ReturnHeld gives back both.
    EXPECT_EQ(a.receives_held(), 3u);
    a.ReturnHeld();
    EXPECT_EQ(a.receives_held(), 0u);
    EXPECT_EQ(Indicate(a, 2, true).status, NDIS_STATUS_SUCCESS);  // the resources flag: never held
    EXPECT_EQ(a.receives_held(), 0u);
    const auto rx = a.receives();
    // 2 + 3 + 2 + 1 + 2 receives, one sum over the five indications above, so index 9 is the last
    // one with the resources flag.
    ASSERT_EQ(rx.size(), 10u);
    EXPECT_EQ(rx[0].data.size(), 256u);
    EXPECT_EQ(rx[1].data.size(), 252u);
    EXPECT_EQ(rx[1].priority, 1u);
    EXPECT_EQ(rx[1].vlan, 1u);
    EXPECT_EQ(rx[0].irql, DISPATCH_LEVEL);
    ASSERT_TRUE(rx[0].has_receive_context);
    EXPECT_EQ(rx[0].receive_context.lRSSI, -55);
    EXPECT_EQ(rx[9].flags & NDIS_RECEIVE_FLAGS_RESOURCES, NDIS_RECEIVE_FLAGS_RESOURCES);

    // OIDs: a query, a pended set, the private method OID with its envelope.
    OidResult q = a.Query(tm::kOidVendorDriverVersion, 2);
    // Two bytes cannot hold the 4-byte version: the request fails and names the size it needs, and
    // the next query uses that size.
    EXPECT_EQ(q.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(q.bytes_needed, 4u);
    q = a.Query(tm::kOidVendorDriverVersion, 4);
    EXPECT_EQ(q.bytes_written, 4u);
    EXPECT_EQ(q.buffer, Words({tm::kVendorDriverVersion}));
    const OidResult pended = a.Set(tm::kOidPend, Words({7}));
    EXPECT_TRUE(pended.pended);
    EXPECT_EQ(pended.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(pended.bytes_read, 4u);
    // With 20 passed in, the answer is 40 bytes, 20 more than that; the word at byte 8 then holds
    // 32, the 40 less its first 8.
    const OidResult echo = a.PrivateMethod(tm::kOidEcho, 1, {}, 20, true);
    ASSERT_EQ(echo.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(echo.bytes_written, 40u);
    uint32_t total;
    std::memcpy(&total, echo.buffer.data() + 8, 4);
    EXPECT_EQ(total, 32u);
    EXPECT_EQ(a.Method(0x12345678, {}, 4).status, NDIS_STATUS_NOT_SUPPORTED);

    // Status indications, decoded.
    a.Set(tm::kOidStatus, Words({static_cast<uint32_t>(NDIS_STATUS_DOT11_SCAN_CONFIRM), 0, 0}));
    // Builds the OID's input as status, port 1 and six bytes of buffer. The first two bytes, 08
    // 00, are read low byte first and printed as private 0x0008, and the length printed covers all
    // six.
    auto wrapped = Words({static_cast<uint32_t>(NDIS_STATUS_MEDIA_SPECIFIC_INDICATION), 1});
    for (uint8_t b : {0x08, 0x00, 0x02, 0x00, 0xAA, 0xBB}) wrapped.push_back(b);
    a.Set(tm::kOidStatus, wrapped);
    const auto log = a.status_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].name, "NDIS_STATUS_DOT11_SCAN_CONFIRM");
    EXPECT_EQ(log[0].buffer.size(), 4u);
    EXPECT_EQ(log[1].Text(), "NDIS_STATUS_MEDIA_SPECIFIC_INDICATION port 1 private 0x0008, 6 bytes");

    // Check for hang each second; a hung answer resets, completed from a work item.
    const uint64_t checks = a.hang_checks();
    sched::AdvanceMs(3000);
    sched::WaitIdle();
    EXPECT_EQ(a.hang_checks(), checks + 3);
    // The next check, a second later, answers that the miniport hangs. The reset must be both
    // started and completed, hence the count of 1 and no reset pending.
    a.Set(tm::kOidHang, {});
    sched::AdvanceMs(1000);
    sched::WaitIdle();
    EXPECT_EQ(a.resets(), 1u);
    EXPECT_FALSE(a.reset_pending());

    a.DevicePnPEvent(NdisDevicePnPEventPowerProfileChanged, Words({1}));
    ASSERT_EQ(a.Pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.state(), AdapterState::Paused);
    // A send while paused is completed at once with NDIS_STATUS_PAUSED (not a violation).
    SendSpec late;
    late.frame = Frame(100);
    a.Send(late);
    // Read without waiting, because a paused miniport completes the list inside the send.
    EXPECT_EQ(a.completion_statuses().back(), NDIS_STATUS_PAUSED);
    a.Restart();
    a.Shutdown();
    EXPECT_EQ(a.state(), AdapterState::ShutDown);
    // The halt still follows a shutdown; shutting down by itself releases nothing that the pool
    // counts below could rely on.
    a.Halt();
  }
  driver->Unload();
  EXPECT_EQ(Violations().size(), 0u) << Describe(Violations());
  // Leaves threaded mode before the pool counts are read, and gives the next test the virtual
  // clock.
  sched::Reset(sched::Mode::Virtual);
  for (ULONG tag : {PoolTag("TmCx"), PoolTag("TmNb"), PoolTag("TmRx"), PoolTag("TmTm"), PoolTag("TmLa")})
    EXPECT_EQ(pool_outstanding(tag), 0u) << platform::PoolTagText(tag);
}

INSTANTIATE_TEST_SUITE_P(Modes, EveryPath, ::testing::Values(sched::Mode::Virtual, sched::Mode::Threaded),
                         [](const ::testing::TestParamInfo<sched::Mode>& i) {
                           return std::string(i.param == sched::Mode::Virtual ? "VirtualClock" : "Threaded");
                         });

TEST_F(HostTest, PendedPauseWaitsForPauseComplete) {
  auto driver = Load();
  // The second argument tells the miniport to answer the pause with pending and complete it later.
  SimHostAdapter a(*driver, WithFault(tm::kNone, 1));
  ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
  a.Restart();
  const sched::Ticks before = sched::Now();
  EXPECT_EQ(a.Pause(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a.state(), AdapterState::Paused);
  // At least 10 ms on the scheduler's clock must have passed inside Pause, which shows that it
  // waited for the completion and did not return on the pending status.
  EXPECT_GE(sched::Now() - before, 10 * sched::kTicksPerMs);
  a.Halt();
  driver->Unload();
  EXPECT_EQ(Violations().size(), 0u) << Describe(Violations());
}

// A pended restart ends as its completion says: running, or paused with the failure.
TEST_F(HostTest, PendedRestartEndsWithTheStatusOfItsCompletion) {
  auto driver = Load();
  // 1 makes the pended restart complete with success, 2 with failure. After the failure the
  // adapter is halted straight from paused, which must also leave no violation.
  for (const uint32_t pend : {1u, 2u}) {
    SimAdapterOptions o;
    o.registry = [=](ConfigStore& r) { r.SetInt(tm::kPendRestartValue, pend); };
    SimHostAdapter a(*driver, o);
    ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
    const bool fails = pend == 2;
    EXPECT_EQ(a.Restart(), fails ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS) << pend;
    EXPECT_EQ(a.state(), fails ? AdapterState::Paused : AdapterState::Running) << pend;
    a.Halt();
  }
  driver->Unload();
  EXPECT_EQ(Violations().size(), 0u) << Describe(Violations());
}

TEST_F(HostTest, SeveralAdaptersOnOneDriverAndTheCheckCanBeSwitchedOff) {
  auto driver = Load();
  SimAdapterOptions quiet;
  quiet.family = sim::device::Family::Brisel;
  quiet.check_for_hang = false;
  SimHostAdapter a(*driver, SimAdapterOptions{}), b(*driver, quiet);
  ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(b.Initialize(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(b.device().family(), sim::device::Family::Brisel);
  // Port numbers are counted for each adapter: the second adapter's first port is 1 again.
  EXPECT_EQ(Ports(b.handle())[0].number, 1u);
  sched::AdvanceMs(2500);
  // 2500 ms hold two whole seconds and therefore two checks; the adapter with the check switched
  // off gets none.
  EXPECT_EQ(a.hang_checks(), 2u);
  EXPECT_EQ(b.hang_checks(), 0u);
  a.Halt();  // out of order: its pool-by-tag check waits for the driver's unload
  b.Halt();
  driver->Unload();
  EXPECT_EQ(Violations().size(), 0u) << Describe(Violations());
}

// The host puts the adapter on the device its factory built, in the window it assigned,
// and lets the device go with the adapter; the simulated adapter's models go before it.
TEST_F(HostTest, AdapterSitsOnTheDeviceItsFactoryBuilt) {
  auto driver = Load();
  // A weak pointer watches the device without keeping it alive, so its expiry shows when the
  // adapter lets go.
  std::weak_ptr<BusDevice> built;
  uint64_t window = 0;
  {
    // The factory runs inside the constructor, which is why the device and its window can be
    // examined before Initialize.
    HostAdapter a(*driver, AdapterOptions{}, [&](uint64_t window_base) {
      window = window_base;
      auto d = std::make_shared<sim::device::SimAdapter>(sim::device::Family::Tolvar, window_base);
      built = d;
      return std::shared_ptr<BusDevice>(d);
    });
    ASSERT_FALSE(built.expired());
    EXPECT_EQ(AttachedDevice(a.handle()), built.lock().get());
    EXPECT_EQ(built.lock()->WindowBase(), window);
    ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
    a.Halt();
    // Halting does not release the device; the end of the block, where the adapter is destroyed,
    // does.
    EXPECT_FALSE(built.expired());
  }
  EXPECT_TRUE(built.expired());

  bool device_alive_at_model_end = false;
  struct Model {
    sim::device::SimAdapter& device;
    bool* alive;
    ~Model() { *alive = device.family() == sim::device::Family::Brisel; }
  };
  {
    SimAdapterOptions o;
    o.family = sim::device::Family::Brisel;
    o.device_models = [&](sim::device::SimAdapter& d) {
      // The host holds the models as shared_ptr<void>; the cast keeps the original deleter, so
      // ~Model still runs when the last owner lets go.
      return std::static_pointer_cast<void>(std::make_shared<Model>(Model{d, &device_alive_at_model_end}));
    };
    SimHostAdapter b(*driver, o);
    EXPECT_EQ(AttachedDevice(b.handle()), &b.device());
    EXPECT_EQ(b.device().family(), sim::device::Family::Brisel);
  }
  EXPECT_TRUE(device_alive_at_model_end);
  driver->Unload();
  EXPECT_EQ(Violations().size(), 0u) << Describe(Violations());
}

TEST_F(HostTest, DriverEntryLinkedIntoTheProgram) {
  std::string error;
  auto driver = Driver::FromEntry(&DriverEntry, &error);
  ASSERT_TRUE(driver) << error;
  // No shared object was opened, so there is no library handle to give.
  EXPECT_EQ(driver->library(), nullptr);
  SimHostAdapter a(*driver, SimAdapterOptions{});
  ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
  a.Restart();
  SendSpec s;
  s.frame = Frame(300);
  a.Send(s);
  EXPECT_EQ(a.sends_completed(), 1u);
  a.Halt();
  driver->Unload();
  EXPECT_EQ(Violations().size(), 0u) << Describe(Violations());
}

TEST_F(HostTest, InjectedSendPathFailuresCompleteTheList) {
  auto driver = Load();
  SimHostAdapter a(*driver, SimAdapterOptions{});
  ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
  a.Restart();
  SendSpec s;
  s.frame = Frame(300);
  s.lists = 3;
  // Fails the second scatter-gather request from here on. Only the second of the three lists may
  // complete with NDIS_STATUS_RESOURCES; the lists around it go through, and the statuses keep the
  // order of sending.
  FailNth(ObjectKind::SgList, 2);
  a.Send(s);
  EXPECT_EQ(a.completion_statuses(),
            (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_RESOURCES, NDIS_STATUS_SUCCESS}));
  a.Halt();
  driver->Unload();
  EXPECT_EQ(Violations().size(), 0u) << Describe(Violations());
}

TEST_F(HostTest, LoadFailuresAreReported) {
  std::string error;
  EXPECT_FALSE(Driver::Load("/nonexistent/miniport.so", &error));
  EXPECT_NE(error.find("miniport.so"), std::string::npos);
}

// Every fallible call of the initialise, failed in turn, leaves nothing behind: the
// host's halt-time checks after a failed initialise find nothing.
TEST_F(HostTest, FailureAtEachStepOfInitialiseLeavesNothingBehind) {
  auto driver = Load();
  // One way of making a step fail. `fail` takes the number k of the step, counted from 1, and
  // `steps` is the least number of failures the way must produce.
  struct Way {
    const char* name;
    std::function<void(uint64_t)> fail;
    unsigned steps;  // fallible steps of this way in the test miniport's initialise
  };
  // PoolFailAfter takes the number of allocations to let through first, hence k - 1: for k = 1 the
  // very first one fails.
  const Way ways[] = {
      {"NDIS object", [](uint64_t k) { FailNthCall(k); }, 26},
      {"pool allocation", [](uint64_t k) { platform::PoolFailAfter(k - 1, 1); }, 19},
      {"shared memory", [](uint64_t k) { SharedMemoryFailNth(k); }, 1},
      {"receive buffers", [](uint64_t k) { platform::PoolFailNthOfTag(PoolTag("TmRx"), k); }, tm::kRxLists},
  };
  for (const Way& way : ways) {
    unsigned failures = 0;
    // k moves the failure one step further each time. Once it lies beyond the last fallible step,
    // the initialise succeeds and the loop ends; 100 is only a bound for a way that would keep
    // failing. A new adapter is built for each k.
    for (uint64_t k = 1; k < 100; k++) {
      SimHostAdapter a(*driver, SimAdapterOptions{});
      // Armed after the adapter is constructed, so that counting starts with the steps of
      // Initialize.
      way.fail(k);
      const NDIS_STATUS st = a.Initialize();
      // Disarmed before the halt: a failure that was not reached would otherwise strike there or
      // in the next round.
      ClearInjectedFailures();
      platform::PoolClearFaults();
      SharedMemoryFailNth(0);
      if (st == NDIS_STATUS_SUCCESS) {
        a.Halt();
        break;
      }
      failures++;
      // Checked after every step, so that the message names the way and the step that left
      // something behind.
      ASSERT_EQ(Violations().size(), 0u) << way.name << " " << k << "\n" << Describe(Violations());
    }
    // Catches an injection that had no effect: the initialise would succeed at k = 1 and the loop
    // would end with 0 failures.
    EXPECT_GE(failures, way.steps) << way.name;
  }
  driver->Unload();
  EXPECT_EQ(Violations().size(), 0u) << Describe(Violations());
}

// ---- One copy of the platform ------------------------------------------------------------

struct DynamicSymbols {
  // Thread-locals apart: dlsym gives the calling thread's instance, which lies in no
  // object's mapping for dladdr to name.
  std::set<std::string> defined, undefined, definedTls, undefinedTls;
};

// Reads a 64-bit ELF file whole, finds its dynamic symbol table through the section headers, and
// sorts the names by defined or undefined and by thread-local or not. A file that is missing or
// shorter than an ELF header gives four empty sets, so callers must check that something was
// found.
DynamicSymbols ReadDynamicSymbols(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  DynamicSymbols r;
  if (image.size() < sizeof(Elf64_Ehdr)) return r;
  auto* eh = reinterpret_cast<const Elf64_Ehdr*>(image.data());
  auto* sh = reinterpret_cast<const Elf64_Shdr*>(image.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; i++) {
    if (sh[i].sh_type != SHT_DYNSYM) continue;
    // For a symbol table, sh_link is the index of the section that holds its names; st_name is an
    // offset into that section.
    const char* names = image.data() + sh[sh[i].sh_link].sh_offset;
    auto* syms = reinterpret_cast<const Elf64_Sym*>(image.data() + sh[i].sh_offset);
    // Starts at 1 because entry 0 of an ELF symbol table is reserved and names nothing.
    for (size_t s = 1; s < sh[i].sh_size / sizeof(Elf64_Sym); s++) {
      const Elf64_Sym& y = syms[s];
      const int bind = ELF64_ST_BIND(y.st_info);
      if (bind == STB_LOCAL) continue;
      const bool tls = ELF64_ST_TYPE(y.st_info) == STT_TLS;
      if (y.st_shndx == SHN_UNDEF) {
        // Weak undefined symbols are left out: they may stay unresolved at run time, and the test
        // would then fail on a name that does not have to resolve.
        if (bind != STB_WEAK) (tls ? r.undefinedTls : r.undefined).insert(names + y.st_name);
      } else if (tls) {
        r.definedTls.insert(names + y.st_name);
      } else if (ELF64_ST_TYPE(y.st_info) == STT_FUNC || ELF64_ST_TYPE(y.st_info) == STT_OBJECT) {
        r.defined.insert(names + y.st_name);
      }
    }
  }
  return r;
}

TEST_F(HostTest, MiniportImportsTheOneCopyOfThePlatform) {
  const DynamicSymbols syms = ReadDynamicSymbols(TEST_MINIPORT_PATH);
  // With DriverEntry as the only export, platform code compiled into the miniport by mistake would
  // show up here as further defined names.
  EXPECT_EQ(syms.defined, std::set<std::string>{"DriverEntry"});
  ASSERT_FALSE(syms.undefined.empty());
  auto driver = Load();
  ASSERT_TRUE(driver);
  Dl_info self{};
  // Asks which loaded object contains sched::Now. Its file name stands for the platform in the
  // comparisons below.
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&sched::Now), &self));
  size_t from_platform = 0;
  for (const std::string& name : syms.undefined) {
    // Searches the process's global scope, the one the loader resolves the miniport's imports
    // from; dladdr then names the object the address lies in.
    void* p = dlsym(RTLD_DEFAULT, name.c_str());
    Dl_info info{};
    ASSERT_TRUE(p && dladdr(p, &info)) << name << " does not resolve";
    const std::string object = info.dli_fname ? info.dli_fname : "";
    if (object == self.dli_fname) {
      from_platform++;
      continue;
    }
    // Whatever does not come from the platform's object may come only from the C and C++ runtime
    // or a sanitizer's runtime.
    const bool runtime = object.find("libc.so") != std::string::npos || object.find("libm.so") != std::string::npos ||
                         object.find("libgcc_s") != std::string::npos || object.find("ld-linux") != std::string::npos ||
                         object.find("libstdc++") != std::string::npos || object.find("libasan") != std::string::npos ||
                         object.find("libubsan") != std::string::npos || object.find("libtsan") != std::string::npos;
    EXPECT_TRUE(runtime) << name << " resolves to " << object;
  }
  // Keeps the loop from passing on runtime symbols alone, as it would if the miniport took nothing
  // from the platform.
  EXPECT_GT(from_platform, 30u);
  // The platform's thread-locals (the IRQL and held-lock state the inline spin locks
  // keep) come from this program too.
  const DynamicSymbols program = ReadDynamicSymbols(self.dli_fname);
  for (const std::string& name : syms.undefinedTls) EXPECT_TRUE(program.definedTls.count(name)) << name;
  // Its allocations are in this program's per-tag count.
  SimHostAdapter a(*driver, SimAdapterOptions{});
  ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
  EXPECT_GT(pool_outstanding(tm::kContextTag), 0u);
  EXPECT_EQ(platform::PoolOutstanding(PoolTag("TmRx")).blocks, tm::kRxLists);
  a.Halt();
  // The context is gone after the halt already, without waiting for the driver's unload.
  EXPECT_EQ(pool_outstanding(tm::kContextTag), 0u);
}

// ---- Threaded mode -------------------------------------------------------------------------

TEST_F(HostTest, ThreadedSendsAndReturnsFromSeveralThreads) {
  Fresh(sched::Mode::Threaded);
  auto driver = Load();
  {
    SimHostAdapter a(*driver, SimAdapterOptions{});
    ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
    a.Restart();
    SetSgDeliveryMode(a.handle(), SgDelivery::LaterInOrder);
    a.SetReturnPolicy(ReturnPolicy::Later);
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::thread> threads;
    // Each thread takes t by value, as the loop goes on changing it, and sends frames of its own
    // length: 200, 240, 280 and 320 bytes. Odd rounds send at dispatch level, and every tenth
    // round returns held receives while the main thread is still indicating new ones.
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          SendSpec s;
          s.frame = Frame(200 + 40 * t);
          s.pieces = 2;
          s.dispatch_level = i % 2;
          a.Send(s);
          if (i % 10 == 0) a.ReturnHeld();
        }
      });
    for (int i = 0; i < 5; i++) {
      Indicate(a, 4);
      // A condition that is never true turns WaitFor into a plain delay, which spreads the
      // indications over the time the threads are sending.
      HostAdapter::WaitFor([&] { return false; }, 2);
    }
    for (auto& t : threads) t.join();
    // Joining the threads only ends the submitting; lists delivered later may still be on their
    // way to completion.
    ASSERT_TRUE(HostAdapter::WaitFor([&] { return a.sends_outstanding() == 0; }, 1000));
    // Takes back what was indicated after the threads' last return. The pause below waits for
    // lists the host holds, and nobody else would return them.
    a.ReturnHeld();
    EXPECT_EQ(a.sends_completed(), uint64_t{kThreads * kEach});
    EXPECT_EQ(a.Pause(), NDIS_STATUS_SUCCESS);
    a.Halt();
  }
  driver->Unload();
  EXPECT_EQ(Violations().size(), 0u) << Describe(Violations());
  sched::Reset(sched::Mode::Virtual);
}

// A miniport that keeps the OID, port and pause rules: answers shorter than their buffer
// leave the rest as the host filled it, indications name allocated ports, and a pause waits
// for the received lists the host still holds.
TEST_F(HostTest, AnswersIndicationsAndPausesThatKeepTheRulesAreNotReported) {
  auto driver = Load();
  {
    SimHostAdapter a(*driver, SimAdapterOptions{});
    ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
    a.Restart();
    const OidResult q = a.Query(tm::kOidVendorDriverVersion, 16);
    ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(q.bytes_written, 4u);
    // Only the four bytes the miniport claims are compared; the other twelve still hold what the
    // host put there.
    EXPECT_EQ(std::vector<uint8_t>(q.buffer.begin(), q.buffer.begin() + 4), Words({tm::kVendorDriverVersion}));
    EXPECT_EQ(a.PrivateMethod(tm::kOidEcho, 1, {}, 24, true).bytes_written, 44u);
    EXPECT_EQ(a.Method(tm::kOidCount, Words({1}), 12).bytes_written, 8u);
    EXPECT_EQ(a.Set(tm::kOidIndicate, Words({1, 0, 1, 1})).status, NDIS_STATUS_SUCCESS);  // the port it allocated
    a.Set(tm::kOidStatus, Words({static_cast<uint32_t>(NDIS_STATUS_LINK_STATE), 1}));
    sched::WaitIdle();
    a.SetReturnPolicy(ReturnPolicy::Later);
    Indicate(a, 2);
    // The lists come back while the pause is pending, and only then does it complete.
    sched::QueueWork(DISPATCH_LEVEL, [&] { a.ReturnHeld(); });
    EXPECT_EQ(a.Pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.receives_held(), 0u);
    a.Halt();
  }
  driver->Unload();
  EXPECT_EQ(Violations().size(), 0u) << Describe(Violations());
}

// The host sends no OID where NDIS sends none: before initialise, after halt or shutdown.
TEST_F(HostTest, NoOidIsSentOutsideTheStatesNdisSendsThem) {
  auto driver = Load();
  {
    SimHostAdapter a(*driver, SimAdapterOptions{});
    EXPECT_EQ(a.Query(tm::kOidVendorDriverVersion, 4).status, NDIS_STATUS_FAILURE);
    ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
    // After Initialize the adapter is paused, and requests are allowed in that state.
    EXPECT_EQ(a.Query(tm::kOidVendorDriverVersion, 4).status, NDIS_STATUS_SUCCESS);  // paused
    a.Halt();
    EXPECT_EQ(a.Query(tm::kOidVendorDriverVersion, 4).status, NDIS_STATUS_FAILURE);
  }
  driver->Unload();
  const auto v = Violations();
  // The two refusals, before the initialise and after the halt, are recorded as violations too.
  // They stand in the order of the calls, and the first text shows that an adapter not yet
  // initialised counts as halted.
  ASSERT_EQ(v.size(), 2u) << Describe(v);
  for (const Violation& x : v) EXPECT_EQ(x.call, "MiniportOidRequest");
  EXPECT_EQ(v[0].what, "host: OID 0x00010116 not sent in state halted");
}

// The road to D3 pauses the running adapter and sends the two power requests; in D3 the host
// sends no other request, no restart and no check for hang; back in D0 the adapter runs again.
// A low power set while running, outside the road, is not sent either.
TEST_F(HostTest, LowPowerGetsOnlyThePowerRequests) {
  auto driver = Load();
  {
    SimHostAdapter a(*driver, SimAdapterOptions{});
    ASSERT_EQ(a.Initialize(), NDIS_STATUS_SUCCESS);
    a.Restart();
    // The adapter is still running here: the request is refused before it gets to the miniport,
    // and the power state stays at D0.
    EXPECT_EQ(a.Set(tm::kOidPnpSetPower, Words({NdisDeviceStateD3})).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(a.power_state(), NdisDeviceStateD0);
    // Unlike the bare request above, SetPower pauses the adapter first and then sends the power
    // requests.
    const OidResult d3 = a.SetPower(NdisDeviceStateD3);
    EXPECT_EQ(d3.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(d3.bytes_read, 4u);
    EXPECT_EQ(a.state(), AdapterState::Paused);
    EXPECT_EQ(a.power_state(), NdisDeviceStateD3);
    EXPECT_EQ(a.Query(tm::kOidPnpQueryPower, 4).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.Query(tm::kOidVendorDriverVersion, 4).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(a.Restart(), NDIS_STATUS_FAILURE);
    const uint64_t checks = a.hang_checks();
    // Five seconds would bring five checks for hang in D0; in D3 the count must not move.
    sched::AdvanceMs(5000);
    sched::RunPending();
    EXPECT_EQ(a.hang_checks(), checks);
    // The way back also restarts the adapter, so no Restart is needed before the next query.
    EXPECT_EQ(a.SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.state(), AdapterState::Running);
    EXPECT_EQ(a.power_state(), NdisDeviceStateD0);
    EXPECT_EQ(a.Query(tm::kOidVendorDriverVersion, 4).status, NDIS_STATUS_SUCCESS);
    a.Halt();
  }
  driver->Unload();
  const auto v = Violations();
  std::vector<std::string> what;
  for (const Violation& x : v) what.push_back(x.call + ": " + x.what);
  // The whole list is compared, in the order of the calls: the three refusals provoked above and
  // nothing else, so neither the power query in D3 nor the way back to D0 is reported.
  EXPECT_EQ(what, (std::vector<std::string>{
                      "MiniportOidRequest: host: OID_PNP_SET_POWER to D3 not sent in state running",
                      "MiniportOidRequest: host: OID 0x00010116 not sent in low power (D3)",
                      "MiniportRestart: host: restart in low power (D3)",
                  }));
}

}  // namespace
}  // namespace host_test
