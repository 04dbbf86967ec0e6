// Common definitions of the hardware layer: register offsets, hardware flags, status
// codes and the driver-wide debug flags.
#pragma once

#include "platform/ndis/miniport.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"

// A NIC-state or power-state handler refused an event.
#define HW_STATUS_EVENT_REFUSED kNdisStatus(0x00010003u)

#ifndef STATUS_INVALID_DEVICE_REQUEST
#define STATUS_INVALID_DEVICE_REQUEST kNtStatus(0xC0000010u)
#endif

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
}  // namespace hwreg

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
