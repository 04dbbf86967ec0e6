// Register offsets of the simulated adapter's window and addresses of its periphery
// space, as the model decodes them (written from the register layout, not taken from the
// driver's tables).
#pragma once

#include <cstdint>

#include "sim/device/family.h"

namespace sim::device::reg {

// ---- The window, both layouts ----
constexpr uint32_t kHwConfig = 0x000;    // bit 21: EEPROM semaphore
constexpr uint32_t kCause = 0x008;       // interrupt causes, write 1 to acknowledge
constexpr uint32_t kMask = 0x00C;
constexpr uint32_t kCause2 = 0x010;      // secondary (DMA) causes
constexpr uint32_t kPowerStatus = 0x018; // bit 9: on main power
constexpr uint32_t kResetCtl = 0x020;
constexpr uint32_t kGpCtl = 0x024;
constexpr uint32_t kRevision = 0x028;
constexpr uint32_t kEepAccess = 0x02C;
constexpr uint32_t kEepCtl = 0x030;
constexpr uint32_t kRxPackets = 0x048;   // received frames, counted by the device
constexpr uint32_t kSleep = 0x054;
constexpr uint32_t kIctAddr = 0x0A0;
constexpr uint32_t kHwStep = 0x22C;
constexpr uint32_t kIndRdAddr = 0x40C;   // device memory, indirect
constexpr uint32_t kIndWrAddr = 0x410;
constexpr uint32_t kIndWrData = 0x418;
constexpr uint32_t kIndRdData = 0x41C;
constexpr uint32_t kPeriWrAddr = 0x444;  // periphery, indirect: address bits 0-19, width code bits 24-25
constexpr uint32_t kPeriRdAddr = 0x448;
constexpr uint32_t kPeriWrData = 0x44C;
constexpr uint32_t kPeriRdData = 0x450;
constexpr uint32_t kTxWritePointer = 0x460;  // transmit doorbell: (queue << 8) | position

// First register that answers only while MAC access is granted.
constexpr uint32_t kMacAccessFirst = 0x400;

// kHwConfig
constexpr uint32_t kSemaphoreBit = 1u << 21;
// kGpCtl
constexpr uint32_t kGpClockReady = 1u << 0, kGpInitDone = 1u << 2, kGpMacAccessRequest = 1u << 3,
                   kGpMacSleeping = 1u << 4;
// kResetCtl
constexpr uint32_t kResetPowerOn = 1u << 0, kResetNic = 1u << 7, kResetMasterDisabled = 1u << 8,
                   kResetStopMaster = 1u << 9;
// kPowerStatus
constexpr uint32_t kPowerOnMain = 1u << 9;
// kEepCtl
constexpr uint32_t kEepPresentMask = 0x6u, kEepPresent = 0x2u, kEepWriteBusy = 1u << 9;
// kEepAccess
constexpr uint32_t kEepReadDone = 1u << 0, kEepWriteRequest = 1u << 1;
// kIctAddr
constexpr uint32_t kIctEnable = 1u << 31, kIctPageMask = 0x00FFFFFFu;
constexpr uint32_t kIctEntries = 1024;  // u32 entries of the 4 KiB table
// kCause2 bits raised with the receive cause and with cause bit 27
constexpr uint32_t kCause2Rx = 0x40010000u, kCause2Bit27 = 0x41u;
constexpr uint32_t kCauseBit27 = 1u << 27, kCauseAwake = 1u << 1;

// ---- Receive DMA: the offsets differ between the register layouts ----
struct RxRegisters {
  uint32_t config;      // bit 31 running; ring size 2^n in bits 20-23
  uint32_t rbd_base;    // the buffer-descriptor table (layout 2: bus address >> 8)
  uint32_t status_base; // the status area with the device's write index (layout 2: >> 4)
  uint32_t restock;     // the host's write index (restock)
  uint32_t idle;        // bit 24: the receive DMA is idle
};
constexpr RxRegisters kRxLayout1 = {0xC00, 0xC04, 0xC24, 0xC20, 0xCC4};
constexpr RxRegisters kRxLayout2 = {0x1C00, 0x1BC4, 0x1BC0, 0x1BC8, 0x1C44};
constexpr const RxRegisters& RxRegistersOf(Family f) { return HasNewLayout(f) ? kRxLayout2 : kRxLayout1; }
constexpr uint32_t kRxConfigRunning = 1u << 31;
constexpr uint32_t kRxConfigSizeShift = 20, kRxConfigSizeMask = 0xF;
constexpr uint32_t kRxIdle = 1u << 24;
constexpr uint32_t kRxLengthMask = 0x3FFF;  // packet length in the low bits of a length word
constexpr uint32_t kRxPacketAlign = 64;     // layout 2: next packet at (end + 64) & ~63

// ---- Periphery space ----
constexpr uint32_t kPeriAddressMask = 0xFFFFF;
constexpr uint32_t kPeriWidthShift = 24, kPeriWidthMask = 3;  // width code: bytes - 1
constexpr uint32_t kPeriPowerSource = 0x300C;  // bits 24-25: power source (0 = main)
constexpr uint32_t kPeriPowerSourceShift = 24;

// ---- Device memory (indirect access) ----
constexpr uint32_t kDataMemBase = 0x800000;

}  // namespace sim::device::reg
