// The simulated PCI adapter: configuration space, the register window, device memory,
// the periphery space, the EEPROM, interrupts (line, message, and the interrupt cause
// table of Calvex) and the receive DMA engine. The driver reaches it only through the
// NDIS stand-in (platform/ndis/miniport.h); the model reaches host memory only by bus
// address and calls the driver only by raising its interrupt.
//
// Choices the driver leaves open, made here:
// - Registers from 0x400 up answer only while the MAC's clock runs (0x024 bit 0 set and
//   the NIC awake; a MAC-access request wakes a sleeping NIC). A write while it is stopped
//   is lost and a read answers the stored value; both are recorded as breaches (Rule).
//   A write of the transmit write pointer (0x460) while the NIC sleeps is recorded as a
//   doorbell written before the wake handshake.
// - 0x024: bit 0 is the clock-ready bit, set `clock_ready_us` after bit 2 is set and
//   cleared with it; bit 4 reads 1 while the NIC sleeps or a MAC-access request is not yet
//   answered (answered `mac_grant_us` after bit 3 goes from 0 to 1).
// - A MAC-access request while the NIC sleeps wakes it (`wake_us`) and raises cause bit 1.
// - 0x020: bit 0 set at power-on and after a NIC reset; bit 7 resets the NIC at once and
//   reads back 0; bit 8 follows bit 9 after `stop_master_us`.
// - 0x018 bit 9 follows the power source of periphery 0x300C bits 24-25 (0 = main) after
//   `power_switch_us`.
// - EEPROM: a read request completes after `eeprom_read_us`; a write keeps 0x030 bit 9
//   set for `eeprom_write_us`. On Tolvar and Calvex an access without the semaphore
//   (0x000 bit 21) is counted as a violation. The semaphore is granted at once.
// - Receive DMA: the device fills the entries from its write index up to (not including)
//   the host's restock index; the packet length L of the length word counts the whole
//   packet from its length word; on Brisel the receive cause is bit 3 and bit 31 is set
//   with it (the polled wait looks at bit 31 on every chip).
// - Buffer bookkeeping: the model keeps the set of buffers (bus addresses) it owns; a
//   restock index past the ring is refused (the restock does not happen); an entry that
//   names a buffer the device already owns, or an address outside a live 8 KiB block, is
//   not taken (the device never fills it). Each is recorded as a breach.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ndis/miniport.h"
#include "sim/device/eeprom_image.h"
#include "sim/device/family.h"

namespace sim::device {

// One packet as the device writes it into a receive buffer.
struct RxPacket {
  uint8_t id = 0;
  uint8_t flags = 0;
  uint16_t sequence = 0x8000;  // bit 15: unsolicited
  std::vector<uint8_t> body;
  // Written as the packet's length word instead of the true length (a word that lies).
  std::optional<uint32_t> length_word = std::nullopt;
};

// The host-time stamp the model times its entries with (the processor's time-stamp
// counter where there is one); ModelTicksToNs converts a count of them.
uint64_t ModelTick();
uint64_t ModelTicksToNs(uint64_t ticks);

constexpr uint32_t kRxBufferBytes = 8192;
constexpr uint32_t kRxEndMarker = 0x55550000;

class SimAdapter : public platform::ndis::BusDevice {
 public:
  struct Timing {  // microseconds
    uint32_t clock_ready_us = 50;
    uint32_t mac_grant_us = 20;
    uint32_t wake_us = 40;
    uint32_t stop_master_us = 30;
    uint32_t power_switch_us = 100;
    uint32_t eeprom_read_us = 20;
    uint32_t eeprom_write_us = 30;
    uint32_t rx_idle_us = 20;
  };

  explicit SimAdapter(Family family, uint64_t window_base = 0xF0000000ull);
  ~SimAdapter() override;
  SimAdapter(const SimAdapter&) = delete;
  SimAdapter& operator=(const SimAdapter&) = delete;

  // ---- BusDevice ----
  ULONG ConfigRead(ULONG offset, void* buffer, ULONG length) override;
  ULONG ConfigWrite(ULONG offset, const void* buffer, ULONG length) override;
  ULONG RegisterRead(ULONG offset) override;
  void RegisterWrite(ULONG offset, ULONG value) override;
  uint64_t WindowBase() const override { return window_base_; }
  ULONG WindowLength() const override { return kWindowBytes; }
  bool LineAsserted() override;
  void SetMessageSignalled(bool on) override;

  static constexpr ULONG kWindowBytes = 0x2000;

  Family family() const { return family_; }
  Timing& timing() { return timing_; }

  // ---- Set-up before the driver starts ----
  void SetPciRevision(uint8_t revision);            // configuration byte 8
  // The family's IDs (family.h) until changed; both are read-only to the driver.
  void SetPciDeviceId(uint16_t id);                 // configuration word 0x02
  void SetPciSubsystemId(uint16_t id);              // configuration word 0x2E
  void SetHardwareStep(uint32_t value);             // register 0x22C
  // Register 0x060: the temperature reading (signed) the device answers; it takes no write.
  // May be changed while the driver runs.
  void SetTemperatureReading(int32_t value);
  void SetAuxPowerCapable(bool on);                 // configuration dword 0xC8 bit 31
  void SetPciLinkWord(uint16_t value);              // configuration word 0xF0
  void SetInterruptDisableBit(bool on);             // configuration byte 5 bit 2
  void SetEeprom(const std::vector<uint16_t>& words);
  void SetEepromWord(uint32_t word, uint16_t value);
  uint16_t EepromWord(uint32_t word);

  // ---- Fault injection ----
  void FailMacAccess(bool on);       // the handshake never completes
  void FailClockReady(bool on);      // bit 0 of 0x024 never comes
  void FailStopMaster(bool on);      // bit 8 of 0x020 never follows bit 9
  void SetEepromPresent(bool on);    // 0x030 bits 1-2
  void FailEepromSemaphore(bool on); // bit 21 of 0x000 is never granted
  void FailEepromRead(bool on);      // read requests never complete
  void FailEepromWriteAfter(int words);  // after that many words, the write stays busy (-1 off)
  // Raise `causes` every `period_us`, `count` times.
  void StartInterruptStorm(uint32_t causes, uint32_t period_us, uint32_t count);

  // ---- Device behaviour driven by tests ----
  // Set or clear the NIC's sleep (0x054 bit 0).
  void SetAsleep(bool on);
  // Raise interrupt causes (register 0x008), with the secondary causes that go with them.
  void RaiseCauses(uint32_t causes);
  // Writes the packets into the next receive buffer (several per buffer on the second
  // layout, one on Brisel; `end_marker` writes 0x55550000 behind the last), advances the
  // device write index and raises the receive cause. False when no buffer is free or the
  // receive DMA is not running.
  bool DeliverRx(const std::vector<RxPacket>& packets, bool end_marker = true);
  // Writes raw bytes into the next receive buffer (lengths as the test wants them).
  bool DeliverRawRx(const std::vector<uint8_t>& bytes);
  // While held, raised causes are latched but not signalled (interrupt moderation);
  // released, what is pending is signalled at once.
  void HoldInterrupts(bool on);
  // Writes any value into the status area's write index (a device gone wrong).
  void ForceStatusWriteIndex(uint32_t value);

  // ---- What the driver configured (for tests) ----
  uint32_t Reg(ULONG offset);                 // without MAC-access checks or side effects
  void SetReg(ULONG offset, uint32_t value);  // plain store, no side effects
  uint32_t Periphery(uint32_t address);
  void SetPeriphery(uint32_t address, uint32_t value);
  uint32_t DeviceMemory(uint32_t address);
  void SetDeviceMemory(uint32_t address, uint32_t value);
  uint8_t Config8(ULONG offset);
  bool MacAccessGranted();
  bool ClockReady();
  bool Asleep();
  uint64_t mac_access_violations();
  uint64_t eeprom_semaphore_violations();
  uint64_t memory_violations();
  uint64_t rx_restock_violations();
  uint64_t interrupts_signalled();

  // A rule of the hardware the driver broke: what it tried, where (register offset, bus
  // or device address, ring entry) and the value it wrote (0 for a read). The device
  // refuses what it records under a rule it enforces (see Rule); counted rules are kept
  // for the counters above.
  enum class Rule {
    kMacAccess,        // register from 0x400 up accessed without MAC access granted
    kDoorbellAsleep,   // transmit write pointer (0x460) written while the NIC sleeps
    kRingEntry,        // descriptor or restock index past the ring
    kRestockOwned,     // restock of a buffer the device still owns
    kRestockBuffer,    // restock of an address outside a live aligned 8 KiB block
    kEepromSemaphore,  // EEPROM accessed without the semaphore
    kDeviceMemory,     // device-memory address outside both memories
    kDma,              // descriptor, table or buffer address outside live host memory
    kImageCopy,        // section copy started with wrong set-up registers, a destination
                       // other than a memory's base, or more bytes than that memory holds
  };
  struct Breach {
    Rule rule;
    uint64_t where;
    uint32_t value;
  };
  // Records a breach; with the model's lock held (register handlers, DMA engines).
  void RecordBreachLocked(Rule rule, uint64_t where, uint32_t value = 0);
  // Every breach recorded since the adapter was made (or the last ClearBreaches).
  std::vector<Breach> breaches();
  void ClearBreaches();
  static const char* RuleName(Rule rule);
  // One line per breach: "rule at 0x..., value 0x...".
  std::string DescribeBreaches();
  // The same, of the breaches of the rules test fixtures fail on at teardown
  // (kTeardownRules); empty when there are none.
  std::string DescribeTeardownBreaches();

  // ---- Surprise removal ----
  // The adapter leaves the bus: from then on register and configuration reads answer all
  // ones and writes are lost, it raises no interrupt, its pending events are dropped and
  // its DMA reaches no host memory. Every register access made after it is recorded.
  void Remove();
  bool removed();
  struct RemovedAccess {
    ULONG offset;
    bool write;
    uint32_t value;  // written (0 for a read)
  };
  std::vector<RemovedAccess> accesses_after_removal();

  // What the driver made the device do, and the host time the model itself took: every
  // entry of the model (register handlers, DMA engines, device events) is timed from
  // taking the model's lock to releasing it, the ISR it then signals excluded. Benchmarks
  // subtract model_ns from their time to leave the driver's.
  struct Meter {
    uint64_t register_reads = 0;
    uint64_t register_writes = 0;
    uint64_t interrupts = 0;  // line assertions and messages signalled
    uint64_t dma_bytes = 0;   // host memory the device read or wrote
    uint64_t entries = 0;     // outermost model entries timed
    uint64_t model_ns = 0;
  };
  Meter meter();
  uint32_t mac_access_requests();
  uint32_t nic_resets();
  // Receive DMA.
  bool RxRunning();
  uint32_t RxRingSize();
  uint32_t RxDeviceWriteIndex();
  uint32_t RxRestockIndex();
  size_t RxBuffersOwned();       // buffers the device holds for filling
  size_t RxBuffersFilled();      // buffers written since the receive DMA started
  uint64_t IctBusAddress();
  uint32_t IctWriteIndex();

  // Register-handler table: extensions of later issues (transmit DMA, image loading,
  // microcode) add their registers here. Handlers run with the model's lock held and
  // must not call into the platform.
  struct RegHandler {
    std::function<uint32_t(uint32_t stored)> read;        // null: the stored value
    std::function<uint32_t(uint32_t old, uint32_t v)> write;  // returns what is stored
  };
  void SetRegHandler(ULONG offset, RegHandler handler);
  // The handler in place (empty when none), so that an extension can chain it.
  RegHandler GetRegHandler(ULONG offset);
  // Called with the model's lock held after every full-word periphery write (address,
  // value), in the order added; extensions watch their registers with it.
  void AddPeripheryWriteObserver(std::function<void(uint32_t address, uint32_t value)> observer);
  // Runs fn with the model's lock held, as register handlers run (device events of the
  // extensions); interrupts it raises are signalled once the lock is released.
  void WithLock(const std::function<void()>& fn);

  // DMA accessor: host memory of a bus-address range (fatal outside a live block); the
  // bytes count as DMA bytes. Called with the model's lock held. Once the adapter is
  // removed it answers a zeroed buffer of the model's own instead (no host memory).
  void* Dma(uint64_t bus_address, uint64_t length);

 private:
  // Every entry takes the model's lock; the interrupt notifications it caused are made
  // once the outermost entry has released it (the ISR comes back into the model).
  struct Scope;

  void InstallHandlers();
  void InstallEepromHandlers();
  void InstallRxHandlers();
  void Schedule(uint32_t delay_us, std::function<void()> fn);
  void CancelEvents();
  void UpdateInterruptLocked();
  void SetWord(ULONG offset, uint16_t value);  // configuration space, little-endian
  void RaiseLocked(uint32_t causes);
  void WriteIct(uint32_t causes);
  void NicResetLocked();
  void MaybeGrantLocked();
  uint32_t RxCause() const;
  void RxStartLocked();
  void RxRestockLocked(uint32_t new_index);
  bool RxFillLocked(const uint8_t* bytes, size_t length);
  uint32_t RbdEntry(uint32_t index);
  uint64_t RbdToBus(uint32_t value) const;
  uint32_t PeriRead(uint32_t address, uint32_t width_code);
  void PeriWrite(uint32_t address, uint32_t width_code, uint32_t value);
  uint32_t MemRead(uint32_t address);
  void MemWrite(uint32_t address, uint32_t value);
  bool MacOk() const { return granted_ && clock_ready_; }
  // The MAC's clock runs: it is ready and the NIC is awake (a granted MAC access keeps it
  // so; with the NIC's power management off it never sleeps and needs none).
  bool MacAwake() const { return clock_ready_ && !asleep_; }

  const Family family_;
  const uint64_t window_base_;
  Timing timing_;
  std::recursive_mutex m_;
  std::vector<uint8_t> config_;
  std::vector<uint32_t> regs_;
  std::unordered_map<ULONG, RegHandler> handlers_;
  std::map<uint32_t, uint8_t> periphery_;
  std::vector<std::function<void(uint32_t, uint32_t)>> peri_observers_;
  std::vector<uint8_t> imem_, dmem_;
  std::vector<uint16_t> eeprom_;
  std::set<uint64_t> events_;

  int depth_ = 0;
  bool want_notify_ = false, want_message_ = false;
  bool message_ = false;
  bool hold_interrupts_ = false;
  uint32_t msg_pending_ = 0;  // raised causes not yet signalled by a message
  uint32_t ict_pending_ = 0;  // raised causes not yet written to the ICT table
  bool on_main_power_ = true;
  bool master_stopped_ = false;
  bool grant_due_ = false;
  uint64_t clock_gen_ = 0, grant_gen_ = 0, master_gen_ = 0, eeprom_gen_ = 0;
  uint64_t interrupts_signalled_ = 0;
  uint64_t reg_reads_ = 0, reg_writes_ = 0, dma_bytes_ = 0, entries_ = 0, model_ticks_ = 0;
  uint64_t entry_tick_ = 0;

  bool clock_ready_ = false;
  bool pending_ = false;
  bool granted_ = false;
  bool asleep_ = false;
  bool fail_mac_ = false;
  bool fail_clock_ = false;
  bool fail_stop_master_ = false;
  uint32_t mac_requests_ = 0;
  uint32_t nic_resets_ = 0;

  bool eeprom_present_ = true;
  bool sem_held_ = false;
  bool fail_sem_ = false;
  bool fail_eeprom_read_ = false;
  int eeprom_write_budget_ = -1;
  bool eeprom_stuck_ = false;

  uint32_t ind_read_addr_ = 0, ind_write_addr_ = 0;
  uint32_t peri_read_word_ = 0, peri_write_word_ = 0;

  uint64_t ict_bus_ = 0;
  bool ict_on_ = false;
  uint32_t ict_w_ = 0;

  bool rx_running_ = false;
  uint32_t rx_size_ = 0;
  uint32_t rx_dev_w_ = 0;
  uint32_t rx_restock_ = 0;
  uint64_t rx_rbd_bus_ = 0, rx_status_bus_ = 0;
  std::set<uint64_t> rx_owned_;
  std::vector<uint8_t> rx_scratch_;
  size_t rx_filled_ = 0;

  uint64_t mac_violations_ = 0, sem_violations_ = 0, mem_violations_ = 0, restock_violations_ = 0;
  std::vector<Breach> breaches_;
  std::string DescribeLocked(bool teardown_only);

  bool removed_ = false;
  std::vector<RemovedAccess> removed_accesses_;
  std::vector<std::vector<uint8_t>> removed_dma_;  // what DMA after removal reaches instead
};

// The rules the lower-MAC, whole-stack and wlansim runs keep: their fixtures fail at
// teardown on a breach of any of them.
inline constexpr SimAdapter::Rule kTeardownRules[] = {
    SimAdapter::Rule::kMacAccess,       SimAdapter::Rule::kDoorbellAsleep,  SimAdapter::Rule::kRingEntry,
    SimAdapter::Rule::kRestockOwned,    SimAdapter::Rule::kRestockBuffer,   SimAdapter::Rule::kEepromSemaphore,
    SimAdapter::Rule::kDeviceMemory,    SimAdapter::Rule::kImageCopy,       SimAdapter::Rule::kDma,
};

}  // namespace sim::device
