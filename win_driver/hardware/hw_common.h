// Common definitions of the hardware layer: register offsets, hardware flags, status
// codes and the driver-wide debug flags.
#pragma once

#include "platform/ndis/miniport.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"

// Driver-wide debug flag word (the NDIS binding reads it from its initialisation table).
extern ULONG DbgFlags;
// Driver-wide copy of the chip-step hardware flag 0x001, read by the system service and
// the calibration.
extern ULONG AlonChipStep;

// Hardware flags of the AlonMib.
constexpr ULONG kHwFlagChipStep = 0x001;
constexpr ULONG kHwFlagLayout1 = 0x002;
constexpr ULONG kHwFlagLayout2 = 0x004;
constexpr ULONG kHwFlagVariant10 = 0x010;
constexpr ULONG kHwFlagVariant20 = 0x020;
constexpr ULONG kHwFlagNewest = 0x080;
constexpr ULONG kHwFlagPolled = 0x100;
constexpr ULONG kHwFlagExternalImage = 0x200;
constexpr ULONG kHwFlagRxTimestamp = 0x400;
constexpr ULONG kHwFlagNicPm = 0x800;

// The chip generation of a hardware-flag word: 0x02, 0x04, 0x84, 0x94 or 0xA4.
constexpr ULONG HwGeneration(ULONG flags) { return flags & 0xF6; }

// Register offsets of the window.
namespace hwreg {
constexpr ULONG kHwConfig = 0x000;
constexpr ULONG kHostIntTimeout = 0x004;
constexpr ULONG kIntCause = 0x008;
constexpr ULONG kIntMask = 0x00C;
constexpr ULONG kIntCause2 = 0x010;
constexpr ULONG kPowerStatus = 0x018;
constexpr ULONG kResetCtl = 0x020;
constexpr ULONG kGpCtl = 0x024;
constexpr ULONG kRevision = 0x028;
constexpr ULONG kEepAccess = 0x02C;
constexpr ULONG kEepCtl = 0x030;
constexpr ULONG kPciLinkMirror = 0x03C;
constexpr ULONG kNicStatus = 0x048;
constexpr ULONG kSleepStatus = 0x054;
constexpr ULONG kMeIntCtl = 0x080;
constexpr ULONG kIctAddress = 0x0A0;
constexpr ULONG kPowerInit100 = 0x100;
constexpr ULONG kPowerInit20C = 0x20C;
constexpr ULONG kPowerInit240 = 0x240;
constexpr ULONG kHwStep = 0x22C;
constexpr ULONG kIndReadAddr = 0x40C;
constexpr ULONG kIndWriteAddr = 0x410;
constexpr ULONG kIndWriteData = 0x418;
constexpr ULONG kIndReadData = 0x41C;
constexpr ULONG kPrphWriteAddr = 0x444;
constexpr ULONG kPrphReadAddr = 0x448;
constexpr ULONG kPrphWriteData = 0x44C;
constexpr ULONG kPrphReadData = 0x450;
constexpr ULONG kBlockBase = 0xB60;
constexpr ULONG kLoadDoneBrisel = 0xDC4;
constexpr ULONG kDbmGuskTestCtl = 0x45C;

// Receive DMA, second layout (flag 0x04) and Brisel.
constexpr ULONG kRxStatusBase = 0x1BC0;  // status area physical >> 4
constexpr ULONG kRxRbdBase = 0x1BC4;     // RBD table physical >> 8
constexpr ULONG kRxWriteIndex = 0x1BC8;
constexpr ULONG kRxConfig = 0x1C00;
constexpr ULONG kRxIdleStatus = 0x1C44;  // bit 24: stopped
constexpr ULONG kRxConfigBrisel = 0xC00;
constexpr ULONG kRxRbdBaseBrisel = 0xC04;
constexpr ULONG kRxWriteIndexBrisel = 0xC20;
constexpr ULONG kRxStatusBaseBrisel = 0xC24;
constexpr ULONG kRxIdleStatusBrisel = 0xCC4;

// Transmit DMA and scheduler.
constexpr ULONG kTxWritePointer = 0x460;    // (queue << 8) | write position
constexpr ULONG kTxScratchPage = 0x197C;    // physical >> 4
constexpr ULONG kTxRingBase = 0x19D0;       // + 4q: ring physical >> 8
constexpr ULONG kTxChannelConfig = 0x1D00;  // + 32k
constexpr ULONG kTxChannelControl = 0x1E98;
constexpr ULONG kTxChannelStatus = 0x1EB0;
constexpr ULONG kTxChannelStateBrisel = 0x940;  // + 8k, two words per channel
constexpr ULONG kTxChannelConfigBrisel = 0xD00;  // + 32k
constexpr ULONG kTxBaseTableBrisel = 0xE80;
constexpr ULONG kTxSchedConfigBrisel = 0xE88;
constexpr ULONG kTxChannelStatusBrisel = 0xE90;
}  // namespace hwreg

// Periphery registers (reached through 0x444-0x450, nalPrph*).
namespace hwprph {
constexpr ULONG kSchedulerBase = 0x2C00;  // device address of the scheduler's context area
constexpr ULONG kByteCountBaseNewest = 0x2C08;  // physical >> 10
constexpr ULONG kByteCountBaseTolvar = 0x2C10;
constexpr ULONG kQueueChainNewest = 0x2C10;
constexpr ULONG kQueueChainTolvar = 0x2C1C;
constexpr ULONG kQueueReadPosTolvar = 0x2C64;  // + 4q
constexpr ULONG kQueueReadPosNewest = 0x2C68;  // + 4q
constexpr ULONG kQueueModeTolvar = 0x2CD0;     // bit q
constexpr ULONG kQueueReadyTolvar = 0x2CE4;    // bit q
constexpr ULONG kQueueModeNewest = 0x2CE8;     // bit q
constexpr ULONG kQueueStatusTolvar = 0x2D04;   // + 4q
constexpr ULONG kQueueReadyNewest = 0x2D08;    // bit q
constexpr ULONG kQueueStatusNewest = 0x2D0C;   // + 4q
constexpr ULONG kQueueAggregationNewest = 0x2E48;  // bit q
// The Brisel scheduler block, written with fixed values at reset and cleared at stop.
constexpr ULONG kBriselSched00 = 0x2E00;
constexpr ULONG kBriselSched04 = 0x2E04;
constexpr ULONG kBriselSched10 = 0x2E10;
constexpr ULONG kBriselSched14 = 0x2E14;
constexpr ULONG kBriselSched20 = 0x2E20;
constexpr ULONG kBriselSched2C = 0x2E2C;
constexpr ULONG kBriselSched30 = 0x2E30;

// Power initialisation and reset.
constexpr ULONG kPowerInit3004 = 0x3004;
constexpr ULONG kPowerInit3008 = 0x3008;
constexpr ULONG kPowerSource = 0x300C;  // bits 24-25 source, bit 22, bit 26 reset pulse
constexpr ULONG kPowerInit3010 = 0x3010;
constexpr ULONG kPowerInit301C = 0x301C;
constexpr ULONG kPowerInit3020 = 0x3020;

// Debug-memory capture (dumps).
constexpr ULONG kDbmSampleCtl = 0x3C00;
constexpr ULONG kDbmEndThreshold = 0x3C04;
constexpr ULONG kDbmSamplePeriod = 0x3C08;
constexpr ULONG kDbmStartMsk = 0x3C0C;
constexpr ULONG kDbmSampleMsk = 0x3C10;
constexpr ULONG kDbmEndMsk = 0x3C14;
constexpr ULONG kDbmDataSelectCtl = 0x3C18;
constexpr ULONG kDbmMcMsk = 0x3C24;
constexpr ULONG kDbmBufferStart = 0x3C3C;
constexpr ULONG kDbmBufferEnd = 0x3C40;
}  // namespace hwprph

struct Alon;
struct AlonMib;
struct NalObject;
struct IsrObject;
struct RxQueue;
struct EepObject;
struct ApmObject;
struct TxQueueManager;
struct ImageModule;
struct FirmwareDebugModule;
