// The I/O manager stand-in. Object names are case-insensitive (ASCII folding); links are
// kept in \Global??, which \?? and \DosDevices name too.
#include "platform/kernel/io.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/sched/sched.h"

// Keeps the devices, links, open files and requests a driver sees, and carries each request to its
// dispatch routine. OpenFile resolves a name to a device and sends the create; DeviceControl and
// CloseFile send the later requests on that file. A request passes through RegisterIrpLocked, then
// SendIrp, which calls the driver and waits for IoCompleteRequest, then RetireIrp, which may send
// the close. g_m guards the maps and counts, and is released before driver code is called, since
// that code may come back into functions that take it. Device and file records are freed by
// explicit counts, IRP records by shared references.
static const WCHAR kSysAllAdmAll[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
// Length counts bytes without the terminating zero, hence the 2 taken off; MaximumLength includes
// it.
const UNICODE_STRING SDDL_DEVOBJ_SYS_ALL_ADM_ALL = {sizeof(kSysAllAdmAll) - 2, sizeof(kSysAllAdmAll),
                                                    const_cast<WCHAR*>(kSysAllAdmAll)};

namespace {

using platform::io::Account;

// Accounts a descriptor admits, one bit per Account.
constexpr unsigned Bit(Account a) { return 1u << static_cast<unsigned>(a); }
// The enumerators are 0, 1 and 2, so the mask is 1 | 2 | 4 = 7.
constexpr unsigned kEveryone = Bit(Account::System) | Bit(Account::Administrator) | Bit(Account::User);

// One device. It is freed once it is both deleted and without open files, whichever happens last,
// so an open file can rely on its device pointer.
struct DeviceRec {
  DEVICE_OBJECT object{};
  std::u16string name;  // folded; empty for an unnamed device
  unsigned admitted = kEveryone;
  // Sized once at creation and not resized, because DeviceExtension points into it.
  std::vector<uint8_t> extension;
  // Set by IoDeleteDevice; the name is free again from then on, even while files keep the record
  // alive.
  bool deleted = false;
  // Counted from before the create is sent until the close has returned, or until a failed create
  // is undone.
  int open_files = 0;
};

struct IrpRec;

// One open of a device. The driver sees only `object`; its address is also what the caller holds
// as a handle and what lookups in g_files compare.
struct FileRec {
  FILE_OBJECT object{};
  DeviceRec* device = nullptr;
  // Keeps the caller's spelling; object.FileName points into this string, so it must not change
  // after the open.
  std::u16string rest;  // the name inside the device, as opened
  int handles = 1;
  // CloseFile adds one for its cleanup, so zero with `cleaned` set means that the close may go
  // out.
  int outstanding = 0;  // device-control IRPs not yet returned to their callers
  bool cleaned = false;
  // Set under g_m by the thread that will send the close, which keeps a second thread from sending
  // it too.
  bool closed = false;
  // What CancelPendingIrps goes through; a request is in here from registration until RetireIrp.
  std::set<std::shared_ptr<IrpRec>> irps;
};

// One request with all the storage it lends the driver: system buffer, MDL and completion event
// live exactly as long as the record.
struct IrpRec {
  IRP irp{};
  FileRec* file = nullptr;
  KEVENT done{};
  // Turns true once, in IoCompleteRequest before `done` is set; tells SendIrp whether a driver
  // that returned a final status really completed the IRP.
  std::atomic<bool> completed{false};
  std::vector<uint8_t> system_buffer;
  MDL mdl{};
};

// Guards the maps below and the counts and flags in the records. It is not recursive, and the
// event lock is taken inside it (RegisterIrpLocked initialises an event), so the order is g_m
// first.
std::mutex g_m;
std::map<std::u16string, DeviceRec*> g_devices;        // by folded name
std::map<std::u16string, std::u16string> g_links;      // folded link -> target as given
// Holds deleted devices too while files are open on them, unlike g_devices, which loses the name
// at once.
std::unordered_map<DEVICE_OBJECT*, DeviceRec*> g_device_of;
// Finds the record from the bare IRP pointer that a driver hands to IoCompleteRequest.
std::unordered_map<IRP*, std::shared_ptr<IrpRec>> g_irps;
std::set<FileRec*> g_files;
std::atomic<Account> g_account{Account::System};
KSPIN_LOCK g_cancel_lock;

// Folds a to z only and keeps the length, which OpenFile needs to find the same tail in the
// unfolded name.
std::u16string Fold(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return s;
}

// Length is in bytes and the text need not end in a zero, so the size is passed explicitly. Null,
// or a null buffer, gives an empty string.
std::u16string FromCounted(const UNICODE_STRING* s) {
  if (!s || !s->Buffer) return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

bool StartsWith(const std::u16string& s, const std::u16string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// \??\X and \DosDevices\X are \Global??\X.
std::u16string CanonicalLink(const std::u16string& folded) {
  for (const std::u16string p : {u"\\??\\", u"\\DOSDEVICES\\"})
    if (StartsWith(folded, p)) return u"\\GLOBAL??\\" + folded.substr(p.size());
  return folded;
}

// Splits "\Space\Name\rest" into "\Space\Name" and "\rest".
void SplitName(const std::u16string& name, std::u16string* object, std::u16string* rest) {
  // The search starts at 1 to skip the leading backslash. In \DEVICE\X\A\B the second backslash is
  // at 7 and the third at 9, which gives \DEVICE\X and \A\B. Without a third one the whole name is
  // the object and the rest is empty.
  size_t second = name.find(u'\\', 1);
  size_t third = second == std::u16string::npos ? std::u16string::npos : name.find(u'\\', second + 1);
  *object = third == std::u16string::npos ? name : name.substr(0, third);
  *rest = third == std::u16string::npos ? std::u16string() : name.substr(third);
}

// Reads the allow entries of a DACL: "D:" [flags] ("(A;;rights;;;SID)")*.
bool ParseSddl(const std::u16string& sddl, unsigned* admitted) {
  if (!StartsWith(sddl, u"D:")) return false;
  size_t i = 2;
  // The control flags may come in any mix up to the first bracket; they do not affect the result.
  while (i < sddl.size() && sddl[i] != u'(') {
    if (sddl[i] != u'P' && sddl[i] != u'A' && sddl[i] != u'I') return false;
    i++;
  }
  unsigned bits = 0;
  while (i < sddl.size()) {
    if (sddl[i] != u'(') return false;
    size_t end = sddl.find(u')', i);
    if (end == std::u16string::npos) return false;
    std::vector<std::u16string> f;
    size_t start = i + 1;
    // The closing bracket ends the last field as a semicolon ends the others, so A;;GA;;;SY yields
    // six fields, three of them empty.
    for (size_t j = start; j <= end; ++j)
      if (j == end || sddl[j] == u';') {
        f.push_back(sddl.substr(start, j - start));
        start = j + 1;
      }
    // Only allow entries pass. The rights must be present but are not interpreted: an entry admits
    // its account as a whole.
    if (f.size() != 6 || f[0] != u"A" || f[2].empty()) return false;
    const std::u16string& sid = f[5];
    if (sid == u"SY")
      bits |= Bit(Account::System);
    else if (sid == u"BA")
      bits |= Bit(Account::System) | Bit(Account::Administrator);  // SYSTEM's token holds the administrators group
    else if (sid == u"BU" || sid == u"WD")
      bits |= kEveryone;
    else
      return false;
    i = end + 1;
  }
  *admitted = bits;
  return true;
}

// Builds the record aside and publishes it under g_m after the last check that can fail, so an
// error leaves no trace and the unique_ptr frees the record.
NTSTATUS CreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name, DEVICE_TYPE type,
                      ULONG characteristics, BOOLEAN exclusive, unsigned admitted, PDEVICE_OBJECT* device) {
  PASSIVE_LEVEL_ONLY();
  if (!driver || !device) return STATUS_INVALID_PARAMETER;
  *device = nullptr;
  auto rec = std::make_unique<DeviceRec>();
  rec->name = Fold(FromCounted(name));
  // A null name makes an unnamed device; a name that is given but empty or without a leading
  // backslash is an error.
  if (name && (rec->name.empty() || rec->name[0] != u'\\')) return STATUS_OBJECT_NAME_INVALID;
  rec->admitted = admitted;
  rec->extension.assign(extension_size, 0);
  DEVICE_OBJECT& d = rec->object;
  d.Type = 3;
  d.Size = sizeof(DEVICE_OBJECT);
  d.ReferenceCount = 0;
  d.DriverObject = driver;
  d.Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  d.Characteristics = characteristics;
  d.DeviceExtension = extension_size ? rec->extension.data() : nullptr;
  d.DeviceType = type;
  d.StackSize = 1;
  std::lock_guard<std::mutex> g(g_m);
  if (!rec->name.empty()) {
    // Devices and links share one name space. OpenFile looks among the links first, so a link of
    // the same name would hide the device.
    if (g_devices.count(rec->name) || g_links.count(rec->name)) return STATUS_OBJECT_NAME_COLLISION;
    g_devices[rec->name] = rec.get();
  }
  d.NextDevice = driver->DeviceObject;
  driver->DeviceObject = &d;
  g_device_of[&d] = rec.get();
  *device = &d;
  // From here the maps hold the only pointers to the record, and FreeDeviceLocked or
  // ResetNamespace deletes it.
  rec.release();
  return STATUS_SUCCESS;
}

// Looks the address up without reading through it, so a pointer that is no device gives null. The
// caller holds g_m.
DeviceRec* RecOf(DEVICE_OBJECT* d) {
  auto it = g_device_of.find(d);
  return it == g_device_of.end() ? nullptr : it->second;
}

// The name must be out of g_devices already, as IoDeleteDevice sees to; otherwise the map would
// keep a dangling pointer.
void FreeDeviceLocked(DeviceRec* rec) {
  g_device_of.erase(&rec->object);
  delete rec;
}

const char* MajorName(UCHAR major) {
  switch (major) {
    case IRP_MJ_CREATE: return "IRP_MJ_CREATE";
    case IRP_MJ_CLOSE: return "IRP_MJ_CLOSE";
    case IRP_MJ_CLEANUP: return "IRP_MJ_CLEANUP";
    case IRP_MJ_DEVICE_CONTROL: return "IRP_MJ_DEVICE_CONTROL";
    default: return "IRP";
  }
}

// Puts the IRP on its file's books. Caller holds g_m.
void RegisterIrpLocked(const std::shared_ptr<IrpRec>& r, bool counted) {
  FileRec* file = r->file;
  IRP& irp = r->irp;
  irp.Type = 6;
  irp.Size = sizeof(IRP);
  irp.RequestorMode = UserMode;
  // Starts as pending so that IoCompleteRequest can catch a driver that completes without setting
  // a status.
  irp.IoStatus.Status = STATUS_PENDING;
  irp.Stack.DeviceObject = &file->device->object;
  irp.Stack.FileObject = &file->object;
  // A notification event stays set, so a completion that comes before SendIrp starts to wait is
  // not lost.
  KeInitializeEvent(&r->done, NotificationEvent, FALSE);
  g_irps[&irp] = r;
  file->irps.insert(r);
  if (counted) file->outstanding++;
}

// Sends an IRP to the file's device on this thread and waits for it; returns the final
// status. `counted`: a device-control IRP (it holds the file open until it returns).
// `registered`: the caller already put it on the books (RegisterIrpLocked).
NTSTATUS SendIrp(const std::shared_ptr<IrpRec>& r, bool counted, bool registered = false) {
  FileRec* file = r->file;
  IRP& irp = r->irp;
  if (!registered) {
    std::lock_guard<std::mutex> g(g_m);
    RegisterIrpLocked(r, counted);
  }
  PDRIVER_OBJECT driver = file->device->object.DriverObject;
  const UCHAR major = irp.Stack.MajorFunction;
  PDRIVER_DISPATCH dispatch = driver ? driver->MajorFunction[major] : nullptr;
  NTSTATUS status;
  // Completed through the normal path, so that the completion check below holds for this case as
  // well.
  if (!dispatch) {
    irp.IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp.IoStatus.Information = 0;
    IoCompleteRequest(&irp, IO_NO_INCREMENT);
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else {
    if (sched::CurrentIrql() != PASSIVE_LEVEL) sched::Fatal("%s sent at IRQL %u", MajorName(major), sched::CurrentIrql());
    // Names the call for fatal messages; the previous name is put back below, because a request
    // can be sent from within another.
    const char* outer = sched::SetFatalCall(MajorName(major));
    // The routine must return at PASSIVE_LEVEL with as many spin locks held as before the call.
    const uint32_t held = sched::HeldSpinLockCount();
    status = dispatch(&file->device->object, &irp);
    sched::CheckReturnState(MajorName(major), PASSIVE_LEVEL, held);
    sched::SetFatalCall(outer);
  }
  if (status == STATUS_PENDING) {
    if (!irp.PendingReturned && !r->completed.load())
      sched::Fatal("%s: the dispatch routine returned STATUS_PENDING without IoMarkIrpPending", MajorName(major));
    // Without a time-out the wait still runs due work and may move an idle clock on, so a timer or
    // DPC that completes the IRP gets its turn.
    KeWaitForSingleObject(&r->done, Executive, UserMode, FALSE, nullptr);
    status = irp.IoStatus.Status;
  } else if (!r->completed.load()) {
    sched::Fatal("%s: the dispatch routine returned 0x%08X without completing the IRP", MajorName(major),
                 static_cast<uint32_t>(status));
  }
  return status;
}

// Takes the IRP off the books; sends the close when it was the file's last.
void RetireIrp(const std::shared_ptr<IrpRec>& r, bool counted) {
  FileRec* file = r->file;
  bool close_now = false;
  {
    std::lock_guard<std::mutex> g(g_m);
    g_irps.erase(&r->irp);
    file->irps.erase(r);
    if (counted) file->outstanding--;
    // Decided and marked under one hold of g_m, so just one thread gets close_now.
    if (counted && file->cleaned && !file->closed && file->outstanding == 0) close_now = file->closed = true;
  }
  if (close_now) {
    auto c = std::make_shared<IrpRec>();
    c->file = file;
    c->irp.Stack.MajorFunction = IRP_MJ_CLOSE;
    SendIrp(c, false);
    // Not counted, so this nested call cannot start another close.
    RetireIrp(c, false);
    std::lock_guard<std::mutex> g(g_m);
    DeviceRec* dev = file->device;
    dev->open_files--;
    // The device was deleted while this file was open; the last file to go frees it.
    if (dev->deleted && dev->open_files == 0) FreeDeviceLocked(dev);
    g_files.erase(file);
    delete file;
  }
}

}  // namespace

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name, DEVICE_TYPE type,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device) {
  return CreateDevice(driver, extension_size, name, type, characteristics, exclusive, kEveryone, device);
}

NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name, DEVICE_TYPE type,
                              ULONG characteristics, BOOLEAN exclusive, PCUNICODE_STRING sddl, LPCGUID /*class_guid*/,
                              PDEVICE_OBJECT* device) {
  // The descriptor is parsed before anything is created, so a bad one leaves no device behind.
  unsigned admitted = 0;
  if (!sddl || !ParseSddl(FromCounted(sddl), &admitted)) return STATUS_INVALID_PARAMETER;
  return CreateDevice(driver, extension_size, name, type, characteristics, exclusive, admitted, device);
}

// Takes the name and the driver's list entry away at once; the record itself waits for the last
// file.
void IoDeleteDevice(PDEVICE_OBJECT device) {
  PASSIVE_LEVEL_ONLY();
  std::lock_guard<std::mutex> g(g_m);
  DeviceRec* rec = RecOf(device);
  // A deleted device with open files is still in g_device_of, so the flag is what catches a second
  // delete.
  if (!rec || rec->deleted) sched::Fatal("IoDeleteDevice of %p, which is no live device", (void*)device);
  rec->deleted = true;
  if (!rec->name.empty()) g_devices.erase(rec->name);
  PDRIVER_OBJECT driver = device->DriverObject;
  // Walks the links rather than the devices, so removing the first entry needs no special case.
  for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p; p = &(*p)->NextDevice)
    if (*p == device) {
      *p = device->NextDevice;
      break;
    }
  if (rec->open_files == 0) FreeDeviceLocked(rec);
}

// The target need not exist yet. It is stored as given and resolved at each open, among devices
// only, so a link to another link leads nowhere.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING target) {
  PASSIVE_LEVEL_ONLY();
  const std::u16string name = CanonicalLink(Fold(FromCounted(link)));
  const std::u16string to = FromCounted(target);
  if (name.size() < 2 || name[0] != u'\\' || to.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard<std::mutex> g(g_m);
  if (g_links.count(name) || g_devices.count(name)) return STATUS_OBJECT_NAME_COLLISION;
  g_links[name] = to;
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link) {
  PASSIVE_LEVEL_ONLY();
  const std::u16string name = CanonicalLink(Fold(FromCounted(link)));
  std::lock_guard<std::mutex> g(g_m);
  return g_links.erase(name) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

void IoCompleteRequest(PIRP irp, CCHAR /*priority_boost*/) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
  // This reference keeps the record alive to the end of the function: the sending thread may see
  // `completed` and retire the IRP before KeSetEvent has run.
  std::shared_ptr<IrpRec> r;
  {
    std::lock_guard<std::mutex> g(g_m);
    auto it = g_irps.find(irp);
    if (it != g_irps.end()) r = it->second;
  }
  if (!r) sched::Fatal("IoCompleteRequest of %p, which is no IRP in progress", (void*)irp);
  // A routine left in place could still be taken by IoCancelIrp and run on a finished IRP.
  if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST))
    sched::Fatal("IoCompleteRequest of an IRP whose cancel routine is still set");
  if (irp->IoStatus.Status == STATUS_PENDING) sched::Fatal("IoCompleteRequest with STATUS_PENDING");
  // The exchange lets one of two racing completions through and reports the other.
  if (r->completed.exchange(true)) sched::Fatal("IoCompleteRequest of an IRP completed before");
  KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
}

// The exchange decides who owns the IRP. A driver that clears its routine and gets null back has
// lost it to IoCancelIrp, and must leave completing it to the cancel routine.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL routine) {
  return __atomic_exchange_n(&irp->CancelRoutine, routine, __ATOMIC_SEQ_CST);
}

void IoAcquireCancelSpinLock(KIRQL* irql) { KeAcquireSpinLock(&g_cancel_lock, irql); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancel_lock, irql); }

BOOLEAN IoCancelIrp(PIRP irp) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Set before the routine is taken: a driver that installs its routine too late for the exchange
  // can look at Cancel afterwards and finish the IRP itself.
  irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  irp->CancelIrql = irql;
  // Counted with the cancel lock held, so the routine must return with one less: called with no
  // locks held, that is 1 here and 0 afterwards. The check uses the local irql, as the routine may
  // have completed the IRP.
  const uint32_t held = sched::HeldSpinLockCount();
  routine(irp->Stack.DeviceObject, irp);
  // The routine released the cancel spin lock.
  sched::CheckReturnState("DriverCancel", irql, held - 1);
  return TRUE;
}

namespace platform::io {

// Affects later opens only; a file that is already open is not checked again.
void SetProcessAccount(Account account) { g_account.store(account); }
Account ProcessAccount() { return g_account.load(); }

NTSTATUS OpenFile(const std::u16string& name, FILE_OBJECT** file) {
  PASSIVE_LEVEL_ONLY();
  *file = nullptr;
  std::u16string folded = CanonicalLink(Fold(name));
  if (folded.size() < 2 || folded[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
  auto rec = std::make_unique<FileRec>();
  {
    // Lookup, checks and the open count share one hold, so IoDeleteDevice cannot free the device
    // in between.
    std::lock_guard<std::mutex> g(g_m);
    std::u16string object, rest;
    SplitName(folded, &object, &rest);
    size_t rest_at = name.size() - rest.size();
    auto link = g_links.find(object);
    if (link != g_links.end()) {
      std::u16string target = Fold(link->second);
      auto dev = g_devices.find(target);
      if (dev == g_devices.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
      rec->device = dev->second;
    } else {
      auto dev = g_devices.find(object);
      if (dev == g_devices.end())
        return StartsWith(folded, u"\\DEVICE\\") || StartsWith(folded, u"\\GLOBAL??\\") ? STATUS_OBJECT_NAME_NOT_FOUND
                                                                                      : STATUS_OBJECT_PATH_NOT_FOUND;
      rec->device = dev->second;
    }
    rec->rest = name.substr(rest_at);
    DeviceRec* dev = rec->device;
    // A name inside the device escapes its descriptor unless the device asks for it.
    const bool check = rec->rest.empty() || (dev->object.Characteristics & FILE_DEVICE_SECURE_OPEN);
    if (check && !(dev->admitted & Bit(g_account.load()))) return STATUS_ACCESS_DENIED;
    // Tested after access, so an account that is not admitted gets the access error even while the
    // device is initialising.
    if (dev->object.Flags & DO_DEVICE_INITIALIZING) return STATUS_NO_SUCH_DEVICE;
    // A file counts until its close has returned, so an exclusive device refuses a new open until
    // then.
    if ((dev->object.Flags & DO_EXCLUSIVE) && dev->open_files > 0) return STATUS_ACCESS_DENIED;
    dev->open_files++;
    g_files.insert(rec.get());
  }
  FileRec* f = rec.release();
  f->object.Type = 5;
  f->object.Size = sizeof(FILE_OBJECT);
  f->object.DeviceObject = &f->device->object;
  f->object.FileName.Buffer = f->rest.empty() ? nullptr : f->rest.data();
  f->object.FileName.Length = static_cast<USHORT>(f->rest.size() * 2);
  f->object.FileName.MaximumLength = f->object.FileName.Length;
  auto c = std::make_shared<IrpRec>();
  c->file = f;
  c->irp.Stack.MajorFunction = IRP_MJ_CREATE;
  const NTSTATUS st = SendIrp(c, false);
  RetireIrp(c, false);
  // A driver that fails the create gets neither cleanup nor close, so the open is undone here.
  if (!NT_SUCCESS(st)) {
    std::lock_guard<std::mutex> g(g_m);
    f->device->open_files--;
    if (f->device->deleted && f->device->open_files == 0) FreeDeviceLocked(f->device);
    g_files.erase(f);
    delete f;
    return st;
  }
  *file = &f->object;
  return st;
}


NTSTATUS DeviceControl(FILE_OBJECT* file, ULONG code, const void* input, ULONG input_length, void* output,
                       ULONG output_length, ULONG_PTR* returned) {
  PASSIVE_LEVEL_ONLY();
  if (returned) *returned = 0;
  // A length without its buffer: the caller's memory cannot be probed.
  if ((input_length && !input) || (output_length && !output)) return STATUS_ACCESS_VIOLATION;
  auto r = std::make_shared<IrpRec>();
  IRP& irp = r->irp;
  irp.Stack.MajorFunction = IRP_MJ_DEVICE_CONTROL;
  irp.Stack.Parameters.DeviceIoControl.IoControlCode = code;
  irp.Stack.Parameters.DeviceIoControl.InputBufferLength = input_length;
  irp.Stack.Parameters.DeviceIoControl.OutputBufferLength = output_length;
  // The low two bits of the code choose how buffers travel; the record owns any copy, so it lasts
  // until the IRP is retired.
  const ULONG method = METHOD_FROM_CTL_CODE(code);
  if (method == METHOD_BUFFERED) {
    // One buffer serves both directions, so it takes the larger size. With 8 bytes in and 32 out
    // it has 32, the first 8 from the caller and the rest zero. With both lengths zero
    // SystemBuffer stays null.
    const ULONG size = input_length > output_length ? input_length : output_length;
    if (size) {
      r->system_buffer.assign(size, 0);
      if (input_length && input) std::memcpy(r->system_buffer.data(), input, input_length);
      irp.AssociatedIrp.SystemBuffer = r->system_buffer.data();
    }
  } else if (method == METHOD_NEITHER) {
    // The driver gets the caller's own pointers, with no copy and no MDL.
    irp.Stack.Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
    irp.UserBuffer = output;
  } else {
    // Both direct methods: the input is copied, while the output goes straight to the caller's
    // memory through the MDL.
    if (input_length) {
      r->system_buffer.assign(static_cast<const uint8_t*>(input), static_cast<const uint8_t*>(input) + input_length);
      irp.AssociatedIrp.SystemBuffer = r->system_buffer.data();
    }
    if (output_length && output) {
      r->mdl.StartVa = output;
      r->mdl.ByteCount = output_length;
      r->mdl.Size = sizeof(MDL);
      irp.MdlAddress = &r->mdl;
    }
  }
  // Looked up, checked and counted under one hold: a close in between can neither free
  // the record nor let this IRP reach the driver after the cleanup.
  {
    std::lock_guard<std::mutex> g(g_m);
    FileRec* f = nullptr;
    // Compares addresses without reading through `file`, so a handle closed earlier is refused
    // rather than followed.
    for (FileRec* x : g_files)
      if (&x->object == file) f = x;
    if (!f || f->cleaned) return STATUS_INVALID_HANDLE;
    r->file = f;
    RegisterIrpLocked(r, true);
  }
  const NTSTATUS st = SendIrp(r, true, true);
  const ULONG_PTR info = irp.IoStatus.Information;
  // Warnings are not errors here: their output is copied too, as with a buffer that was only
  // partly filled.
  if (method == METHOD_BUFFERED && !NT_ERROR(st) && info) {
    // Checked against the caller's length, not the system buffer's: with 32 bytes in and 8 out, 16
    // returned bytes would fit the system buffer but overrun the output.
    if (info > output_length)
      sched::Fatal("IRP_MJ_DEVICE_CONTROL 0x%08X: %zu bytes returned in a %u-byte output buffer", code,
                   static_cast<size_t>(info), output_length);
    std::memcpy(output, r->system_buffer.data(), info);
  }
  if (returned) *returned = info;
  // Comes after the results are copied, since it may send the close and free the file.
  RetireIrp(r, true);
  return st;
}

// Takes references under g_m and cancels after letting it go, because a cancel routine usually
// completes its IRP and IoCompleteRequest takes g_m. An unknown file gives 0.
int CancelPendingIrps(FILE_OBJECT* file) {
  std::vector<std::shared_ptr<IrpRec>> irps;
  {
    std::lock_guard<std::mutex> g(g_m);
    for (FileRec* f : g_files)
      if (&f->object == file) irps.assign(f->irps.begin(), f->irps.end());
  }
  int n = 0;
  for (auto& r : irps)
    if (!r->completed.load() && IoCancelIrp(&r->irp)) n++;
  return n;
}

void CloseFile(FILE_OBJECT* file) {
  PASSIVE_LEVEL_ONLY();
  auto c = std::make_shared<IrpRec>();
  c->irp.Stack.MajorFunction = IRP_MJ_CLEANUP;
  // The file is marked cleaned before the cleanup goes out, so no device control is
  // admitted behind it. The cleanup counts as one more outstanding IRP until retired, so
  // that the close goes out exactly once: from here, or from the last device control.
  {
    std::lock_guard<std::mutex> g(g_m);
    FileRec* f = nullptr;
    for (FileRec* x : g_files)
      if (&x->object == file) f = x;
    if (!f) sched::Fatal("CloseFile of %p, which is no open file", (void*)file);
    // Other handles remain: nothing is sent, and the unused record goes away on return.
    if (--f->handles > 0) return;
    f->cleaned = true;
    f->outstanding++;
    c->file = f;
    // Not counted here because the line above did it; RetireIrp below takes that count off.
    RegisterIrpLocked(c, false);
  }
  SendIrp(c, false, true);
  RetireIrp(c, true);
}

// Leaves out deleted devices that only wait for their files to close.
int DeviceCount(PDRIVER_OBJECT driver) {
  std::lock_guard<std::mutex> g(g_m);
  int n = 0;
  for (auto& [d, rec] : g_device_of)
    if (!rec->deleted && (!driver || d->DriverObject == driver)) n++;
  return n;
}

// The whole name must match: a name inside a device gives false, even if the device exists.
bool NameExists(const std::u16string& name) {
  const std::u16string folded = CanonicalLink(Fold(name));
  std::lock_guard<std::mutex> g(g_m);
  return g_devices.count(folded) || g_links.count(folded);
}

std::vector<std::u16string> LinkNames() {
  std::lock_guard<std::mutex> g(g_m);
  std::vector<std::u16string> v;
  for (auto& [name, target] : g_links) v.push_back(name);
  return v;
}

int OpenFileCount() {
  std::lock_guard<std::mutex> g(g_m);
  return static_cast<int>(g_files.size());
}

// An IRP counts until it is retired, so one that is completed but not yet back at its caller is
// included.
int OutstandingIrpCount() {
  std::lock_guard<std::mutex> g(g_m);
  return static_cast<int>(g_irps.size());
}

// Sends no cleanup or close and leaves the drivers' device lists and the process account as they
// are. No request may be running, and pointers to earlier devices and files are dead afterwards.
void ResetNamespace() {
  std::lock_guard<std::mutex> g(g_m);
  for (FileRec* f : g_files) delete f;
  g_files.clear();
  for (auto& [d, rec] : g_device_of) delete rec;
  g_device_of.clear();
  g_devices.clear();
  g_links.clear();
  g_irps.clear();
}

}  // namespace platform::io
