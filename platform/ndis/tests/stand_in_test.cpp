// The NDIS stand-in's own rules, below the host: pools, the NET_BUFFER copy,
// scatter-gather lists and their bus mappings, attributes, ports, work items.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/ndis/contract.h"
#include "platform/ndis/driver.h"
#include "platform/ndis/host_meter.h"
#include "platform/ndis/miniport.h"
#include "platform/ndis/ndis_internal.h"
#include "platform/ndis/sg_dma.h"

using namespace platform::ndis;

namespace {

// Gives each test its own adapter and clears the scheduler, the violation log and the armed
// failures, which are not tied to an adapter and could carry over between tests. Tests read
// Violations() because a broken rule may be logged there without ending the process.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    sched::Reset(sched::Mode::Virtual);
    ClearViolations();
    ClearInjectedFailures();
  }
  void TearDown() override { ForgetAdapter(adapter.handle()); }
  NDIS_HANDLE Pool(ULONG tag) {
    NET_BUFFER_LIST_POOL_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof p};
    p.fAllocateNetBuffer = TRUE;
    p.PoolTag = tag;
    return NdisAllocateNetBufferListPool(adapter.handle(), &p);
  }
  Adapter adapter;
};

TEST_F(StandIn, PoolsRecycleListsInMemoryOfTheirTag) {
  const ULONG tag = PoolTag("SiPl");
  NDIS_HANDLE pool = Pool(tag);
  ASSERT_TRUE(pool);
  NET_BUFFER_LIST* a = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0);
  ASSERT_TRUE(a && a->FirstNetBuffer);
  EXPECT_EQ(HeldObjects(ObjectKind::Nbl, adapter.handle()), 1);
  // Taken with one list out; the same figure after a free and a new allocation shows that the pool
  // reused its memory.
  const uint64_t bytes = pool_outstanding(tag);
  NdisFreeNetBufferList(a);
  EXPECT_EQ(NdisAllocateNetBufferList(pool, 0, 0), a);  // the freed list again, no new memory
  EXPECT_EQ(pool_outstanding(tag), bytes);
  // The recycled list had a NET_BUFFER when it was freed. Asked for without one, it must come back
  // with none.
  EXPECT_EQ(a->FirstNetBuffer, nullptr);
  NdisFreeNetBufferList(a);
  // A second free of the same list is logged as a violation and does not end the process.
  NdisFreeNetBufferList(a);
  ASSERT_EQ(Violations().size(), 1u);
  EXPECT_EQ(Violations()[0].call, "NdisFreeNetBufferList");
  // The count starts here: the first allocation succeeds and the second returns null.
  FailNth(ObjectKind::Nbl, 2);
  NET_BUFFER_LIST* b = NdisAllocateNetBufferList(pool, 0, 0);
  EXPECT_TRUE(b);
  EXPECT_FALSE(NdisAllocateNetBufferList(pool, 0, 0));
  NdisFreeNetBufferList(b);
  NdisFreeNetBufferListPool(pool);
  EXPECT_EQ(pool_outstanding(tag), 0u);
  EXPECT_EQ(HeldObjects(ObjectKind::NblPool, adapter.handle()), 0);
}

TEST_F(StandIn, CopyBetweenNetBuffersCrossesMdls) {
  TestNbl src({{1, 2, 3}, {4, 5}, {6, 7, 8, 9}}, TestNbl::Options{1, true, ~0u});  // data 2..9
  TestNbl dst({{0, 0}, {0, 0, 0, 0, 0, 0}});
  struct Case {
    ULONG dst_offset, bytes, src_offset, copied;
    std::vector<uint8_t> dst;
  };
  // The source's 8 data bytes lie 2, 2 and 4 to an MDL, the destination's 2 and 6, so a copy must
  // step through the two chains separately. The second case reads 4, 5 and 6 from source offset 2,
  // crossing into the source's third MDL, and writes them from destination offset 1, crossing into
  // the destination's second.
  const Case cases[] = {
      {0, 8, 0, 8, {2, 3, 4, 5, 6, 7, 8, 9}},
      {1, 3, 2, 3, {0, 4, 5, 6, 0, 0, 0, 0}},
      {6, 8, 0, 2, {0, 0, 0, 0, 0, 0, 2, 3}},  // limited by the destination
      {0, 8, 6, 2, {8, 9, 0, 0, 0, 0, 0, 0}},  // limited by the source
      {0, 4, 8, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::memset(dst.mdl(0)->MappedSystemVa, 0, 2);
    std::memset(dst.mdl(1)->MappedSystemVa, 0, 6);
    // No case expects this value, so a count left unwritten shows up, even where 0 is right.
    ULONG copied = 99;
    // A copy cut short is still a success, and only the count tells. The destination holds 8
    // bytes, so from offset 6 just 2 of the 8 asked for fit.
    EXPECT_EQ(NdisCopyFromNetBufferToNetBuffer(dst.nb(), c.dst_offset, c.bytes, src.nb(), c.src_offset, &copied),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(copied, c.copied);
    std::vector<uint8_t> got(dst.byte(0, 0), dst.byte(0, 0) + 2);
    got.insert(got.end(), dst.byte(1, 0), dst.byte(1, 0) + 6);
    EXPECT_EQ(got, c.dst) << c.dst_offset << " " << c.src_offset;
  }
}

struct Delivered {
  std::vector<PSCATTER_GATHER_LIST> lists;
  std::vector<PVOID> contexts;
};
// Points at a Delivered on the running test's stack, so it must be set before a list is requested.
// The context is left free to tell requests apart.
Delivered* g_delivered;
void OnList(PDEVICE_OBJECT, PVOID, PSCATTER_GATHER_LIST list, PVOID context) {
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  g_delivered->lists.push_back(list);
  g_delivered->contexts.push_back(context);
}

TEST_F(StandIn, ScatterGatherListsMapTheBufferUntilFreed) {
  Delivered d;
  g_delivered = &d;
  NDIS_SG_DMA_DESCRIPTION desc{};
  desc.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, NDIS_SG_DMA_DESCRIPTION_REVISION_1, sizeof desc};
  desc.MaximumPhysicalMapping = 1000;
  desc.ProcessSGListHandler = OnList;
  NDIS_HANDLE dma;
  ASSERT_EQ(NdisMRegisterScatterGatherDma(adapter.handle(), &desc, &dma), NDIS_STATUS_SUCCESS);
  EXPECT_GE(desc.ScatterGatherListSize, sizeof(SCATTER_GATHER_LIST));
  // 2,500 bytes in the first piece (data from byte 100), 300 in the second.
  TestNbl nbl({std::vector<uint8_t>(2500, 0xA5), std::vector<uint8_t>(300, 0x5A)}, TestNbl::Options{100, true, ~0u});
  std::vector<uint8_t> buffer(sizeof(SCATTER_GATHER_LIST) + 8 * sizeof(SCATTER_GATHER_ELEMENT));
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  ASSERT_EQ(NdisMAllocateNetBufferSGList(dma, nbl.nb(), &d, 0, buffer.data(), static_cast<ULONG>(buffer.size())),
            NDIS_STATUS_SUCCESS);
  // Eight bytes cannot hold a list, yet the call succeeds: the size of the caller's buffer decides
  // where the list is put, not whether it is built.
  ASSERT_EQ(NdisMAllocateNetBufferSGList(dma, nbl.nb(), &buffer, 0, buffer.data(), 8), NDIS_STATUS_SUCCESS);
  KeLowerIrql(old);
  ASSERT_EQ(d.lists.size(), 2u);
  EXPECT_EQ(d.lists[0], reinterpret_cast<PSCATTER_GATHER_LIST>(buffer.data()));
  EXPECT_NE(d.lists[1], d.lists[0]);  // too small a buffer: the list lives elsewhere
  const SCATTER_GATHER_LIST& l = *d.lists[0];
  ASSERT_EQ(l.NumberOfElements, 4u);  // 1000 + 1000 + 500 from the MDL's first byte, then 300
  const ULONG lengths[] = {1000, 1000, 500, 300};
  for (ULONG i = 0; i < 4; i++) EXPECT_EQ(l.Elements[i].Length, lengths[i]);
  auto* first = static_cast<const uint8_t*>(ResolveBusAddress(l.Elements[0].Address.QuadPart, 1000));
  // The list maps the MDL from its first byte, so the packet's data starts 100 bytes into this
  // element.
  EXPECT_EQ(first, nbl.byte(0, 0));
  // Both lists describe the same buffer and share its mappings: 4 in total, not 8.
  EXPECT_EQ(HeldObjects(ObjectKind::BusMapping, adapter.handle()), 4);
  const uint64_t bus = l.Elements[3].Address.QuadPart;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // The other list still uses the mappings, so they stay valid until that one is freed too.
  NdisMFreeNetBufferSGList(dma, d.lists[1], nbl.nb());
  EXPECT_TRUE(IsBusRangeValid(bus, 300));
  NdisMFreeNetBufferSGList(dma, d.lists[0], nbl.nb());
  EXPECT_FALSE(IsBusRangeValid(bus, 300));
  // This list is already freed, so the call is logged as a violation. The counts below must still
  // reach 0.
  NdisMFreeNetBufferSGList(dma, d.lists[0], nbl.nb());
  KeLowerIrql(old);
  ASSERT_EQ(Violations().size(), 1u);
  EXPECT_EQ(Violations()[0].call, "NdisMFreeNetBufferSGList");
  NdisMDeregisterScatterGatherDma(dma);
  EXPECT_EQ(HeldObjects(ObjectKind::SgDma, adapter.handle()), 0);
  EXPECT_EQ(HeldObjects(ObjectKind::SgList, adapter.handle()), 0);
}

TEST_F(StandIn, ScatterGatherDeliveryLaterInOrderOrReversed) {
  for (SgDelivery mode : {SgDelivery::LaterInOrder, SgDelivery::LaterReversed}) {
    Delivered d;
    g_delivered = &d;
    SetSgDeliveryMode(adapter.handle(), mode);
    NDIS_SG_DMA_DESCRIPTION desc{};
    desc.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, NDIS_SG_DMA_DESCRIPTION_REVISION_1, sizeof desc};
    desc.MaximumPhysicalMapping = 4096;
    desc.ProcessSGListHandler = OnList;
    NDIS_HANDLE dma;
    ASSERT_EQ(NdisMRegisterScatterGatherDma(adapter.handle(), &desc, &dma), NDIS_STATUS_SUCCESS);
    TestNbl nbl({std::vector<uint8_t>(64, 1)});
    int contexts[3];
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (int& c : contexts) NdisMAllocateNetBufferSGList(dma, nbl.nb(), &c, 0, nullptr, 0);
    KeLowerIrql(old);
    // In these two modes nothing arrives inside the calls; the three lists wait until the
    // scheduler runs.
    EXPECT_TRUE(d.lists.empty());
    EXPECT_EQ(SgListsAwaitingDelivery(adapter.handle()), 3u);
    sched::RunPending();
    ASSERT_EQ(d.contexts.size(), 3u);
    const bool reversed = mode == SgDelivery::LaterReversed;
    EXPECT_EQ(d.contexts[0], reversed ? &contexts[2] : &contexts[0]);
    EXPECT_EQ(d.contexts[2], reversed ? &contexts[0] : &contexts[2]);
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (auto* l : d.lists) NdisMFreeNetBufferSGList(dma, l, nbl.nb());
    KeLowerIrql(old);
    NdisMDeregisterScatterGatherDma(dma);
  }
  SetSgDeliveryMode(adapter.handle(), SgDelivery::AtOnce);
  EXPECT_EQ(Violations().size(), 0u);
}

TEST_F(StandIn, AttributesAreCheckedAndKept) {
  // The attributes structure is a union, so the general and the registration attributes need a
  // variable each.
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES a{};
  a.GeneralAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, 1,
                                sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES)};
  EXPECT_EQ(NdisMSetMiniportAttributes(adapter.handle(), &a), NDIS_STATUS_INVALID_PARAMETER);  // registration first
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES r{};
  r.RegistrationAttributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, 2,
                                     sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)};
  EXPECT_EQ(NdisMSetMiniportAttributes(adapter.handle(), &r), NDIS_STATUS_INVALID_PARAMETER);  // revision
  // The revision is put right before the size is made wrong, so each refusal has a single cause.
  r.RegistrationAttributes.Header.Revision = 1;
  r.RegistrationAttributes.Header.Size = 16;
  EXPECT_EQ(NdisMSetMiniportAttributes(adapter.handle(), &r), NDIS_STATUS_INVALID_PARAMETER);  // size
  r.RegistrationAttributes.Header.Size = sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES);
  r.RegistrationAttributes.CheckForHangTimeInSeconds = 1;
  EXPECT_EQ(NdisMSetMiniportAttributes(adapter.handle(), &r), NDIS_STATUS_SUCCESS);
  NDIS_OID oids[] = {1, 2, 3};
  a.GeneralAttributes.SupportedOidList = oids;
  a.GeneralAttributes.SupportedOidListLength = sizeof oids;
  EXPECT_EQ(NdisMSetMiniportAttributes(adapter.handle(), &a), NDIS_STATUS_SUCCESS);
  // The list's length was given in bytes, 3 entries of 4 bytes each, and is kept as three entries.
  const AdapterAttributes k = GetAdapterAttributes(adapter.handle());
  EXPECT_EQ(k.registration.CheckForHangTimeInSeconds, 1u);
  EXPECT_EQ(k.supported_oids, (std::vector<NDIS_OID>{1, 2, 3}));
  EXPECT_EQ(Violations().size(), 3u);
}

TEST_F(StandIn, PortsStartAtOneAndActivateOnlyWhenAllocated) {
  NDIS_PORT port{};
  port.PortCharacteristics.Header = {NDIS_OBJECT_TYPE_PORT_CHARACTERISTICS, 1, sizeof(NDIS_PORT_CHARACTERISTICS)};
  ASSERT_EQ(NdisMAllocatePort(adapter.handle(), &port.PortCharacteristics), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(port.PortCharacteristics.PortNumber, 1u);
  NET_PNP_EVENT_NOTIFICATION n{};
  n.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof n};
  n.NetPnPEvent.NetEvent = NetEventPortActivation;
  n.NetPnPEvent.Buffer = &port;
  n.NetPnPEvent.BufferLength = sizeof port;
  EXPECT_EQ(NdisMNetPnPEvent(adapter.handle(), &n), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Ports(adapter.handle())[0].active);
  // Deactivation takes an array of port numbers, here one long, while activation takes the
  // NDIS_PORT itself.
  NDIS_PORT_NUMBER number = 1;
  n.NetPnPEvent.NetEvent = NetEventPortDeactivation;
  n.NetPnPEvent.Buffer = &number;
  n.NetPnPEvent.BufferLength = sizeof number;
  EXPECT_EQ(NdisMNetPnPEvent(adapter.handle(), &n), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(NdisMFreePort(adapter.handle(), 1), NDIS_STATUS_SUCCESS);
  n.NetPnPEvent.NetEvent = NetEventPortActivation;
  // The structure still holds port number 1, but that port has been freed, so activating it must
  // fail.
  n.NetPnPEvent.Buffer = &port;
  n.NetPnPEvent.BufferLength = sizeof port;
  EXPECT_EQ(NdisMNetPnPEvent(adapter.handle(), &n), NDIS_STATUS_INVALID_PARAMETER);
  ASSERT_EQ(Violations().size(), 1u);
  EXPECT_EQ(Violations()[0].call, "NdisMNetPnPEvent");
}

// PASSIVE_LEVEL is 0, so -1 tells a routine that never ran from one that ran at that level.
int g_ran_at = -1;
void WorkRoutine(PVOID, NDIS_HANDLE item) {
  g_ran_at = KeGetCurrentIrql();
  NdisFreeIoWorkItem(item);  // from its own routine: allowed
}

TEST_F(StandIn, IoWorkItemsRunAtPassiveLevel) {
  NDIS_HANDLE w = NdisAllocateIoWorkItem(adapter.handle());
  ASSERT_TRUE(w);
  KIRQL old;
  // Queuing at DISPATCH_LEVEL shows that the routine does not inherit the level of its caller.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  NdisQueueIoWorkItem(w, WorkRoutine, nullptr);
  KeLowerIrql(old);
  sched::RunPending();
  EXPECT_EQ(g_ran_at, PASSIVE_LEVEL);
  EXPECT_EQ(HeldObjects(ObjectKind::WorkItem, adapter.handle()), 0);
  EXPECT_EQ(Violations().size(), 0u);
}

// The host's clock counts its own code only: it stands still while the miniport's handler
// runs, and the NDIS services that handler calls count again.
struct MeteredCallout {
  // Clock readings taken inside the handler, in the order of the fields. Only the handler's own
  // loop runs between the first two and between the last two, so each of those pairs must match;
  // the service calls in the middle must move the clock.
  uint64_t at_entry = 0, before_service = 0, after_service = 0, at_exit = 0;
  NDIS_HANDLE owner = nullptr;
};
MeteredCallout* g_metered;
void OnMeteredList(PDEVICE_OBJECT, PVOID, PSCATTER_GATHER_LIST, PVOID) {
  MeteredCallout& m = *g_metered;
  m.at_entry = HostTicks();
  // Being volatile keeps the loops from being optimised away, so real time passes that the clock
  // must leave out.
  volatile uint64_t spin = 0;
  for (int i = 0; i < 100000; i++) spin = spin + 1;  // the miniport's own work
  m.before_service = HostTicks();
  uint8_t byte = 0;
  NdisFreeMdl(NdisAllocateMdl(m.owner, &byte, 1));
  m.after_service = HostTicks();
  for (int i = 0; i < 100000; i++) spin = spin + 1;
  m.at_exit = HostTicks();
}

TEST_F(StandIn, HostTimeLeavesOutTheMiniportsHandlers) {
  MeteredCallout m;
  m.owner = adapter.handle();
  g_metered = &m;
  NDIS_SG_DMA_DESCRIPTION desc{};
  desc.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, NDIS_SG_DMA_DESCRIPTION_REVISION_1, sizeof desc};
  desc.MaximumPhysicalMapping = 4096;
  desc.ProcessSGListHandler = OnMeteredList;
  NDIS_HANDLE dma;
  ASSERT_EQ(NdisMRegisterScatterGatherDma(adapter.handle(), &desc, &dma), NDIS_STATUS_SUCCESS);
  TestNbl nbl({std::vector<uint8_t>(100, 1)});
  // Registration filled in this size. The list fits in a buffer that large, which is why the
  // buffer's address can be passed to the free below as the list.
  std::vector<uint8_t> buffer(desc.ScatterGatherListSize);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  const uint64_t before = HostTicks();
  // Lists are delivered at once unless a test sets another mode, so the handler has run and m is
  // filled in when this call returns.
  ASSERT_EQ(NdisMAllocateNetBufferSGList(dma, nbl.nb(), nullptr, 0, buffer.data(), static_cast<ULONG>(buffer.size())),
            NDIS_STATUS_SUCCESS);
  const uint64_t after_call = HostTicks();
  EXPECT_GT(m.at_entry, before);  // the list was built before the handler ran
  EXPECT_EQ(m.before_service, m.at_entry);
  EXPECT_GT(m.after_service, m.before_service);
  EXPECT_EQ(m.at_exit, m.after_service);
  EXPECT_GT(after_call, m.at_exit);  // the rest of the call counts again
  NdisMFreeNetBufferSGList(dma, reinterpret_cast<PSCATTER_GATHER_LIST>(buffer.data()), nbl.nb());
  KeLowerIrql(old);
  NdisMDeregisterScatterGatherDma(dma);
  EXPECT_EQ(Violations().size(), 0u);
}

// Mappings below 4 GiB come from a window that wraps round: across the wrap every new
// mapping keeps clear of those still live, each resolves to its own memory, and an ended
// one is refused with the call that ended it.
TEST_F(StandIn, BusMappingsBelowFourGigWrapPastLiveOnes) {
  // The first buffer stays mapped throughout the loop while the second is mapped and unmapped on
  // each turn, so the first is what a wrapped window could run into.
  std::vector<uint8_t> kept(6000), passing(4096);
  const uint64_t a = MapForDevice(kept.data(), kept.size(), true);
  uint64_t previous = a;
  bool wrapped = false;
  // The cap ends the loop if the window never wraps, and the check of wrapped below then fails.
  for (int i = 0; i < 200000 && !wrapped; i++) {
    const uint64_t b = MapForDevice(passing.data(), passing.size(), true);
    ASSERT_GE(b, 0xC0000000ull);
    ASSERT_LE(b + passing.size(), 0x100000000ull);
    ASSERT_TRUE(b + passing.size() <= a || b >= a + kept.size()) << std::hex << b;
    ASSERT_EQ(ResolveBusAddress(b + 10, 100), passing.data() + 10);
    // Addresses climb from one turn to the next, so one lower than the last marks the wrap.
    wrapped = b < previous;
    previous = b;
    // The text names the call that ended the mapping, and a later use of the address quotes it, as
    // the death check below shows.
    UnmapForDevice(b, "the test's unmapping");
    EXPECT_FALSE(IsBusRangeValid(b, 1));
  }
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(ResolveBusAddress(a + 5000, 1000), kept.data() + 5000);
  // This asks for one byte too many: 5000 + 1001 is 6001, past the 6000 mapped.
  EXPECT_FALSE(IsBusRangeValid(a + 5000, 1001));
  UnmapForDevice(a, "NdisMFreeNetBufferSGList");
  EXPECT_DEATH(ResolveBusAddress(a + 4, 4), "unmapped by NdisMFreeNetBufferSGList");
  EXPECT_DEATH(UnmapForDevice(a, "again"), "again: bus address 0x[0-9a-f]+ is not mapped");
}

// A shared-memory block resolves while it lives, the same on every lookup, and not once
// it is freed.
TEST_F(StandIn, SharedMemoryResolvesUntilFreed) {
  // Two blocks are live at once, so each address must lead to its own memory.
  PVOID va[2];
  NDIS_PHYSICAL_ADDRESS pa[2];
  for (int i = 0; i < 2; i++) {
    NdisMAllocateSharedMemory(adapter.handle(), 8192, FALSE, &va[i], &pa[i]);
    ASSERT_TRUE(va[i]);
  }
  const uint64_t bus = static_cast<uint64_t>(pa[0].QuadPart);
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(ResolveBusAddress(bus + 100, 64), static_cast<uint8_t*>(va[0]) + 100);
    EXPECT_TRUE(IsBusRangeValid(bus, 8192));
    // The range starts inside the block but would end at 16,192, past its 8,192 bytes, so a valid
    // start is not enough.
    EXPECT_FALSE(IsBusRangeValid(bus + 8000, 8192));
    EXPECT_EQ(ResolveBusAddress(static_cast<uint64_t>(pa[1].QuadPart), 8192), va[1]);
  }
  NdisMFreeSharedMemory(adapter.handle(), 8192, FALSE, va[0], pa[0]);
  EXPECT_FALSE(IsBusRangeValid(bus + 100, 64));
  EXPECT_DEATH(ResolveBusAddress(bus + 100, 64), "outside every shared-memory block");
  NdisMFreeSharedMemory(adapter.handle(), 8192, FALSE, va[1], pa[1]);
}

}  // namespace
