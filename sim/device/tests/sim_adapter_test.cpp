// The simulated adapter driven directly through its bus interface, as a driver would.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/device/dma_tx.h"
#include "sim/device/eeprom_image.h"
#include "sim/device/img_loader.h"
#include "sim/device/sim_adapter.h"

namespace sim::device {
namespace {

// Runs a simulated adapter without a driver: the tests write registers, move the virtual clock and
// look at what the device did. A write that starts delayed work is followed by sched::AdvanceUs,
// mostly with the device's own timing() value, before the result is read. Receive and transmit
// tests attach the device to an NDIS adapter and put rings and buffers in its shared memory, which
// they free before they detach. Broken device rules show up in breaches() or in a violation
// counter, while Reg() looks at a register without counting as an access. EngineTest adds a ring,
// a buffer and helpers for the engines that sit on the device.
class SimAdapterTest : public ::testing::Test {
 protected:
  // A fixture that overrides SetUp has to call this one first, as EngineTest does, because Grant
  // already moves the virtual clock.
  void SetUp() override { sched::Reset(); }
  // Clock up and MAC access granted, as the power initialisation and a request make it.
  void Grant(SimAdapter& d) {
    // Bit 0x4 starts the clock, and bit 0 of the same register reads 1 once clock_ready_us has
    // passed. Only then is the request made.
    d.RegisterWrite(0x024, 0x4);
    sched::AdvanceUs(d.timing().clock_ready_us);
    // 0xC is 0x4 | 0x8: the request bit is added while the clock bit stays set. Writing 0x8 alone
    // would take the clock bit away again.
    d.RegisterWrite(0x024, 0xC);
    sched::AdvanceUs(d.timing().mac_grant_us);
  }
};

TEST_F(SimAdapterTest, PciIdsPerFamilySettableByTestsOnly) {
  for (Family f : {Family::Brisel, Family::Tolvar, Family::CalvexA, Family::CalvexB, Family::CalvexC}) {
    SCOPED_TRACE(FamilyName(f));
    SimAdapter d(f);
    // 0x30 bytes reach just far enough: the subsystem ID is in bytes 0x2E and 0x2F. The IDs are
    // little-endian, so the second byte of each pair is shifted up by 8.
    uint8_t header[0x30];
    ASSERT_EQ(d.ConfigRead(0, header, sizeof(header)), sizeof(header));
    EXPECT_EQ(header[0] | (header[1] << 8), 0x1A5E);
    EXPECT_EQ(header[2] | (header[3] << 8), PciDeviceId(f));
    EXPECT_EQ(header[0x2E] | (header[0x2F] << 8), PciSubsystemId(f));
    // Little-endian 0x1234. If the device took the write, Config8 would return 0x34 in place of
    // the low byte of the family's own ID.
    const uint8_t attempt[2] = {0x34, 0x12};
    d.ConfigWrite(0x02, attempt, 2);
    d.ConfigWrite(0x2E, attempt, 2);
    EXPECT_EQ(d.Config8(0x02), PciDeviceId(f) & 0xFF);
    EXPECT_EQ(d.Config8(0x2E), PciSubsystemId(f) & 0xFF);
    // The setters are the way round the read-only IDs: the same fields that ignored ConfigWrite
    // must now show the new values in both bytes.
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
  // Stopping one microsecond short and then adding one pins the moment the bit changes; a device
  // that became ready early or late fails one of the two reads.
  sched::AdvanceUs(d.timing().clock_ready_us - 1);
  EXPECT_EQ(d.RegisterRead(0x024) & 1, 0u);
  sched::AdvanceUs(1);
  EXPECT_EQ(d.RegisterRead(0x024) & 1, 1u);
  d.RegisterWrite(0x024, 0xC);
  // Mask 0x11 watches two bits at once: 0x10 stays set until the request is answered, and bit 0
  // says the clock is still ready. The grant therefore turns 0x11 into 0x01.
  EXPECT_EQ(d.RegisterRead(0x024) & 0x11, 0x11u) << "request not yet answered";
  sched::AdvanceUs(d.timing().mac_grant_us);
  EXPECT_EQ(d.RegisterRead(0x024) & 0x11, 0x01u);
  EXPECT_TRUE(d.MacAccessGranted());
  // Drops the request bit but keeps 0x4. The grant ends at once, without an advance, while the
  // clock stays ready, which is what the next read relies on.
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
    // Gives up the request but leaves the clock on, so sleep is what makes the following doorbell
    // a breach.
    d.RegisterWrite(0x024, 0x4);
    d.SetAsleep(true);
    // The queue number is above the low byte and the write pointer in it: 0x905 is queue 9,
    // pointer 5.
    d.RegisterWrite(0x460, 0x905);
    EXPECT_EQ(d.Reg(0x460), 0u) << "the doorbell is lost";
    ASSERT_EQ(d.breaches().size(), 1u);
    EXPECT_EQ(d.breaches()[0].rule, Rule::kDoorbellAsleep);
    EXPECT_EQ(d.breaches()[0].where, 0x460u);
    EXPECT_EQ(d.breaches()[0].value, 0x905u);
    EXPECT_NE(d.DescribeBreaches().find("write pointer written while the NIC sleeps at 0x460, value 0x905"),
              std::string::npos)
        << d.DescribeBreaches();
    // The request itself wakes a sleeping NIC, after wake_us. The same doorbell then sticks, and
    // the breach count stays at the one from before.
    d.RegisterWrite(0x024, 0xC);
    sched::AdvanceUs(d.timing().wake_us);
    d.RegisterWrite(0x460, 0x905);
    EXPECT_EQ(d.Reg(0x460), 0x905u);
    EXPECT_EQ(d.breaches().size(), 1u);
  }
  {
    SCOPED_TRACE("a MAC register written with the clock stopped, then with it running");
    SimAdapter d(Family::Tolvar);
    // Nothing has written 0x024 yet, so the clock is stopped and this register, above 0x400,
    // refuses the value.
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
  // Both entries name the same buffer, so entry 0 can be handed over properly and entry 1 cannot.
  // The table holds addresses in units of 256 bytes, hence the shift by 8.
  rbd[0] = rbd[1] = static_cast<uint32_t>(pa[0].QuadPart >> 8);
  // The index goes in before the table address and the ring configuration. Once those are written,
  // entry 0 belongs to the device, and that must not count as a breach.
  d.RegisterWrite(0x1BC8, 1);
  d.RegisterWrite(0x1BC4, static_cast<uint32_t>(pa[1].QuadPart >> 8));
  // The status area shares the page with the table, 2048 bytes in. Its address is given in units
  // of 16 bytes, the table's in units of 256.
  d.RegisterWrite(0x1BC0, static_cast<uint32_t>((pa[1].QuadPart + 2048) >> 4));
  d.RegisterWrite(0x1C00, (3u << 20) | 0x80011004u);  // eight entries
  ASSERT_TRUE(d.breaches().empty());
  // Eight entries are numbered 0 to 7, so 8 is the first index past the ring. The whole write is
  // refused: the restock index stays at 1 and does not stop at the last valid entry.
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
  // The payload starts at byte 8 of the buffer. It must still hold the first packet's 1; a second
  // fill through the refused entry would have left a 2 there.
  EXPECT_EQ(static_cast<uint8_t*>(va[0])[8], 1);
  NdisMFreeSharedMemory(a.handle(), 8192, TRUE, va[0], pa[0]);
  NdisMFreeSharedMemory(a.handle(), 4096, TRUE, va[1], pa[1]);
  platform::ndis::AttachDevice(a.handle(), nullptr);
}

// The transmit engine and the section-copy engine on Tolvar, their memory in host
// memory the driver's way (shared memory), the NIC's clock up.
class EngineTest : public SimAdapterTest {
 protected:
  // The base call comes first because Grant advances the virtual clock. Memory is allocated after
  // the device is attached, and TearDown undoes this in reverse: free, then detach.
  void SetUp() override {
    SimAdapterTest::SetUp();
    platform::ndis::AttachDevice(a_.handle(), &d_);
    Grant(d_);
    NdisMAllocateSharedMemory(a_.handle(), kRingBytes, TRUE, &ring_, &ringPa_);
    NdisMAllocateSharedMemory(a_.handle(), 4096, TRUE, &buffer_, &bufferPa_);
  }
  // Each block is freed with the length, cache flag and address pair it was allocated with.
  // GoogleTest also calls this when an ASSERT ended the test body early.
  void TearDown() override {
    NdisMFreeSharedMemory(a_.handle(), kRingBytes, TRUE, ring_, ringPa_);
    NdisMFreeSharedMemory(a_.handle(), 4096, TRUE, buffer_, bufferPa_);
    platform::ndis::AttachDevice(a_.handle(), nullptr);
  }
  // Indirect write in two steps: the first register selects the address, the second carries the
  // value. The order matters, since the value goes to the address selected before it.
  void Periphery(uint32_t address, uint32_t value) {
    d_.RegisterWrite(0x444, (3u << 24) | address);
    d_.RegisterWrite(0x44C, value);
  }
  // Descriptor `position` of the ring names one 16-byte buffer: a transmit command of `q`.
  void Descriptor(uint16_t q, uint32_t position) {
    // Descriptors are 128 bytes apart, so position 5 starts at byte 640. `position` must stay
    // below 256 or the write leaves the ring.
    auto* tfd = static_cast<uint8_t*>(ring_) + 128 * position;
    const uint32_t control = 1u << 24;
    const uint32_t low = static_cast<uint32_t>(bufferPa_.QuadPart);
    // The 16-bit field packs address bits 32 to 35 into its low four bits and the length above
    // them: 16 << 4 is 0x100. Address bits from 36 up would be lost.
    const uint16_t high = static_cast<uint16_t>((bufferPa_.QuadPart >> 32) & 0xF) | (16u << 4);
    std::memcpy(tfd, &control, 4);
    std::memcpy(tfd + 4, &low, 4);
    std::memcpy(tfd + 8, &high, 2);
    // All descriptors share the one buffer, so a second call overwrites the command of the first.
    // Position and queue are stored as single bytes.
    auto* command = static_cast<uint8_t*>(buffer_);
    command[0] = 0x1C;
    command[2] = static_cast<uint8_t>(position);
    command[3] = static_cast<uint8_t>(q);
  }
  static constexpr uint32_t kRingBytes = 256 * 128;
  // Members are destroyed in reverse order, so a_ goes before the device that was attached to it.
  SimAdapter d_{Family::Tolvar};
  platform::ndis::Adapter a_;
  PVOID ring_ = nullptr, buffer_ = nullptr;
  NDIS_PHYSICAL_ADDRESS ringPa_{}, bufferPa_{};
};

// A queue out of the active set is not read; a read position the driver writes is taken
// even when it repeats the last one (after the ring was published again).
TEST_F(EngineTest, QueueIsReadFromTheWrittenPositionOnlyWhileActive) {
  // One engine serves both rounds and its frame list keeps growing: round 0 expects 0 frames and
  // then 1, round 1 expects 1 and then 2.
  TxDma dma(d_, nullptr);
  constexpr uint16_t q = 1;
  // The per-queue registers are four bytes apart; for queue 1 these are 0x2D08 and 0x2C68.
  constexpr uint32_t status = 0x2D04 + 4 * q, readPosition = 0x2C64 + 4 * q;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    d_.RegisterWrite(0x19D0 + 4 * q, static_cast<uint32_t>(ringPa_.QuadPart >> 8));  // engine at 0
    Descriptor(q, 5);
    Periphery(status, 0x400);  // out of the active set while configured
    // The write pointer is one past the last filled descriptor, so 6 offers descriptor 5.
    // Positions 0 to 4 were never filled, which is why the read position is set to 5 before the
    // queue becomes active.
    d_.RegisterWrite(0x460, (q << 8) | 6);
    Periphery(readPosition, 5);
    sched::AdvanceUs(100);
    EXPECT_EQ(dma.Frames().size(), static_cast<size_t>(round)) << "an inactive queue is not read";
    Periphery(status, 0x0007FC01u | (q << 1));  // active
    sched::AdvanceUs(100);
    ASSERT_EQ(dma.Frames().size(), static_cast<size_t>(round + 1));
    EXPECT_EQ(dma.Frames().back().position, 5u);
    EXPECT_EQ(dma.ReadPosition(q), 6u);
  }
  EXPECT_EQ(d_.DescribeBreaches(), "") << "nothing read before position 5";
}

TEST_F(EngineTest, DescriptorPastTheQueuesIsRefused) {
  TxDma dma(d_, nullptr);
  // Queues are numbered 0 to 15, so 16 is the first bad number: (16 << 8) | 1 is 0x1001, the value
  // the breach must carry.
  d_.RegisterWrite(0x460, (16u << 8) | 1);  // Tolvar has 16 queues
  sched::AdvanceUs(100);
  ASSERT_EQ(d_.breaches().size(), 1u) << d_.DescribeBreaches();
  EXPECT_EQ(d_.breaches()[0].rule, SimAdapter::Rule::kRingEntry);
  EXPECT_EQ(d_.breaches()[0].where, 0x460u);
  EXPECT_EQ(d_.breaches()[0].value, 0x1001u);
  // The breach is in the device's list and also in the engine's own counter; both have to agree.
  EXPECT_EQ(dma.violations(), 1u);
  EXPECT_TRUE(dma.Frames().empty());
}

// Each wrong set-up of a section copy is recorded with its rule and what was wrong; a
// copy set up right records nothing.
TEST_F(EngineTest, SectionCopySetUpWrongIsRecorded) {
  using Rule = SimAdapter::Rule;
  struct Case {
    const char* what;
    uint32_t setup, destination;
    uint64_t source;
    uint32_t length;
    Rule rule;
    uint64_t where;
  };
  const uint64_t host = static_cast<uint64_t>(bufferPa_.QuadPart);
  // Each row is wrong in one way, since the loop demands exactly one breach. `where` depends on
  // the fault: the set-up register's offset, the device destination or the host source address.
  const Case cases[] = {
      {"set-up register", 0x101002, 0, host, 64, Rule::kImageCopy, 0x1E28},
      {"destination", 0x101003, 0x400, host, 64, Rule::kImageCopy, 0x400},
      {"source outside host memory", 0x101003, 0x800000, 0x1000, 64, Rule::kDma, 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new loader for each case starts its violation count from zero. The device is shared by the
    // cases, so its breach list has to be cleared as well.
    ImageLoader loader(d_);
    d_.ClearBreaches();
    d_.RegisterWrite(0x1E28, c.setup);
    d_.RegisterWrite(0x1948, static_cast<uint32_t>(c.source));
    // The length register also takes address bits 32 and up, moved to bits 28 to 31, so a length
    // must stay below 2^28.
    d_.RegisterWrite(0x194C, c.length | static_cast<uint32_t>((c.source >> 32) << 28));
    d_.RegisterWrite(0x19C8, c.destination);
    // This write comes last because it sets the copy going; source, length and destination must be
    // in place by then.
    d_.RegisterWrite(0x1E20, 0x80000000u);
    sched::AdvanceUs(200);
    ASSERT_EQ(d_.breaches().size(), 1u) << d_.DescribeBreaches();
    EXPECT_EQ(d_.breaches()[0].rule, c.rule);
    EXPECT_EQ(d_.breaches()[0].where, c.where);
    EXPECT_EQ(loader.violations(), 1u);
  }
  // The control case: the same sequence with good values must leave the list empty and record one
  // copy, so the breaches above come from the faults and not from the sequence.
  ImageLoader loader(d_);
  d_.ClearBreaches();
  d_.RegisterWrite(0x1E28, 0x101003);
  d_.RegisterWrite(0x1948, static_cast<uint32_t>(host));
  d_.RegisterWrite(0x194C, 64 | static_cast<uint32_t>((host >> 32) << 28));
  d_.RegisterWrite(0x19C8, 0x800000);
  d_.RegisterWrite(0x1E20, 0x80000000u);
  sched::AdvanceUs(200);
  EXPECT_EQ(d_.DescribeBreaches(), "");
  EXPECT_EQ(loader.Copies().size(), 1u);
}

TEST_F(SimAdapterTest, WakeOnMacAccessRaisesCauseOne) {
  SimAdapter d(Family::CalvexB);
  d.RegisterWrite(0x024, 0x4);
  sched::AdvanceUs(100);
  d.SetAsleep(true);
  // Bit 0 of 0x054 reads 1 while the NIC sleeps.
  EXPECT_EQ(d.RegisterRead(0x054) & 1, 1u);
  d.RegisterWrite(0x024, 0xC);
  sched::AdvanceUs(d.timing().wake_us);
  EXPECT_FALSE(d.Asleep());
  EXPECT_TRUE(d.MacAccessGranted());
  EXPECT_EQ(d.RegisterRead(0x008) & 0x2, 0x2u);
  // Causes are acknowledged by writing their bit back: cause 1 is bit value 0x2, and writing it
  // clears the register to 0.
  d.RegisterWrite(0x008, 0x2);
  EXPECT_EQ(d.RegisterRead(0x008), 0u);
}

TEST_F(SimAdapterTest, EepromImagesCarryTheirFields) {
  EepromFields f;
  f.mac_address = {0x02, 1, 2, 3, 4, 5};
  f.sku = 0xA5A50001;
  for (Family fam : {Family::Brisel, Family::Tolvar, Family::CalvexC}) {
    std::vector<uint16_t> w = BuildEepromImage(fam, f);
    // The image is an array of 16-bit words with the lower byte address in the low half. Byte 0x2A
    // is the low half of word 0x15, and byte 0x2F the high half of word 0x17.
    auto byte = [&](uint32_t a) { return static_cast<uint8_t>(w[a / 2] >> (8 * (a & 1))); };
    EXPECT_EQ(byte(0x2A), 0x02);
    EXPECT_EQ(byte(0x2F), 5);
    uint32_t pba = fam == Family::Brisel ? kEepromPbaBrisel : kEepromPbaOthers;
    EXPECT_EQ(byte(pba), 'G');
    EXPECT_EQ(w[kEepromHardwareVersion / 2], f.hardware_version);
    // Section offsets are counted in words, so they are doubled to get bytes. On CalvexC the SKU
    // is one word into the section at sections[2]; the other two families here keep it at a fixed
    // place.
    uint32_t sku_at = fam == Family::CalvexC ? 2u * f.sections[2] + 2 : kEepromSkuPlain;
    EXPECT_EQ(w[sku_at / 2] | (w[sku_at / 2 + 1] << 16), f.sku) << FamilyName(fam);
  }
  EXPECT_EQ(BuildEepromImage(Family::Brisel)[kEepromChannelVariant / 2], 47);
}

// The calibration additions: the analog override block at 974 on every image, and on
// Calvex the calibration area that section 4 points to (byte 0x21E) with its version and
// crystal values in either layout, clear of the regulatory section.
TEST_F(SimAdapterTest, EepromImagesCarryTheCalibrationBlocks) {
  for (Family fam : {Family::Brisel, Family::Tolvar, Family::CalvexA, Family::CalvexB, Family::CalvexC}) {
    // Versions 2 and 4 are on either side of the layout switch, which is at `version < 4` below.
    for (uint8_t version : {uint8_t{2}, uint8_t{4}}) {
      EepromFields f;
      f.calib_version = version;
      f.crystal = {0x12, 0x34};
      std::vector<uint16_t> w = BuildEepromImage(fam, f);
      auto byte = [&](uint32_t a) { return static_cast<uint8_t>(w[a / 2] >> (8 * (a & 1))); };
      EXPECT_EQ(byte(kEepromAnalogOverride), 2);
      EXPECT_EQ(w[(kEepromAnalogOverride + 2) / 2], 0x2105);
      EXPECT_EQ(w[(kEepromAnalogOverride + 4) / 2], 0x4C1A);
      EXPECT_EQ(w[kEepromBoardConfig / 2], 0x0001);
      if (!IsCalvex(fam)) continue;
      // Six bytes into the table is its fourth entry. It holds a word offset, so the expected byte
      // address 0x21E is stored as 0x10F.
      const uint32_t area = 2u * w[(kEepromSectionTable + 6) / 2];
      EXPECT_EQ(area, 0x21Eu);
      EXPECT_EQ(byte(area), version);
      const uint32_t crystal = area + (version < 4 ? kCalibCrystalOld : kCalibCrystalNew);
      EXPECT_EQ(byte(crystal), 0x12);
      EXPECT_EQ(byte(crystal + 2), 0x34);
      EXPECT_LE(area + kCalibAreaOldBytes, EepromImageBytes(fam));
      EXPECT_GE(2u * f.sections[2], area + kCalibAreaOldBytes) << "regulatory data behind the area";
    }
  }
  EepromFields lying;
  // The count is stored as given, not cut to what the block really holds, so a test can build an
  // image that misstates it.
  lying.analog_override_count = 25;
  EXPECT_EQ(BuildEepromImage(Family::Tolvar, lying)[kEepromAnalogOverride / 2] & 0xFF, 25);
}

TEST_F(SimAdapterTest, EepromWordProtocolAndSemaphore) {
  SimAdapter d(Family::Tolvar);
  d.SetEepromWord(0x15, 0xCAFE);
  d.RegisterWrite(0x02C, 0x15 << 2);
  EXPECT_EQ(d.RegisterRead(0x02C) & 1, 0u);
  sched::AdvanceUs(d.timing().eeprom_read_us);
  // One register carries the whole answer: data in the upper half, word address from bit 2, done
  // flag in bit 0. Here that is 0xCAFE0055.
  EXPECT_EQ(d.RegisterRead(0x02C), (0xCAFEu << 16) | (0x15u << 2) | 1u);
  // The read went through without the semaphore but was counted. The count must still be 1 after
  // the write below, which holds it.
  EXPECT_EQ(d.eeprom_semaphore_violations(), 1u) << "Tolvar needs the semaphore";
  d.RegisterWrite(0x000, 1u << 21);
  EXPECT_EQ(d.RegisterRead(0x000) & (1u << 21), 1u << 21);
  // A write uses the same layout with bit 1 as the command: 0x1234005A. Bit 0x200 of 0x030 stays
  // set until eeprom_write_us has passed.
  d.RegisterWrite(0x02C, (0x1234u << 16) | (0x16u << 2) | 2u);
  EXPECT_EQ(d.RegisterRead(0x030) & 0x200, 0x200u);
  sched::AdvanceUs(d.timing().eeprom_write_us);
  EXPECT_EQ(d.RegisterRead(0x030) & 0x200, 0u);
  EXPECT_EQ(d.EepromWord(0x16), 0x1234);
  EXPECT_EQ(d.eeprom_semaphore_violations(), 1u);
  d.FailEepromSemaphore(true);
  // The semaphore is still held from before, so it is released first; otherwise the bit would read
  // back set and the failing request would not show.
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
  // Entry 1 lies between the two uses of the buffer, so a check against only the preceding entry
  // would miss the repeat.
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
  // Word 16 is byte 64: the short packet is padded to 64 bytes and the marker follows it. The fill
  // ends at byte 67, well before the planted byte 100.
  EXPECT_EQ(static_cast<uint32_t*>(va[0])[16], kRxEndMarker);
  EXPECT_EQ(static_cast<uint8_t*>(va[0])[100], 0xEE) << "the device writes only the packet and the word behind it";
  // What the fill cost: the descriptor entry (4), the packet with its padding and the
  // marker (68), the write index (4); no register access of the host.
  const SimAdapter::Meter after = d.meter();
  EXPECT_EQ(after.dma_bytes - before.dma_bytes, 4u + 68u + 4u);
  EXPECT_EQ(after.register_reads, before.register_reads);
  EXPECT_EQ(after.register_writes, before.register_writes);
  EXPECT_EQ(after.entries - before.entries, 1u);
  // Element 512 of 32-bit words is byte 2048, the status address given to the device above.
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
  // One write, two reads and one raised cause make four entries into the device.
  EXPECT_EQ(m1.entries - m0.entries, 4u);
  EXPECT_EQ(d.Reg(0x008), 0x2u) << "the test accessors are not counted as register accesses";
  EXPECT_EQ(d.meter().register_reads, m1.register_reads);
  // Held, a raised cause is latched without a signal; released, it is signalled once.
  d.RegisterWrite(0x008, 0x2);
  // The cause was acknowledged just above, so the line starts low and any later signal comes from
  // the new cause.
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
  // GoogleTest runs the statement in a child process, so the fatal exit does not end the test
  // program; the text is matched against what the child prints.
  EXPECT_DEATH(d.Dma(0x10, 4), "outside every shared-memory block");
}

// A removed adapter answers all ones, keeps nothing written, raises no interrupt and
// reaches no host memory (an address in no block is not fatal any more); every register
// access after the removal is recorded.
TEST_F(SimAdapterTest, ARemovedAdapterAnswersAllOnesAndRecordsEveryAccess) {
  SimAdapter d(Family::Tolvar);
  // Unmasked before the cause is raised, so the line is really up when the adapter goes. This
  // write comes before the removal and must not appear in the record.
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
  // The AND of the two bytes is 0xFF only when both are 0xFF.
  EXPECT_EQ(id[0] & id[1], 0xFF);
  EXPECT_NE(d.Dma(0x10, 4), nullptr);
  const auto accesses = d.accesses_after_removal();
  // Just the register read and the register write are recorded, in order. The configuration read,
  // the Dma call and the look through Reg() add nothing.
  ASSERT_EQ(accesses.size(), 2u);
  EXPECT_FALSE(accesses[0].write);
  EXPECT_EQ(accesses[0].offset, 0x028u);
  EXPECT_TRUE(accesses[1].write);
  EXPECT_EQ(accesses[1].offset, 0x00Cu);
}

}  // namespace
}  // namespace sim::device
