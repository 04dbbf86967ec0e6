// NDIS stand-in, the miniport's hardware side: mapping of the register window, PCI
// configuration space, the translated resource list, shared (DMA) memory with bus
// addresses, interrupt registration (line and message) with ISR and DPC, synchronisation
// with the ISR, and the error log.
//
// A simulated device attaches to an adapter as a BusDevice. Register reads and writes made
// through a mapped window (READ_REGISTER_ULONG / WRITE_REGISTER_ULONG) reach the device;
// the window itself is inaccessible memory, so a plain dereference faults loudly. The
// device reaches host memory only by bus address (ResolveBusAddress), as through an
// IOMMU: an address outside every live shared-memory block is a fatal error.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ndis/ndis.h"

using NDIS_PHYSICAL_ADDRESS = LARGE_INTEGER;
using PNDIS_PHYSICAL_ADDRESS = NDIS_PHYSICAL_ADDRESS*;
using NDIS_ERROR_CODE = ULONG;

// ---- Register access through a mapped window ----------------------------------------
ULONG READ_REGISTER_ULONG(volatile ULONG* address);
void WRITE_REGISTER_ULONG(volatile ULONG* address, ULONG value);

NDIS_STATUS NdisMMapIoSpace(PVOID* virtual_address, NDIS_HANDLE adapter, NDIS_PHYSICAL_ADDRESS physical_address,
                            UINT length);
void NdisMUnmapIoSpace(NDIS_HANDLE adapter, PVOID virtual_address, UINT length);

// ---- PCI configuration space ---------------------------------------------------------
#define PCI_WHICHSPACE_CONFIG 0x0
// Bytes transferred (0 when there is no device or the range is outside its space).
ULONG NdisMGetBusData(NDIS_HANDLE adapter, ULONG which_space, ULONG offset, PVOID buffer, ULONG length);
ULONG NdisMSetBusData(NDIS_HANDLE adapter, ULONG which_space, ULONG offset, PVOID buffer, ULONG length);

// ---- Translated resources ------------------------------------------------------------
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3

#pragma pack(push, 4)
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  union {
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Memory;
    struct {
      ULONG Level;
      ULONG Vector;
      ULONG_PTR Affinity;
    } Interrupt;
  } u;
};
#pragma pack(pop)

struct CM_PARTIAL_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  ULONG Count;
  CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
};
using NDIS_RESOURCE_LIST = CM_PARTIAL_RESOURCE_LIST;
using PNDIS_RESOURCE_LIST = NDIS_RESOURCE_LIST*;

// ---- Shared memory -------------------------------------------------------------------
// The block is page-aligned in host memory; its bus address is 4,096-aligned.
void NdisMAllocateSharedMemory(NDIS_HANDLE adapter, ULONG length, BOOLEAN cached, PVOID* virtual_address,
                               PNDIS_PHYSICAL_ADDRESS physical_address);
void NdisMFreeSharedMemory(NDIS_HANDLE adapter, ULONG length, BOOLEAN cached, PVOID virtual_address,
                           NDIS_PHYSICAL_ADDRESS physical_address);

// ---- Interrupts ----------------------------------------------------------------------

enum NDIS_INTERRUPT_TYPE { NDIS_CONNECT_LINE_BASED = 1, NDIS_CONNECT_MESSAGE_BASED = 2 };

struct IO_INTERRUPT_MESSAGE_INFO_ENTRY {
  PHYSICAL_ADDRESS MessageAddress;
  ULONG_PTR TargetProcessorSet;
  PVOID InterruptObject;
  ULONG MessageData;
  ULONG Vector;
  KIRQL Irql;
};
struct IO_INTERRUPT_MESSAGE_INFO {
  KIRQL UnifiedIrql;
  ULONG MessageCount;
  IO_INTERRUPT_MESSAGE_INFO_ENTRY MessageInfo[1];
};
using PIO_INTERRUPT_MESSAGE_INFO = IO_INTERRUPT_MESSAGE_INFO*;

using MINIPORT_ISR_HANDLER = BOOLEAN (*)(NDIS_HANDLE context, BOOLEAN* queue_default_dpc, ULONG* target_processors);
using MINIPORT_INTERRUPT_DPC_HANDLER = void (*)(NDIS_HANDLE context, PVOID dpc_context, PVOID reserved1,
                                               PVOID reserved2);
using MINIPORT_DISABLE_INTERRUPT_HANDLER = void (*)(NDIS_HANDLE context);
using MINIPORT_ENABLE_INTERRUPT_HANDLER = void (*)(NDIS_HANDLE context);
using MINIPORT_MESSAGE_INTERRUPT_HANDLER = BOOLEAN (*)(NDIS_HANDLE context, ULONG message_id,
                                                       BOOLEAN* queue_default_dpc, ULONG* target_processors);
using MINIPORT_MESSAGE_INTERRUPT_DPC_HANDLER = void (*)(NDIS_HANDLE context, ULONG message_id, PVOID dpc_context,
                                                       PVOID reserved1, PVOID reserved2);
using MINIPORT_DISABLE_MESSAGE_INTERRUPT_HANDLER = void (*)(NDIS_HANDLE context, ULONG message_id);
using MINIPORT_ENABLE_MESSAGE_INTERRUPT_HANDLER = void (*)(NDIS_HANDLE context, ULONG message_id);

struct NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS {
  NDIS_OBJECT_HEADER Header;
  MINIPORT_ISR_HANDLER InterruptHandler;
  MINIPORT_INTERRUPT_DPC_HANDLER InterruptDpcHandler;
  MINIPORT_DISABLE_INTERRUPT_HANDLER DisableInterruptHandler;
  MINIPORT_ENABLE_INTERRUPT_HANDLER EnableInterruptHandler;
  BOOLEAN MsiSupported;
  BOOLEAN MsiSyncWithAllMessages;
  MINIPORT_MESSAGE_INTERRUPT_HANDLER MessageInterruptHandler;
  MINIPORT_MESSAGE_INTERRUPT_DPC_HANDLER MessageInterruptDpcHandler;
  MINIPORT_DISABLE_MESSAGE_INTERRUPT_HANDLER DisableMessageInterruptHandler;
  MINIPORT_ENABLE_MESSAGE_INTERRUPT_HANDLER EnableMessageInterruptHandler;
  ULONG InterruptType;                          // out
  PIO_INTERRUPT_MESSAGE_INFO MessageInfoTable;  // out
};
static_assert(sizeof(NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS) == 96);

NDIS_STATUS NdisMRegisterInterruptEx(NDIS_HANDLE adapter, NDIS_HANDLE context,
                                     NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS* characteristics,
                                     PNDIS_HANDLE interrupt_handle);
void NdisMDeregisterInterruptEx(NDIS_HANDLE interrupt_handle);
using MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER = BOOLEAN (*)(NDIS_HANDLE context);
BOOLEAN NdisMSynchronizeWithInterruptEx(NDIS_HANDLE interrupt_handle, ULONG message_id,
                                        MINIPORT_SYNCHRONIZE_INTERRUPT_HANDLER function, PVOID context);

// ---- Error log -----------------------------------------------------------------------
void NdisWriteErrorLogEntry(NDIS_HANDLE adapter, NDIS_ERROR_CODE code, ULONG value_count, ...);

namespace platform::ndis {

// What a device on the bus offers the platform. Calls come from any thread; the device
// serialises itself.
class BusDevice {
 public:
  virtual ~BusDevice() = default;
  // Configuration space; returns the bytes transferred.
  virtual ULONG ConfigRead(ULONG offset, void* buffer, ULONG length) = 0;
  virtual ULONG ConfigWrite(ULONG offset, const void* buffer, ULONG length) = 0;
  // 32-bit register access at a byte offset of the register window (BAR0).
  virtual ULONG RegisterRead(ULONG offset) = 0;
  virtual void RegisterWrite(ULONG offset, ULONG value) = 0;
  // The register window as the bus assigned it.
  virtual uint64_t WindowBase() const = 0;
  virtual ULONG WindowLength() const = 0;
  // Line interrupt: asserted while the device requests service (level triggered).
  virtual bool LineAsserted() = 0;
  // Told when NDIS connects the interrupt: message signalled or line.
  virtual void SetMessageSignalled(bool on) = 0;
};

// Attach a device to an adapter (the slot the adapter sits in); nullptr detaches.
void AttachDevice(NDIS_HANDLE adapter, BusDevice* device);
BusDevice* AttachedDevice(NDIS_HANDLE adapter);

// How NdisMRegisterInterruptEx connects the adapter's interrupt when the miniport offers
// MSI (line when it does not). Default: line.
void SetOfferMessageInterrupts(NDIS_HANDLE adapter, bool message);
// NdisMRegisterInterruptEx fails for this adapter.
void SetFailInterruptRegistration(NDIS_HANDLE adapter, bool fail);

// The translated resource list of the attached device: its interrupt and its register
// window (memory). Valid while the returned object lives.
class ResourceList {
 public:
  explicit ResourceList(NDIS_HANDLE adapter, bool with_interrupt = true, bool with_memory = true);
  PNDIS_RESOURCE_LIST get() { return reinterpret_cast<PNDIS_RESOURCE_LIST>(storage_.data()); }

 private:
  std::vector<uint64_t> storage_;
};

// ---- Device side: interrupt signalling and DMA ----------------------------------------
// The device's line changed or it signalled a message: deliver the ISR when the current
// IRQL allows (now, or after the next clock movement).
void NotifyInterrupt(BusDevice* device);
void SignalMessage(BusDevice* device, ULONG message_id);
// Deliver pending interrupts of every device now, when the IRQL allows.
void DeliverInterrupts();

// ---- Host side: NDIS disabling and enabling the miniport's interrupt --------------------
// Calls the disable (enable) entry the miniport registered with NdisMRegisterInterruptEx
// for this interrupt, as NDIS does: at the interrupt's device IRQL with the interrupt lock
// held (the message form with message 0 when the interrupt is message signalled). Callable
// at any IRQL up to the device IRQL; after the enable entry a pending interrupt is
// delivered when the caller's IRQL allows. A miniport without the entry: nothing happens.
void DisableInterrupt(NDIS_HANDLE interrupt_handle);
void EnableInterrupt(NDIS_HANDLE interrupt_handle);

// Host memory of a bus-address range of a live shared-memory block; a range outside
// every block is a fatal error (the device would corrupt memory).
void* ResolveBusAddress(uint64_t bus_address, uint64_t length);
bool IsBusRangeValid(uint64_t bus_address, uint64_t length);

// ---- Test control --------------------------------------------------------------------
struct SharedMemoryStats {
  uint64_t blocks;
  uint64_t bytes;
};
SharedMemoryStats SharedMemoryOutstanding();
// The n-th next shared-memory allocation fails (1 = the very next); 0 switches it off.
void SharedMemoryFailNth(uint64_t n);
// Later blocks start `bytes` (mod 4,096) past a page boundary, in host and bus address
// alike, as a platform whose allocator hands out unaligned blocks; 0 switches it off.
void SharedMemoryPageOffset(uint64_t bytes);
// Bus addresses are handed out upwards from this base (default 0x10000000).
void SetBusAddressBase(uint64_t base, uint64_t next = 0);  // next: where counting resumes (0 = base)

struct ErrorLogEntry {
  NDIS_HANDLE adapter;
  NDIS_ERROR_CODE code;
  std::vector<ULONG> values;
};
std::vector<ErrorLogEntry> ErrorLogEntries();
void ClearErrorLog();

uint64_t IsrCalls(NDIS_HANDLE adapter);
uint64_t DpcCalls(NDIS_HANDLE adapter);
int MappedWindowCount();
int RegisteredInterruptCount();

}  // namespace platform::ndis
