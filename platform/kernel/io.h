// I/O manager stand-in: driver and device objects, the \Device and \Global?? name spaces
// with symbolic links, a file object per open, IRPs with buffered and direct transfer,
// pending IRPs and their cancel, and a device's security descriptor checked at open
// against the caller's account.
//
// A request reaches a driver as the platform sends it: create, then any number of device
// controls (from any threads), then cleanup when the last handle goes, then close once
// no IRP of the file object is outstanding. A dispatch routine runs at PASSIVE_LEVEL on
// the caller's thread; the caller is blocked until the IRP completes.
#pragma once

#include <string>
#include <vector>

#include "platform/kernel/event.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/mdl.h"

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct IRP;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PIRP = IRP*;
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;
using CCHAR = char;
using DEVICE_TYPE = ULONG;

struct GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
};
using LPCGUID = const GUID*;

// ---- Control codes -------------------------------------------------------------------
#define FILE_DEVICE_NETWORK 0x00000012u
#define FILE_DEVICE_UNKNOWN 0x00000022u
#define METHOD_BUFFERED 0u
#define METHOD_IN_DIRECT 1u
#define METHOD_OUT_DIRECT 2u
#define METHOD_NEITHER 3u
#define FILE_ANY_ACCESS 0u
#define FILE_READ_ACCESS 0x0001u
#define FILE_WRITE_ACCESS 0x0002u
#define CTL_CODE(device_type, function, method, access) \
  (((device_type) << 16) | ((access) << 14) | ((function) << 2) | (method))
#define DEVICE_TYPE_FROM_CTL_CODE(code) (((code) & 0xFFFF0000u) >> 16)
#define METHOD_FROM_CTL_CODE(code) ((code) & 3u)

// ---- Device characteristics and flags --------------------------------------------------
#define FILE_DEVICE_SECURE_OPEN 0x00000100u
#define DO_BUFFERED_IO 0x00000004u
#define DO_EXCLUSIVE 0x00000008u
#define DO_DIRECT_IO 0x00000010u
#define DO_DEVICE_INITIALIZING 0x00000080u

// ---- Major functions -------------------------------------------------------------------
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IO_NO_INCREMENT 0
#define IO_NETWORK_INCREMENT 2

// ---- Driver object ---------------------------------------------------------------------
using DRIVER_UNLOAD = void (*)(PDRIVER_OBJECT driver);
using DRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp);
using PDRIVER_DISPATCH = DRIVER_DISPATCH;
using DRIVER_CANCEL = void (*)(PDEVICE_OBJECT device, PIRP irp);
using PDRIVER_CANCEL = DRIVER_CANCEL;
using DRIVER_ENTRY = NTSTATUS (*)(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

struct DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PVOID DriverExtension;
  UNICODE_STRING DriverName;
  DRIVER_UNLOAD DriverUnload;
  PDEVICE_OBJECT DeviceObject;  // the driver's devices, newest first (NextDevice)
  // Unset entries (null) answer STATUS_INVALID_DEVICE_REQUEST.
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

// ---- Device and file objects ------------------------------------------------------------
struct DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;
  ULONG Flags;
  ULONG Characteristics;
  PVOID DeviceExtension;  // zeroed, of the size given at creation
  DEVICE_TYPE DeviceType;
  CCHAR StackSize;
};

struct FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID FsContext;   // the driver's, per open
  PVOID FsContext2;  // the driver's, per open
  UNICODE_STRING FileName;  // the part of the opened name after the device's (empty for the device itself)
};
using PFILE_OBJECT = FILE_OBJECT*;

// ---- IRPs ------------------------------------------------------------------------------
struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
};

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      ULONG Options;
      USHORT FileAttributes;
      USHORT ShareAccess;
      ULONG EaLength;
    } Create;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

struct IRP {
  CSHORT Type;
  USHORT Size;
  PMDL MdlAddress;  // direct I/O: the caller's output buffer (null for a zero length)
  ULONG Flags;
  union {
    PVOID SystemBuffer;  // buffered I/O: input in, output out; direct I/O: the input
  } AssociatedIrp;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  BOOLEAN Cancel;  // set by IoCancelIrp
  KIRQL CancelIrql;  // the level to give IoReleaseCancelSpinLock in a cancel routine
  PDRIVER_CANCEL CancelRoutine;
  PVOID UserBuffer;  // METHOD_NEITHER output
  union {
    struct {
      PVOID DriverContext[4];
      LIST_ENTRY ListEntry;
    } Overlay;
  } Tail;
  IO_STACK_LOCATION Stack;  // one stack location: the driver is the only one on its device
};

// ---- Device and link management (PASSIVE_LEVEL) ------------------------------------------
// Creates a device, named in \Device when `name` is given (a name in use:
// STATUS_OBJECT_NAME_COLLISION). Without a security descriptor it admits every account.
// The device starts with DO_DEVICE_INITIALIZING, which DriverEntry's return clears.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name, DEVICE_TYPE type,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device);
// The same with a security descriptor in SDDL. The stand-in reads a DACL of allow entries
// "D:P(A;;GA;;;SY)(A;;GA;;;BA)..." for the accounts SY (SYSTEM), BA (administrators),
// BU (users) and WD (everyone); anything else is STATUS_INVALID_PARAMETER.
NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name, DEVICE_TYPE type,
                              ULONG characteristics, BOOLEAN exclusive, PCUNICODE_STRING sddl, LPCGUID class_guid,
                              PDEVICE_OBJECT* device);
// The secure-device form that admits SYSTEM and administrators only.
extern const UNICODE_STRING SDDL_DEVOBJ_SYS_ALL_ADM_ALL;
// Deletes the device (its name goes; links to it stay until deleted, and lead nowhere).
// A device with files still open is deleted once they are closed.
void IoDeleteDevice(PDEVICE_OBJECT device);
// Creates `link` (normally in \Global?? or \DosDevices) to the device name `target`.
// A link in use: STATUS_OBJECT_NAME_COLLISION.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING target);
// STATUS_OBJECT_NAME_NOT_FOUND when there is no such link.
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link);

// ---- IRP handling ----------------------------------------------------------------------------
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return &irp->Stack; }
// Marks the IRP pending; a dispatch routine that returns STATUS_PENDING must have marked it.
inline void IoMarkIrpPending(PIRP irp) { irp->PendingReturned = TRUE; }
// Completes the IRP with the status and information it holds. Up to DISPATCH_LEVEL. The
// IRP must not be touched afterwards. Completing it twice, or with a cancel routine still
// set, is a fatal error.
void IoCompleteRequest(PIRP irp, CCHAR priority_boost);
// Sets (or with null clears) the IRP's cancel routine; returns the one it replaces
// (interlocked). Up to DISPATCH_LEVEL.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine);
// The system-wide cancel spin lock; a cancel routine is called holding it and releases it
// with IoReleaseCancelSpinLock(irp->CancelIrql).
void IoAcquireCancelSpinLock(KIRQL* irql);
void IoReleaseCancelSpinLock(KIRQL irql);
// Marks the IRP cancelled and calls its cancel routine, if one is set (taken off first).
// TRUE when a routine was called. Up to DISPATCH_LEVEL.
BOOLEAN IoCancelIrp(PIRP irp);

// ---- The platform's side: opens, requests and the caller's account ------------------------
namespace platform::io {

enum class Account { System, Administrator, User };
// The account of the calling process (a process-wide setting; SYSTEM at start).
void SetProcessAccount(Account account);
Account ProcessAccount();

// Opens `name` in the object name space: "\Device\X", "\Global??\X" (or "\??\X", "\DosDevices\X")
// through a link, each optionally followed by "\rest" (a name inside the device). Checks
// the device's security descriptor against the caller's account (a name inside a device
// is checked only with FILE_DEVICE_SECURE_OPEN), then sends IRP_MJ_CREATE. On success
// `*file` is the new file object with one handle reference.
NTSTATUS OpenFile(const std::u16string& name, FILE_OBJECT** file);
// Sends IRP_MJ_DEVICE_CONTROL on the caller's thread and waits until the IRP completes.
// Buffered: the output (at most `output_length`, `*returned` bytes) is copied back unless
// the status is an error. Direct: the output buffer is described by an MDL. `*returned`
// is the IRP's information.
NTSTATUS DeviceControl(FILE_OBJECT* file, ULONG code, const void* input, ULONG input_length, void* output,
                       ULONG output_length, ULONG_PTR* returned);
// Cancels every IRP of the file object that is pending (what the platform does for the
// threads of a process that ends); the number of IRPs whose cancel routine ran.
int CancelPendingIrps(FILE_OBJECT* file);
// Drops the handle reference: IRP_MJ_CLEANUP now, IRP_MJ_CLOSE once no IRP of the file
// is outstanding (possibly from the thread that completes the last one).
void CloseFile(FILE_OBJECT* file);

// What is there, for tests and the host's unload checks.
int DeviceCount(PDRIVER_OBJECT driver);  // null: every driver
bool NameExists(const std::u16string& name);  // a device or link name
std::vector<std::u16string> LinkNames();      // every symbolic link, folded
int OpenFileCount();
int OutstandingIrpCount();
// Forgets every device, link and file object (between tests).
void ResetNamespace();

}  // namespace platform::io
