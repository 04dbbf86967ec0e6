// The simulated adapter driven directly through its bus interface, as a driver would.
#include <gtest/gtest.h>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/device/eeprom_image.h"
#include "sim/device/sim_adapter.h"

namespace sim::device {
namespace {

class SimAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { sched::Reset(); }
  // Clock up and MAC access granted, as the power initialisation and a request make it.
  void Grant(SimAdapter& d) {
    d.RegisterWrite(0x024, 0x4);
    sched::AdvanceUs(d.timing().clock_ready_us);
    d.RegisterWrite(0x024, 0xC);
    sched::AdvanceUs(d.timing().mac_grant_us);
  }
};

TEST_F(SimAdapterTest, PciIdsPerFamilySettableByTestsOnly) {
  for (Family f : {Family::Brisel, Family::Tolvar, Family::CalvexA, Family::CalvexB, Family::CalvexC}) {
    SCOPED_TRACE(FamilyName(f));
    SimAdapter d(f);
    uint8_t header[0x30];
    ASSERT_EQ(d.ConfigRead(0, header, sizeof(header)), sizeof(header));
    EXPECT_EQ(header[0] | (header[1] << 8), 0x1A5E);
    EXPECT_EQ(header[2] | (header[3] << 8), PciDeviceId(f));
    EXPECT_EQ(header[0x2E] | (header[0x2F] << 8), PciSubsystemId(f));
    const uint8_t attempt[2] = {0x34, 0x12};
    d.ConfigWrite(0x02, attempt, 2);
    d.ConfigWrite(0x2E, attempt, 2);
    EXPECT_EQ(d.Config8(0x02), PciDeviceId(f) & 0xFF);
    EXPECT_EQ(d.Config8(0x2E), PciSubsystemId(f) & 0xFF);
    d.SetPciDeviceId(0x4239);
    d.SetPciSubsystemId(0x2722);
    EXPECT_EQ(d.Config8(0x02) | (d.Config8(0x03) << 8), 0x4239);
    EXPECT_EQ(d.Config8(0x2E) | (d.Config8(0x2F) << 8), 0x2722);
  }
}

TEST_F(SimAdapterTest, DelaysRunOnTheVirtualClock) {
  SimAdapter d(Family::Tolvar);
  d.RegisterWrite(0x024, 0x4);
  EXPECT_EQ(d.RegisterRead(0x024) & 1, 0u);
  sched::AdvanceUs(d.timing().clock_ready_us - 1);
  EXPECT_EQ(d.RegisterRead(0x024) & 1, 0u);
  sched::AdvanceUs(1);
  EXPECT_EQ(d.RegisterRead(0x024) & 1, 1u);
  d.RegisterWrite(0x024, 0xC);
  EXPECT_EQ(d.RegisterRead(0x024) & 0x11, 0x11u) << "request not yet answered";
  sched::AdvanceUs(d.timing().mac_grant_us);
  EXPECT_EQ(d.RegisterRead(0x024) & 0x11, 0x01u);
  EXPECT_TRUE(d.MacAccessGranted());
  d.RegisterWrite(0x024, 0x4);
  EXPECT_FALSE(d.MacAccessGranted());
  d.RegisterRead(0x1BC8);
  EXPECT_EQ(d.mac_access_violations(), 0u) << "an awake NIC with its clock ready needs no request";
  d.SetAsleep(true);
  d.RegisterRead(0x1BC8);
  EXPECT_EQ(d.mac_access_violations(), 1u);
}

// Each rule the device enforces: a planted breach is refused (the write has no effect, the
// entry is not taken) and recorded with its register or address; the same access made as
// the rule wants is neither.
TEST_F(SimAdapterTest, BreachesAreRefusedAndRecorded) {
  using Rule = SimAdapter::Rule;
  {
    SCOPED_TRACE("doorbell while asleep, then after the wake handshake");
    SimAdapter d(Family::CalvexB);
    Grant(d);
    d.RegisterWrite(0x024, 0x4);
    d.SetAsleep(true);
    d.RegisterWrite(0x460, 0x905);
    EXPECT_EQ(d.Reg(0x460), 0u) << "the doorbell is lost";
    ASSERT_EQ(d.breaches().size(), 1u);
    EXPECT_EQ(d.breaches()[0].rule, Rule::kDoorbellAsleep);
    EXPECT_EQ(d.breaches()[0].where, 0x460u);
    EXPECT_EQ(d.breaches()[0].value, 0x905u);
    EXPECT_NE(d.DescribeBreaches().find("write pointer written while the NIC sleeps at 0x460, value 0x905"),
              std::string::npos)
        << d.DescribeBreaches();
    d.RegisterWrite(0x024, 0xC);
    sched::AdvanceUs(d.timing().wake_us);
    d.RegisterWrite(0x460, 0x905);
    EXPECT_EQ(d.Reg(0x460), 0x905u);
    EXPECT_EQ(d.breaches().size(), 1u);
  }
  {
    SCOPED_TRACE("a MAC register written with the clock stopped, then with it running");
    SimAdapter d(Family::Tolvar);
    d.RegisterWrite(0x410, 0x800000);
    EXPECT_EQ(d.Reg(0x410), 0u);
    ASSERT_EQ(d.breaches().size(), 1u);
    EXPECT_EQ(d.breaches()[0].rule, Rule::kMacAccess);
    EXPECT_EQ(d.breaches()[0].where, 0x410u);
    d.RegisterWrite(0x000, 0);  // below 0x400: always answered
    EXPECT_EQ(d.breaches().size(), 1u);
    Grant(d);
    d.RegisterWrite(0x410, 0x800000);
    EXPECT_EQ(d.Reg(0x410), 0x800000u);
    EXPECT_EQ(d.breaches().size(), 1u);
  }
}

TEST_F(SimAdapterTest, ReceiveRestockPastTheRingOrOfAnOwnedBufferIsRefused) {
  SimAdapter d(Family::Tolvar);
  platform::ndis::Adapter a;
  platform::ndis::AttachDevice(a.handle(), &d);
  Grant(d);
  PVOID va[2];
  NDIS_PHYSICAL_ADDRESS pa[2];
  NdisMAllocateSharedMemory(a.handle(), 8192, TRUE, &va[0], &pa[0]);
  NdisMAllocateSharedMemory(a.handle(), 4096, TRUE, &va[1], &pa[1]);  // RBD table + status
  auto* rbd = static_cast<uint32_t*>(va[1]);
  rbd[0] = rbd[1] = static_cast<uint32_t>(pa[0].QuadPart >> 8);
  d.RegisterWrite(0x1BC8, 1);
  d.RegisterWrite(0x1BC4, static_cast<uint32_t>(pa[1].QuadPart >> 8));
  d.RegisterWrite(0x1BC0, static_cast<uint32_t>((pa[1].QuadPart + 2048) >> 4));
  d.RegisterWrite(0x1C00, (3u << 20) | 0x80011004u);  // eight entries
  ASSERT_TRUE(d.breaches().empty());
  d.RegisterWrite(0x1BC8, 8);
  ASSERT_EQ(d.breaches().size(), 1u);
  EXPECT_EQ(d.breaches()[0].rule, SimAdapter::Rule::kRingEntry);
  EXPECT_EQ(d.breaches()[0].value, 8u);
  EXPECT_EQ(d.RxRestockIndex(), 1u) << "the restock did not happen";
  d.RegisterWrite(0x1BC8, 2);  // entry 1 names the buffer entry 0 gave the device
  ASSERT_EQ(d.breaches().size(), 2u);
  EXPECT_EQ(d.breaches()[1].rule, SimAdapter::Rule::kRestockOwned);
  EXPECT_EQ(d.breaches()[1].where, static_cast<uint64_t>(pa[0].QuadPart));
  EXPECT_EQ(d.breaches()[1].value, 1u) << "the entry";
  EXPECT_EQ(d.RxBuffersOwned(), 1u);
  EXPECT_TRUE(d.DeliverRx({RxPacket{0xC3, 0, 0x8000, {1}}}));
  EXPECT_FALSE(d.DeliverRx({RxPacket{0xC3, 0, 0x8000, {2}}})) << "the refused entry is never filled";
  EXPECT_EQ(static_cast<uint8_t*>(va[0])[8], 1);
  NdisMFreeSharedMemory(a.handle(), 8192, TRUE, va[0], pa[0]);
  NdisMFreeSharedMemory(a.handle(), 4096, TRUE, va[1], pa[1]);
  platform::ndis::AttachDevice(a.handle(), nullptr);
}

TEST_F(SimAdapterTest, WakeOnMacAccessRaisesCauseOne) {
  SimAdapter d(Family::CalvexB);
  d.RegisterWrite(0x024, 0x4);
  sched::AdvanceUs(100);
  d.SetAsleep(true);
  EXPECT_EQ(d.RegisterRead(0x054) & 1, 1u);
  d.RegisterWrite(0x024, 0xC);
  sched::AdvanceUs(d.timing().wake_us);
  EXPECT_FALSE(d.Asleep());
  EXPECT_TRUE(d.MacAccessGranted());
  EXPECT_EQ(d.RegisterRead(0x008) & 0x2, 0x2u);
  d.RegisterWrite(0x008, 0x2);
  EXPECT_EQ(d.RegisterRead(0x008), 0u);
}

TEST_F(SimAdapterTest, EepromImagesCarryTheirFields) {
  EepromFields f;
  f.mac_address = {0x02, 1, 2, 3, 4, 5};
  f.sku = 0xA5A50001;
  for (Family fam : {Family::Brisel, Family::Tolvar, Family::CalvexC}) {
    std::vector<uint16_t> w = BuildEepromImage(fam, f);
    auto byte = [&](uint32_t a) { return static_cast<uint8_t>(w[a / 2] >> (8 * (a & 1))); };
    EXPECT_EQ(byte(0x2A), 0x02);
    EXPECT_EQ(byte(0x2F), 5);
    uint32_t pba = fam == Family::Brisel ? kEepromPbaBrisel : kEepromPbaOthers;
    EXPECT_EQ(byte(pba), 'G');
    EXPECT_EQ(w[kEepromHardwareVersion / 2], f.hardware_version);
    uint32_t sku_at = fam == Family::CalvexC ? 2u * f.sections[2] + 2 : kEepromSkuPlain;
    EXPECT_EQ(w[sku_at / 2] | (w[sku_at / 2 + 1] << 16), f.sku) << FamilyName(fam);
  }
  EXPECT_EQ(BuildEepromImage(Family::Brisel)[kEepromChannelVariant / 2], 47);
}

TEST_F(SimAdapterTest, EepromWordProtocolAndSemaphore) {
  SimAdapter d(Family::Tolvar);
  d.SetEepromWord(0x15, 0xCAFE);
  d.RegisterWrite(0x02C, 0x15 << 2);
  EXPECT_EQ(d.RegisterRead(0x02C) & 1, 0u);
  sched::AdvanceUs(d.timing().eeprom_read_us);
  EXPECT_EQ(d.RegisterRead(0x02C), (0xCAFEu << 16) | (0x15u << 2) | 1u);
  EXPECT_EQ(d.eeprom_semaphore_violations(), 1u) << "Tolvar needs the semaphore";
  d.RegisterWrite(0x000, 1u << 21);
  EXPECT_EQ(d.RegisterRead(0x000) & (1u << 21), 1u << 21);
  d.RegisterWrite(0x02C, (0x1234u << 16) | (0x16u << 2) | 2u);
  EXPECT_EQ(d.RegisterRead(0x030) & 0x200, 0x200u);
  sched::AdvanceUs(d.timing().eeprom_write_us);
  EXPECT_EQ(d.RegisterRead(0x030) & 0x200, 0u);
  EXPECT_EQ(d.EepromWord(0x16), 0x1234);
  EXPECT_EQ(d.eeprom_semaphore_violations(), 1u);
  d.FailEepromSemaphore(true);
  d.RegisterWrite(0x000, 0);
  d.RegisterWrite(0x000, 1u << 21);
  EXPECT_EQ(d.RegisterRead(0x000) & (1u << 21), 0u);
}

TEST_F(SimAdapterTest, ReceiveBookkeepingCatchesDoubleRestock) {
  SimAdapter d(Family::Tolvar);
  platform::ndis::Adapter a;
  platform::ndis::AttachDevice(a.handle(), &d);
  Grant(d);
  // Two buffers, a table of eight entries that names the first buffer twice.
  PVOID va[3];
  NDIS_PHYSICAL_ADDRESS pa[3];
  NdisMAllocateSharedMemory(a.handle(), 8192, TRUE, &va[0], &pa[0]);
  NdisMAllocateSharedMemory(a.handle(), 8192, TRUE, &va[1], &pa[1]);
  NdisMAllocateSharedMemory(a.handle(), 4096, TRUE, &va[2], &pa[2]);  // RBD table + status
  auto* rbd = static_cast<uint32_t*>(va[2]);
  rbd[0] = static_cast<uint32_t>(pa[0].QuadPart >> 8);
  rbd[1] = static_cast<uint32_t>(pa[1].QuadPart >> 8);
  rbd[2] = rbd[0];
  d.RegisterWrite(0x1BC8, 2);
  d.RegisterWrite(0x1BC4, static_cast<uint32_t>(pa[2].QuadPart >> 8));
  d.RegisterWrite(0x1BC0, static_cast<uint32_t>((pa[2].QuadPart + 2048) >> 4));
  d.RegisterWrite(0x1C00, (3u << 20) | 0x80011004u);
  EXPECT_EQ(d.RxRingSize(), 8u);
  EXPECT_EQ(d.RxBuffersOwned(), 2u);
  EXPECT_EQ(d.rx_restock_violations(), 0u);
  d.RegisterWrite(0x1BC8, 3);  // entry 2 names a buffer the device already holds
  EXPECT_EQ(d.rx_restock_violations(), 1u);
  const SimAdapter::Meter before = d.meter();
  static_cast<uint8_t*>(va[0])[100] = 0xEE;  // beyond the packet and the word behind it
  EXPECT_TRUE(d.DeliverRx({RxPacket{0xC3, 0, 0x8000, {1, 2, 3}}}));
  EXPECT_EQ(static_cast<uint8_t*>(va[0])[4], 0xC3);
  EXPECT_EQ(static_cast<uint32_t*>(va[0])[16], kRxEndMarker);
  EXPECT_EQ(static_cast<uint8_t*>(va[0])[100], 0xEE) << "the device writes only the packet and the word behind it";
  // What the fill cost: the descriptor entry (4), the packet with its padding and the
  // marker (68), the write index (4); no register access of the host.
  const SimAdapter::Meter after = d.meter();
  EXPECT_EQ(after.dma_bytes - before.dma_bytes, 4u + 68u + 4u);
  EXPECT_EQ(after.register_reads, before.register_reads);
  EXPECT_EQ(after.register_writes, before.register_writes);
  EXPECT_EQ(after.entries - before.entries, 1u);
  EXPECT_EQ(static_cast<uint32_t*>(va[2])[512], 1u) << "status area write index";
  for (int i = 0; i < 3; i++) NdisMFreeSharedMemory(a.handle(), i < 2 ? 8192 : 4096, TRUE, va[i], pa[i]);
  EXPECT_EQ(platform::ndis::SharedMemoryOutstanding().blocks, 0u);
  platform::ndis::AttachDevice(a.handle(), nullptr);
}

TEST_F(SimAdapterTest, MeterCountsRegisterAccessesAndInterrupts) {
  SimAdapter d(Family::CalvexB);
  platform::ndis::Adapter a;
  platform::ndis::AttachDevice(a.handle(), &d);
  const SimAdapter::Meter m0 = d.meter();
  d.RegisterWrite(0x00C, 0x2);  // unmask cause 1
  d.RegisterRead(0x008);
  d.RegisterRead(0x028);
  d.RaiseCauses(0x2);
  const SimAdapter::Meter m1 = d.meter();
  EXPECT_EQ(m1.register_writes - m0.register_writes, 1u);
  EXPECT_EQ(m1.register_reads - m0.register_reads, 2u);
  EXPECT_EQ(m1.interrupts - m0.interrupts, 1u);
  EXPECT_EQ(m1.entries - m0.entries, 4u);
  EXPECT_EQ(d.Reg(0x008), 0x2u) << "the test accessors are not counted as register accesses";
  EXPECT_EQ(d.meter().register_reads, m1.register_reads);
  // Held, a raised cause is latched without a signal; released, it is signalled once.
  d.RegisterWrite(0x008, 0x2);
  d.HoldInterrupts(true);
  d.RaiseCauses(0x2);
  EXPECT_FALSE(d.LineAsserted());
  EXPECT_EQ(d.meter().interrupts, m1.interrupts);
  d.HoldInterrupts(false);
  EXPECT_TRUE(d.LineAsserted());
  EXPECT_EQ(d.meter().interrupts, m1.interrupts + 1);
  platform::ndis::AttachDevice(a.handle(), nullptr);
}

TEST_F(SimAdapterTest, DmaOutsideEveryBlockIsFatal) {
  SimAdapter d(Family::Tolvar);
  EXPECT_DEATH(d.Dma(0x10, 4), "outside every shared-memory block");
}

// A removed adapter answers all ones, keeps nothing written, raises no interrupt and
// reaches no host memory (an address in no block is not fatal any more); every register
// access after the removal is recorded.
TEST_F(SimAdapterTest, ARemovedAdapterAnswersAllOnesAndRecordsEveryAccess) {
  SimAdapter d(Family::Tolvar);
  d.RegisterWrite(0x00C, 0x2);
  d.RaiseCauses(0x2);
  ASSERT_TRUE(d.LineAsserted());
  d.Remove();
  EXPECT_TRUE(d.removed());
  EXPECT_FALSE(d.LineAsserted());
  EXPECT_EQ(d.RegisterRead(0x028), 0xFFFFFFFFu);
  d.RegisterWrite(0x00C, 0x0);
  EXPECT_EQ(d.Reg(0x00C), 0x2u);
  uint8_t id[2] = {};
  d.ConfigRead(0, id, 2);
  EXPECT_EQ(id[0] & id[1], 0xFF);
  EXPECT_NE(d.Dma(0x10, 4), nullptr);
  const auto accesses = d.accesses_after_removal();
  ASSERT_EQ(accesses.size(), 2u);
  EXPECT_FALSE(accesses[0].write);
  EXPECT_EQ(accesses[0].offset, 0x028u);
  EXPECT_TRUE(accesses[1].write);
  EXPECT_EQ(accesses[1].offset, 0x00Cu);
}

}  // namespace
}  // namespace sim::device
