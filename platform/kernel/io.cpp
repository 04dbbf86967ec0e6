#include "platform/kernel/io.h"

static const WCHAR kSysAllAdmAll[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
const UNICODE_STRING SDDL_DEVOBJ_SYS_ALL_ADM_ALL = {sizeof(kSysAllAdmAll) - 2, sizeof(kSysAllAdmAll),
                                                    const_cast<WCHAR*>(kSysAllAdmAll)};

NTSTATUS IoCreateDevice(PDRIVER_OBJECT, ULONG, PUNICODE_STRING, DEVICE_TYPE, ULONG, BOOLEAN, PDEVICE_OBJECT*) {
  return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT, ULONG, PUNICODE_STRING, DEVICE_TYPE, ULONG, BOOLEAN, PCUNICODE_STRING,
                              LPCGUID, PDEVICE_OBJECT*) {
  return STATUS_NOT_IMPLEMENTED;
}
void IoDeleteDevice(PDEVICE_OBJECT) {}
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING, PUNICODE_STRING) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING) { return STATUS_NOT_IMPLEMENTED; }
void IoCompleteRequest(PIRP, CCHAR) {}
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}
void IoAcquireCancelSpinLock(KIRQL*) {}
void IoReleaseCancelSpinLock(KIRQL) {}
BOOLEAN IoCancelIrp(PIRP) { return FALSE; }

namespace platform::io {
void SetProcessAccount(Account) {}
Account ProcessAccount() { return Account::System; }
NTSTATUS OpenFile(const std::u16string&, FILE_OBJECT**) { return STATUS_NOT_IMPLEMENTED; }
NTSTATUS DeviceControl(FILE_OBJECT*, ULONG, const void*, ULONG, void*, ULONG, ULONG_PTR*) {
  return STATUS_NOT_IMPLEMENTED;
}
int CancelPendingIrps(FILE_OBJECT*) { return 0; }
void CloseFile(FILE_OBJECT*) {}
int DeviceCount(PDRIVER_OBJECT) { return 0; }
bool NameExists(const std::u16string&) { return false; }
int OpenFileCount() { return 0; }
int OutstandingIrpCount() { return 0; }
void ResetNamespace() {}
}  // namespace platform::io
