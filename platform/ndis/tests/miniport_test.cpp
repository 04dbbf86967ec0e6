// The miniport's hardware side of the NDIS stand-in, with a small fake device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"

namespace {

using namespace platform::ndis;

// A device held in plain arrays: 256 bytes of configuration space, a 4 KiB register window at
// 0xE0000000 and an interrupt line. Its members are public so that tests can set the hardware
// state and look at it without going through the platform.
class FakeDevice : public BusDevice {
 public:
  ULONG ConfigRead(ULONG offset, void* buffer, ULONG length) override {
    if (offset >= 256) return 0;
    // Clips an access that runs over the end: offset 254 with length 4 transfers 2 bytes, and the
    // count returned says so.
    ULONG n = std::min<ULONG>(length, 256 - offset);
    memcpy(buffer, config + offset, n);
    return n;
  }
  ULONG ConfigWrite(ULONG offset, const void* buffer, ULONG length) override {
    if (offset >= 256) return 0;
    ULONG n = std::min<ULONG>(length, 256 - offset);
    memcpy(config + offset, buffer, n);
    return n;
  }
  // Offsets are in bytes and regs holds 32-bit words, so offset 0x104 is regs[65]. The 0x400 words
  // cover exactly the 0x1000 bytes of WindowLength; the index is not checked here, so callers must
  // stay within the window.
  ULONG RegisterRead(ULONG offset) override { return regs[offset / 4]; }
  void RegisterWrite(ULONG offset, ULONG value) override { regs[offset / 4] = value; }
  uint64_t WindowBase() const override { return 0xE0000000; }
  ULONG WindowLength() const override { return 0x1000; }
  // Reports a level, not an event: it stays true until a handler or a test clears asserted.
  bool LineAsserted() override { return asserted; }
  void SetMessageSignalled(bool on) override { message = on; }
  uint8_t config[256] = {};
  ULONG regs[0x400] = {};
  bool asserted = false;
  bool message = false;
};

struct Counts {
  // The value -1 means the handler has not run, which no real IRQL can be mistaken for.
  int isr = 0, dpc = 0, irql_in_isr = -1, irql_in_dpc = -1;
  FakeDevice* dev = nullptr;
};
// Global because the handlers are plain functions and ignore their context argument. SetUp resets
// it and points dev at the fixture's device before an interrupt can reach Isr.
Counts g;

BOOLEAN Isr(NDIS_HANDLE, BOOLEAN* queue, ULONG*) {
  g.isr++;
  g.irql_in_isr = sched::CurrentIrql();
  // Quiets the device, as the line would otherwise stay asserted after the handler returns.
  g.dev->asserted = false;
  *queue = TRUE;
  return TRUE;
}
void Dpc(NDIS_HANDLE, PVOID, PVOID, PVOID) {
  g.dpc++;
  g.irql_in_dpc = sched::CurrentIrql();
}
// The message handlers forward to the line ones, so a test reads the same counters whichever kind
// was connected.
BOOLEAN MsgIsr(NDIS_HANDLE c, ULONG, BOOLEAN* q, ULONG* t) { return Isr(c, q, t); }
void MsgDpc(NDIS_HANDLE c, ULONG, PVOID, PVOID, PVOID) { Dpc(c, nullptr, nullptr, nullptr); }

// Fills in both kinds of handler. Setting MsiSupported does not by itself choose messages: the
// tests get a line interrupt unless the adapter was told to offer messages.
NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS Chars() {
  NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS c{};
  c.Header = {NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT, NDIS_MINIPORT_INTERRUPT_REVISION_1,
              NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1};
  c.InterruptHandler = Isr;
  c.InterruptDpcHandler = Dpc;
  c.MsiSupported = TRUE;
  c.MessageInterruptHandler = MsgIsr;
  c.MessageInterruptDpcHandler = MsgDpc;
  return c;
}

class MiniportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scheduler is reset before the device is attached, so each test starts without the IRQL
    // or queued work of the one before.
    sched::Reset();
    g = Counts{};
    g.dev = &dev_;
    AttachDevice(adapter_.handle(), &dev_);
  }
  // Detaches first, because dev_ is declared after adapter_ and so is destroyed before it.
  void TearDown() override { AttachDevice(adapter_.handle(), nullptr); }
  Adapter adapter_;
  FakeDevice dev_;
};

TEST_F(MiniportTest, MappedWindowReachesTheDevice) {
  PVOID va = nullptr;
  NDIS_PHYSICAL_ADDRESS pa;
  // The mapping starts 0x100 into the device window, so regs + 1, which is byte 4, must arrive at
  // device offset 0x104.
  pa.QuadPart = 0xE0000000 + 0x100;
  ASSERT_EQ(NdisMMapIoSpace(&va, adapter_.handle(), pa, 0x200), NDIS_STATUS_SUCCESS);
  auto* regs = static_cast<volatile ULONG*>(va);
  WRITE_REGISTER_ULONG(regs + 1, 0x1234);
  EXPECT_EQ(dev_.regs[0x104 / 4], 0x1234u);
  EXPECT_EQ(READ_REGISTER_ULONG(regs + 1), 0x1234u);
  // Word 0x80 is byte 0x200, the first one past the mapping. A death test runs its statement in a
  // child process, so the mapping is still there for the lines that follow.
  EXPECT_DEATH(READ_REGISTER_ULONG(regs + 0x80), "outside every mapped window");
  NdisMUnmapIoSpace(adapter_.handle(), va, 0x200);
  EXPECT_EQ(MappedWindowCount(), 0);
  // Starts inside the device window, but 0xF00 + 0x200 = 0x1100 passes its length of 0x1000.
  pa.QuadPart = 0xE0000F00;
  EXPECT_EQ(NdisMMapIoSpace(&va, adapter_.handle(), pa, 0x200), NDIS_STATUS_RESOURCES) << "past the BAR";
}

// The register path finds its window from the address alone; every access outside a
// live window, even by one byte, stays fatal.
TEST_F(MiniportTest, RegisterAccessOutsideALiveWindowIsFatal) {
  PVOID a = nullptr, b = nullptr;
  NDIS_PHYSICAL_ADDRESS pa;
  pa.QuadPart = 0xE0000000;
  ASSERT_EQ(NdisMMapIoSpace(&a, adapter_.handle(), pa, 0x200), NDIS_STATUS_SUCCESS);
  // Leaves a gap: the first mapping covers offsets 0x000 to 0x1FF and the second 0x800 to 0x8FF.
  pa.QuadPart = 0xE0000800;
  ASSERT_EQ(NdisMMapIoSpace(&b, adapter_.handle(), pa, 0x100), NDIS_STATUS_SUCCESS);
  auto* ra = static_cast<volatile ULONG*>(a);
  auto* rb = static_cast<volatile ULONG*>(b);
  WRITE_REGISTER_ULONG(ra + 0x7F, 0x11);  // the last word of each window
  WRITE_REGISTER_ULONG(rb + 0x3F, 0x22);
  EXPECT_EQ(dev_.regs[0x1FC / 4], 0x11u);
  EXPECT_EQ(dev_.regs[0x8FC / 4], 0x22u);
  // A four-byte read at 0x1FE ends at 0x201, two bytes past the mapping. The address is unaligned
  // as well, but the expected message is the one about the window.
  auto* straddle = reinterpret_cast<volatile ULONG*>(reinterpret_cast<volatile UCHAR*>(a) + 0x1FE);
  EXPECT_DEATH(READ_REGISTER_ULONG(straddle), "outside every mapped window");
  EXPECT_DEATH(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(reinterpret_cast<volatile UCHAR*>(a) + 2)),
               "unaligned register read");
  // Word 0x40 is byte 0x100, directly behind the second mapping; the next check reads the word
  // directly before the first.
  EXPECT_DEATH(WRITE_REGISTER_ULONG(rb + 0x40, 0), "outside every mapped window");
  EXPECT_DEATH(READ_REGISTER_ULONG(ra - 1), "outside every mapped window");
  static volatile ULONG ordinary = 0;
  EXPECT_DEATH(READ_REGISTER_ULONG(&ordinary), "outside every mapped window");
  NdisMUnmapIoSpace(adapter_.handle(), a, 0x200);
  EXPECT_DEATH(READ_REGISTER_ULONG(ra), "outside every mapped window") << "unmapped";
  EXPECT_EQ(READ_REGISTER_ULONG(rb + 0x3F), 0x22u) << "the other window stays";
  // Unmapping must repeat the mapped length: this one is 0x100 bytes long, not 0x200.
  EXPECT_DEATH(NdisMUnmapIoSpace(adapter_.handle(), b, 0x200), "not a mapping of that length");
  NdisMUnmapIoSpace(adapter_.handle(), b, 0x100);
  EXPECT_DEATH(WRITE_REGISTER_ULONG(rb, 0), "outside every mapped window");
  EXPECT_EQ(MappedWindowCount(), 0);
}

TEST_F(MiniportTest, SharedMemoryIsCountedAndResolvedByBusAddress) {
  PVOID va;
  NDIS_PHYSICAL_ADDRESS pa;
  NdisMAllocateSharedMemory(adapter_.handle(), 5000, FALSE, &va, &pa);
  ASSERT_NE(va, nullptr);
  // Bus addresses are page aligned even though the size is not a multiple of a page.
  EXPECT_EQ(pa.QuadPart & 4095, 0);
  EXPECT_EQ(SharedMemoryOutstanding().blocks, 1u);
  EXPECT_EQ(ResolveBusAddress(pa.QuadPart + 100, 8), static_cast<UCHAR*>(va) + 100);
  // The 5000 bytes round up to two pages, 8192 bytes. This range starts inside them but ends at
  // 9000; the next check starts exactly at 8192.
  EXPECT_FALSE(IsBusRangeValid(pa.QuadPart + 8000, 1000));
  EXPECT_DEATH(ResolveBusAddress(pa.QuadPart + 8192, 4), "outside every shared-memory block");
  // The length given back must be the one asked for, and the block survives the refused call
  // because that ran in the child process.
  EXPECT_DEATH(NdisMFreeSharedMemory(adapter_.handle(), 4096, FALSE, va, pa), "differ from the allocation");
  NdisMFreeSharedMemory(adapter_.handle(), 5000, FALSE, va, pa);
  EXPECT_EQ(SharedMemoryOutstanding().blocks, 0u);
  // Makes the next allocation fail. The function returns nothing, so a null address is how the
  // caller learns of it.
  SharedMemoryFailNth(1);
  NdisMAllocateSharedMemory(adapter_.handle(), 64, FALSE, &va, &pa);
  EXPECT_EQ(va, nullptr);
}

TEST_F(MiniportTest, BusAddressesStayBelowThe32BitMappingsAndReuseFreedRanges) {
  SetBusAddressBase(0x10000000, 0xBFFFD000);  // counting has almost reached the top
  PVOID low, a, b;
  NDIS_PHYSICAL_ADDRESS plow, pa, pb;
  NdisMAllocateSharedMemory(adapter_.handle(), 4096, FALSE, &low, &plow);  // still fits below the top
  ASSERT_NE(low, nullptr);
  EXPECT_EQ(plow.QuadPart, 0xBFFFD000);
  // The first block ends at 0xBFFFE000 and a page is left free behind it, so 8192 more bytes would
  // run from 0xBFFFF000 to 0xC0001000.
  NdisMAllocateSharedMemory(adapter_.handle(), 8192, FALSE, &a, &pa);  // wraps to the base
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(pa.QuadPart, 0x10000000);
  NdisMAllocateSharedMemory(adapter_.handle(), 4096, FALSE, &b, &pb);  // counts on behind it
  ASSERT_NE(b, nullptr);
  // Block a takes 8192 bytes and one free page follows it, which puts b at 0x10003000.
  EXPECT_EQ(pb.QuadPart, 0x10000000 + 8192 + 4096);
  for (auto [v, p, n] : {std::tuple{low, plow, 4096u}, std::tuple{a, pa, 8192u}, std::tuple{b, pb, 4096u}})
    NdisMFreeSharedMemory(adapter_.handle(), n, FALSE, v, p);
  // Puts counting back at the base, so that the start near the top does not carry over to later
  // allocations.
  SetBusAddressBase(0x10000000);
}

// Once counting has wrapped, the blocks that were never freed lie ahead of it: a new block
// must step over them, or it takes a live block's bus address and its free unmaps that one.
TEST_F(MiniportTest, AfterTheWrapNewBlocksStepOverLiveOnes) {
  SetBusAddressBase(0x10000000);
  PVOID v[3];
  NDIS_PHYSICAL_ADDRESS p[3];
  for (int i = 0; i < 3; i++) {
    NdisMAllocateSharedMemory(adapter_.handle(), 4096, FALSE, &v[i], &p[i]);
    ASSERT_NE(v[i], nullptr);
  }
  NdisMFreeSharedMemory(adapter_.handle(), 4096, FALSE, v[1], p[1]);  // a one-page hole after the first
  SetBusAddressBase(0x10000000, 0xBFFFF000);  // the next block does not fit below the top
  std::vector<std::pair<PVOID, NDIS_PHYSICAL_ADDRESS>> fresh;
  for (int i = 0; i < 4; i++) {
    PVOID va;
    NDIS_PHYSICAL_ADDRESS pa;
    NdisMAllocateSharedMemory(adapter_.handle(), 4096, FALSE, &va, &pa);
    ASSERT_NE(va, nullptr);
    for (int live : {0, 2})
      EXPECT_GE(std::llabs(pa.QuadPart - p[live].QuadPart), 8192) << "block " << i << " next to live block " << live;
    fresh.push_back({va, pa});
  }
  // The freed middle block left room for exactly one page with its spacing, so the first new block
  // lands there and the other three have to go elsewhere.
  EXPECT_EQ(fresh[0].second.QuadPart, p[1].QuadPart) << "the hole is the first fit";
  for (auto [va, pa] : fresh) NdisMFreeSharedMemory(adapter_.handle(), 4096, FALSE, va, pa);
  // Both survivors must still resolve to their own memory after the new blocks were freed; a
  // shared address would have been unmapped with them.
  for (int live : {0, 2}) EXPECT_EQ(ResolveBusAddress(p[live].QuadPart, 4096), v[live]);
  for (int live : {0, 2}) NdisMFreeSharedMemory(adapter_.handle(), 4096, FALSE, v[live], p[live]);
  SetBusAddressBase(0x10000000);
}

TEST_F(MiniportTest, LineInterruptRunsIsrAtDeviceLevelAndDpcAtDispatch) {
  auto c = Chars();
  NDIS_HANDLE h;
  ASSERT_EQ(NdisMRegisterInterruptEx(adapter_.handle(), nullptr, &c, &h), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(c.InterruptType, static_cast<ULONG>(NDIS_CONNECT_LINE_BASED));
  // Raised while the processor runs at device level: delivered once the level drops.
  sched::SetCurrentIrql(WLAN_DEVICE_IRQL);
  dev_.asserted = true;
  // The interrupt stays pending because the processor is already at the interrupt's own level, so
  // the count below is still 0.
  NotifyInterrupt(&dev_);
  EXPECT_EQ(g.isr, 0);
  sched::SetCurrentIrql(PASSIVE_LEVEL);
  // Lowering the IRQL opens the way, and advancing the clock gives the scheduler the chance to
  // deliver.
  sched::AdvanceUs(1);
  EXPECT_EQ(g.isr, 1);
  EXPECT_EQ(g.irql_in_isr, WLAN_DEVICE_IRQL);
  // The handler asked for a DPC, which runs from the queue here and not inside the interrupt.
  sched::RunPending();
  EXPECT_EQ(g.dpc, 1);
  EXPECT_EQ(g.irql_in_dpc, DISPATCH_LEVEL);
  struct Ctx {
    int ran = 0;
  } ctx;
  // The lambda captures nothing so that it converts to a function pointer, and reaches ctx through
  // the context argument. It stores the IRQL it ran at, not a count.
  EXPECT_TRUE(NdisMSynchronizeWithInterruptEx(
      h, 0,
      [](NDIS_HANDLE p) -> BOOLEAN {
        static_cast<Ctx*>(p)->ran = sched::CurrentIrql();
        return TRUE;
      },
      &ctx));
  EXPECT_EQ(ctx.ran, WLAN_DEVICE_IRQL);
  NdisMDeregisterInterruptEx(h);
  EXPECT_EQ(RegisteredInterruptCount(), 0);
}

// Deregistration returns only once a DPC running on another processor has left its
// handler; the interrupt stays usable to that DPC meanwhile.
std::atomic<int> g_dpcPhase{0};
// Kept global so that SlowDpc can use the interrupt; registration fills it in before the line is
// asserted.
NDIS_HANDLE g_slowHandle = nullptr;
// Moves g_dpcPhase through the handshake: 0 not started, 1 inside the DPC, 2 set by the test just
// before it deregisters, 3 about to return.
void SlowDpc(NDIS_HANDLE, PVOID, PVOID, PVOID) {
  g_dpcPhase = 1;
  while (g_dpcPhase.load() != 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // deregistration is under way
  NdisMSynchronizeWithInterruptEx(g_slowHandle, 0, [](NDIS_HANDLE) -> BOOLEAN { return TRUE; }, nullptr);
  g_dpcPhase = 3;
}

TEST_F(MiniportTest, DeregistrationWaitsForARunningDpc) {
  // SlowDpc spins until the test thread sets phase 2, so the two need separate threads; run on the
  // test's own thread it would wait forever.
  sched::Reset(sched::Mode::Threaded, 2);
  g_dpcPhase = 0;
  auto c = Chars();
  // Keeps the registration line based, since only the line DPC handler is replaced by the slow
  // one.
  c.MsiSupported = FALSE;
  c.InterruptDpcHandler = SlowDpc;
  ASSERT_EQ(NdisMRegisterInterruptEx(adapter_.handle(), nullptr, &c, &g_slowHandle), NDIS_STATUS_SUCCESS);
  dev_.asserted = true;
  NotifyInterrupt(&dev_);
  // Drives the simulated clock until the DPC has begun, for at most 10000 steps.
  for (int i = 0; i < 10000 && g_dpcPhase.load() == 0; i++) sched::AdvanceUs(1);
  while (g_dpcPhase.load() != 1) std::this_thread::yield();
  g_dpcPhase = 2;
  NdisMDeregisterInterruptEx(g_slowHandle);
  // Had deregistration returned early, this would most likely still read 2, as the DPC sleeps 20
  // ms before it sets 3.
  EXPECT_EQ(g_dpcPhase.load(), 3);
  EXPECT_EQ(RegisteredInterruptCount(), 0);
  // Lets the worker threads finish before the scheduler is reset to its default mode.
  sched::WaitIdle();
  sched::Reset();
}

// Notifications go to the interrupts registered when they are made: none after the
// deregistration, the new one after a second registration.
TEST_F(MiniportTest, NotificationsFollowRegistrationAndDeregistration) {
  auto c = Chars();
  NDIS_HANDLE h;
  ASSERT_EQ(NdisMRegisterInterruptEx(adapter_.handle(), nullptr, &c, &h), NDIS_STATUS_SUCCESS);
  dev_.asserted = true;
  NotifyInterrupt(&dev_);
  EXPECT_EQ(g.isr, 1);
  NdisMDeregisterInterruptEx(h);
  // No handler is left to clear the line, so it stays asserted and the notification after the
  // second registration needs no new assertion.
  dev_.asserted = true;
  NotifyInterrupt(&dev_);
  EXPECT_EQ(g.isr, 1);
  static int second_isr;
  // Set here as well as by static initialisation, so that repeating the test in one process starts
  // from 0.
  second_isr = 0;
  c.InterruptHandler = [](NDIS_HANDLE, BOOLEAN* queue, ULONG*) -> BOOLEAN {
    second_isr++;
    g.dev->asserted = false;
    *queue = FALSE;
    return TRUE;
  };
  ASSERT_EQ(NdisMRegisterInterruptEx(adapter_.handle(), nullptr, &c, &h), NDIS_STATUS_SUCCESS);
  NotifyInterrupt(&dev_);
  EXPECT_EQ(second_isr, 1);
  EXPECT_EQ(g.isr, 1);
  EXPECT_TRUE(NdisMSynchronizeWithInterruptEx(h, 0, [](NDIS_HANDLE) -> BOOLEAN { return TRUE; }, nullptr));
  NdisMDeregisterInterruptEx(h);
  EXPECT_EQ(RegisteredInterruptCount(), 0);
}

TEST_F(MiniportTest, MessageInterruptsWhenOffered) {
  SetOfferMessageInterrupts(adapter_.handle(), true);
  auto c = Chars();
  NDIS_HANDLE h;
  ASSERT_EQ(NdisMRegisterInterruptEx(adapter_.handle(), nullptr, &c, &h), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(c.InterruptType, static_cast<ULONG>(NDIS_CONNECT_MESSAGE_BASED));
  // Connecting by message also has to switch the device itself over to message signalling.
  EXPECT_TRUE(dev_.message);
  // Both messages arrive before the DPC queue is run: each gets its own handler call, while the
  // second request for a DPC finds the first still queued.
  SignalMessage(&dev_, 0);
  SignalMessage(&dev_, 0);
  EXPECT_EQ(g.isr, 2);
  sched::RunPending();
  EXPECT_EQ(g.dpc, 1) << "one queued DPC serves both";
  NdisMDeregisterInterruptEx(h);
  SetOfferMessageInterrupts(adapter_.handle(), false);
}

TEST_F(MiniportTest, ConfigSpaceResourcesAndErrorLog) {
  dev_.config[8] = 0x42;
  UCHAR b = 0;
  EXPECT_EQ(NdisMGetBusData(adapter_.handle(), PCI_WHICHSPACE_CONFIG, 8, &b, 1), 1u);
  EXPECT_EQ(b, 0x42);
  UCHAR four[4];
  // Only bytes 254 and 255 exist, so 2 of the 4 requested are read.
  EXPECT_EQ(NdisMGetBusData(adapter_.handle(), PCI_WHICHSPACE_CONFIG, 254, four, 4), 2u);
  ResourceList list(adapter_.handle());
  ASSERT_EQ(list.get()->Count, 2u);
  EXPECT_EQ(list.get()->PartialDescriptors[1].Type, CmResourceTypeMemory);
  // The memory resource must start where the device says its window is, since drivers map
  // registers from this address.
  EXPECT_EQ(list.get()->PartialDescriptors[1].u.Memory.Start.QuadPart, 0xE0000000);
  ClearErrorLog();
  // The 2 is the number of values that follow it, and the log entry must hold exactly those two.
  NdisWriteErrorLogEntry(adapter_.handle(), 0x6000138A, 2, 0x4E4F4C41u, 271u);
  auto log = ErrorLogEntries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, 0x6000138Au);
  EXPECT_EQ(log[0].values, (std::vector<ULONG>{0x4E4F4C41u, 271u}));
}

// What the entries saw when NDIS called them.
struct EntryCall {
  int disables = 0, enables = 0, message_calls = 0, irql = -1;
  uint32_t locks = 0;
};
EntryCall g_entry;
// Counts through the pointer so that one routine serves both directions. The IRQL and lock count
// describe the latest call and overwrite earlier ones.
void NoteEntry(int* count) {
  (*count)++;
  g_entry.irql = sched::CurrentIrql();
  g_entry.locks = sched::HeldSpinLockCount();
}
void Disable(NDIS_HANDLE) { NoteEntry(&g_entry.disables); }
void Enable(NDIS_HANDLE) { NoteEntry(&g_entry.enables); }
// Counts twice, once as a message call and once through Disable, so message_calls tells which kind
// of entry was used while disables and enables stay comparable.
void MsgDisable(NDIS_HANDLE c, ULONG) {
  g_entry.message_calls++;
  Disable(c);
}
void MsgEnable(NDIS_HANDLE c, ULONG) {
  g_entry.message_calls++;
  Enable(c);
}

// NDIS reaches the disable and enable entries at the interrupt's IRQL with its lock held,
// from any caller IRQL up to that one, for line and message interrupts alike.
TEST_F(MiniportTest, InterruptEntriesRunAtDeviceIrqlWithTheInterruptLock) {
  for (bool message : {false, true}) {
    SCOPED_TRACE(message ? "message" : "line");
    g_entry = EntryCall{};
    SetOfferMessageInterrupts(adapter_.handle(), message);
    auto c = Chars();
    c.DisableInterruptHandler = Disable;
    c.EnableInterruptHandler = Enable;
    c.DisableMessageInterruptHandler = MsgDisable;
    c.EnableMessageInterruptHandler = MsgEnable;
    NDIS_HANDLE h;
    ASSERT_EQ(NdisMRegisterInterruptEx(adapter_.handle(), nullptr, &c, &h), NDIS_STATUS_SUCCESS);
    DisableInterrupt(h);
    EXPECT_EQ(g_entry.disables, 1);
    EXPECT_EQ(g_entry.irql, WLAN_DEVICE_IRQL);
    EXPECT_EQ(g_entry.locks, 1u);
    // The raised IRQL and the lock belong to the entry call alone, so the caller must find its own
    // state unchanged.
    EXPECT_EQ(sched::CurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(sched::HeldSpinLockCount(), 0u);
    // The enable entry unmasks: an interrupt the device asserted meanwhile is delivered.
    sched::SetCurrentIrql(DISPATCH_LEVEL);
    // In the line pass nothing calls NotifyInterrupt: EnableInterrupt itself has to notice the
    // asserted line. The message pass signals message 0 instead, and both expect one handler call.
    dev_.asserted = !message;
    if (message) SignalMessage(&dev_, 0);
    EnableInterrupt(h);
    EXPECT_EQ(g_entry.enables, 1);
    EXPECT_EQ(g_entry.irql, WLAN_DEVICE_IRQL);
    EXPECT_EQ(sched::CurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(g.isr, 1);
    // The fixture resets g once per test, not per pass, so the count is cleared for the second
    // one.
    g.isr = 0;
    sched::SetCurrentIrql(PASSIVE_LEVEL);
    // One disable and one enable make 2 calls through the message entries; a line interrupt must
    // use neither.
    EXPECT_EQ(g_entry.message_calls, message ? 2 : 0);
    NdisMDeregisterInterruptEx(h);
  }
  SetOfferMessageInterrupts(adapter_.handle(), false);
}

// What the platform refuses around interrupts, shared memory and the register window.
TEST_F(MiniportTest, RefusedCallsAreFatal) {
  static KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  // These handlers break the rules on purpose, one rule each. Registering them does no harm by
  // itself, because a case calls its handler inside a death test.
  auto c = Chars();
  c.DisableInterruptHandler = [](NDIS_HANDLE) { sched::SetCurrentIrql(DISPATCH_LEVEL); };
  c.EnableInterruptHandler = [](NDIS_HANDLE) { KeAcquireSpinLockAtDpcLevel(&lock); };
  c.InterruptHandler = [](NDIS_HANDLE, BOOLEAN* queue, ULONG*) -> BOOLEAN {
    *queue = FALSE;
    sched::NoteSpinLockAcquired();  // as if a lock were taken and not given back
    return TRUE;
  };
  NDIS_HANDLE h;
  ASSERT_EQ(NdisMRegisterInterruptEx(adapter_.handle(), nullptr, &c, &h), NDIS_STATUS_SUCCESS);
  PVOID va = nullptr;
  NDIS_PHYSICAL_ADDRESS pa;
  NdisMAllocateSharedMemory(adapter_.handle(), 4096, FALSE, &va, &pa);
  ASSERT_NE(va, nullptr);
  PVOID window = nullptr;
  NDIS_PHYSICAL_ADDRESS wpa;
  wpa.QuadPart = 0xE0000000;
  ASSERT_EQ(NdisMMapIoSpace(&window, adapter_.handle(), wpa, 0x100), NDIS_STATUS_SUCCESS);
  // Raises the IRQL and does not lower it again, as the call is expected to end the child process.
  auto at_dispatch = [](const std::function<void()>& call) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    call();
  };
  NDIS_HANDLE adapter = adapter_.handle();
  struct Case {
    const char* name;
    std::function<void()> call;
    // EXPECT_DEATH treats this as a regular expression that may match part of the output, so a
    // case can give only the start of a message. In these texts IRQL 2 is DISPATCH_LEVEL and 5 is
    // the device level.
    const char* message;
  };
  const Case cases[] = {
      {"map", [&] { at_dispatch([&] { PVOID v; NdisMMapIoSpace(&v, adapter, wpa, 0x100); }); },
       "NdisMMapIoSpace called at IRQL 2; it runs at PASSIVE_LEVEL only"},
      {"unmap", [&] { at_dispatch([&] { NdisMUnmapIoSpace(adapter, window, 0x100); }); },
       "NdisMUnmapIoSpace called at IRQL 2"},
      {"free shared memory", [&] { at_dispatch([&] { NdisMFreeSharedMemory(adapter, 4096, FALSE, va, pa); }); },
       "NdisMFreeSharedMemory called at IRQL 2"},
      {"allocate shared memory",
       [&] {
         at_dispatch([&] {
           PVOID v;
           NDIS_PHYSICAL_ADDRESS p;
           NdisMAllocateSharedMemory(adapter, 4096, FALSE, &v, &p);
         });
       },
       "NdisMAllocateSharedMemory called at IRQL 2"},
      {"deregister", [&] { at_dispatch([&] { NdisMDeregisterInterruptEx(h); }); },
       "NdisMDeregisterInterruptEx called at IRQL 2"},
      {"register",
       [&] {
         at_dispatch([&] {
           auto c2 = Chars();
           NDIS_HANDLE h2;
           NdisMRegisterInterruptEx(adapter, nullptr, &c2, &h2);
         });
       },
       "NdisMRegisterInterruptEx called at IRQL 2"},
      {"disable entry changes the IRQL", [&] { DisableInterrupt(h); },
       "interrupt disable entry returned at IRQL 2; it was entered at IRQL 5"},
      {"enable entry takes a dpc-level lock", [&] { EnableInterrupt(h); },
       "KeAcquireSpinLockAtDpcLevel at IRQL 5"},
      {"ISR keeps a lock",
       [&] {
         // The handler is entered holding 1 lock, the interrupt's own, and notes one more, hence 2
         // on return.
         dev_.asserted = true;
         NotifyInterrupt(&dev_);
       },
       "ISR returned at IRQL 5 holding 2 spin locks; it was entered holding 1"},
      {"synchronised routine lowers below dispatch with the interrupt lock held",
       [&] {
         NdisMSynchronizeWithInterruptEx(
             h, 0,
             [](NDIS_HANDLE) -> BOOLEAN {
               // Going down to PASSIVE_LEVEL is refused at the call itself, because the routine
               // runs with the interrupt lock held.
               KeLowerIrql(PASSIVE_LEVEL);
               return TRUE;
             },
             nullptr);
       },
       "KeLowerIrql from IRQL 5 to 0 while the thread holds 1 spin locks"},
      {"synchronised routine changes the IRQL",
       [&] {
         NdisMSynchronizeWithInterruptEx(
             h, 0,
             [](NDIS_HANDLE) -> BOOLEAN {
               // Sets the level directly, so the change is noticed when the routine returns and
               // not while it runs.
               sched::SetCurrentIrql(DISPATCH_LEVEL);
               return TRUE;
             },
             nullptr);
       },
       "synchronised routine returned at IRQL 2; it was entered at IRQL 5"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case dies in its own child process, so the IRQL, locks and mappings here stay as they
    // were. That is why a single registration, block and window serve all the cases.
    EXPECT_DEATH(k.call(), k.message);
  }
  // Back in the test process the IRQL is still PASSIVE_LEVEL, which these three calls require.
  NdisMUnmapIoSpace(adapter, window, 0x100);
  NdisMFreeSharedMemory(adapter, 4096, FALSE, va, pa);
  NdisMDeregisterInterruptEx(h);
}

}  // namespace
