/*
 * Serves the COM start-up calls, the task allocator and the network configuration objects from a
 * system image that processes share. CoCreateInstance, on a thread that has called CoInitialize,
 * hands out a NetCfg; its Initialize copies the image's component list, installing and removing
 * through NetCfgClass edit that copy, and Apply writes it back. Those three steps need both
 * Initialize and the write lock, which the image records by process id and g_lock_owner by object.
 * Components and enumerators hold copies of ids, so they outlive changes to the list.
 */
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win32/com.h"
#include "platform/win32/shell.h"
#include "platform/win32/sysimage.h"

const CLSID CLSID_CNetCfg = {0x5B035261, 0x40F9, 0x11D1, {0xAA, 0xEC, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const GUID GUID_DEVCLASS_NETTRANS = {0x4D36E975, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IEnumNetCfgComponent = {0xC0E8AE92, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const IID IID_INetCfg = {0xC0E8AE93, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const IID IID_INetCfgClass = {0xC0E8AE97, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const IID IID_INetCfgComponent = {0xC0E8AE99, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const IID IID_INetCfgClassSetup = {0xC0E8AE9D, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const IID IID_INetCfgLock = {0xC0E8AE9F, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};

namespace {

using platform::win32::EqualNoCase;
using platform::win32::FromUtf8;
using platform::win32::ImageFault;
using platform::win32::SystemImage;
using platform::win32::ToUtf8;
using platform::win32::UpdateImage;

std::atomic<int> g_live{0};
// The object of this process holding the write lock the image records under our pid.
std::atomic<const void*> g_lock_owner{nullptr};
thread_local int t_com_init = 0;

// Turns the image's fault setting into an HRESULT; no setting means S_OK. The text is read
// unsigned because failure codes have the top bit set: "0x80004005" becomes a negative HRESULT,
// which FAILED recognises. Base 0 accepts the 0x prefix and reads a leading 0 as octal.
HRESULT FaultHr(const char* name) {
  const std::string v = ImageFault(name);
  return v.empty() ? S_OK : static_cast<HRESULT>(std::strtoul(v.c_str(), nullptr, 0));
}

LPWSTR CoString(const std::u16string& s) {
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(char16_t)));
  if (!p) return nullptr;
  s.copy(p, s.size());
  p[s.size()] = 0;
  return p;
}

// Signal 0 delivers nothing and just tests for the process. EPERM means it exists under another
// account, so it counts as alive. Ids of 0 or below are refused first, because kill would address
// process groups with them.
bool ProcessAlive(int64_t pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// Reference counting shared by every object here.
template <typename... Ifaces>
class ComObject : public Ifaces... {
 public:
  ComObject() { g_live++; }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }

 protected:
  virtual ~ComObject() { g_live--; }

 private:
  // Starts at 1: the code that calls new owns that reference and must release it or pass it on. It
  // is a plain integer, so two threads must not count references to one object at once.
  ULONG refs_ = 1;
};

class NetCfg;

class Component final : public ComObject<INetCfgComponent> {
 public:
  explicit Component(std::u16string id) : id_(std::move(id)) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_INetCfgComponent) {
      AddRef();
      *out = static_cast<INetCfgComponent*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetId(LPWSTR* id) override {
    if (!id) return E_POINTER;
    *id = CoString(id_);
    return *id ? S_OK : E_FAIL;
  }
  HRESULT GetClassGuid(GUID* guid) override {
    if (!guid) return E_POINTER;
    *guid = GUID_DEVCLASS_NETTRANS;
    return S_OK;
  }
  const std::u16string& id() const { return id_; }

 private:
  std::u16string id_;
};

class Enumerator final : public ComObject<IEnumNetCfgComponent> {
 public:
  explicit Enumerator(std::vector<std::u16string> ids) : ids_(std::move(ids)) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IEnumNetCfgComponent) {
      AddRef();
      *out = static_cast<IEnumNetCfgComponent*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT Next(ULONG count, INetCfgComponent** components, ULONG* fetched) override {
    if (!components) return E_POINTER;
    // Each component handed over carries one reference that the caller must release. Over three
    // ids, Next(2) gives two and S_OK; the following Next(2) gives one and S_FALSE, with *fetched
    // telling how many slots are filled.
    ULONG n = 0;
    while (n < count && pos_ < ids_.size()) components[n++] = new Component(ids_[pos_++]);
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    pos_ = std::min(ids_.size(), pos_ + count);
    return pos_ < ids_.size() ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    pos_ = 0;
    return S_OK;
  }

 private:
  std::vector<std::u16string> ids_;
  size_t pos_ = 0;
};

class NetCfgClass;

class NetCfg final : public ComObject<INetCfg, INetCfgLock> {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_INetCfg) {
      AddRef();
      *out = static_cast<INetCfg*>(this);
      return S_OK;
    }
    // The cast matters with two interface bases: the INetCfgLock part lies at another address than
    // the INetCfg part, with its own table of methods.
    if (iid == IID_INetCfgLock) {
      AddRef();
      *out = static_cast<INetCfgLock*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ComObject::AddRef(); }
  ULONG Release() override { return ComObject::Release(); }

  // INetCfgLock
  HRESULT AcquireWriteLock(DWORD timeout_ms, LPCWSTR client, LPWSTR* holder) override {
    if (holder) *holder = nullptr;
    if (locked_) return S_OK;
    const int64_t me = ::getpid();
    const std::string name = client ? ToUtf8(client) : std::string();
    DWORD waited = 0;
    // Tries first and sleeps afterwards, so a time-out of 0 still makes one attempt. With 250 the
    // sleeps are 100, 100 and 50 ms, giving four attempts before S_FALSE.
    for (;;) {
      std::string other;
      bool got = false;
      if (!UpdateImage([&](SystemImage& im) {
            // Our pid in the image with no owner in this process is a leftover, for instance from
            // a dead process whose pid was reused, and may be taken over. With an owner set, a
            // second NetCfg of this process has to wait like another client.
            const bool ours_free = im.lock_pid == me && g_lock_owner.load() == nullptr;
            // A record left by another process that has died is taken over too, or the lock would
            // stay held for good.
            if (im.lock_pid == 0 || ours_free || (im.lock_pid != me && !ProcessAlive(im.lock_pid))) {
              im.lock_pid = me;
              im.lock_holder = name;
              g_lock_owner.store(this);
              got = true;
              return true;
            }
            other = im.lock_holder;
            return false;
          }))
        return E_FAIL;
      if (got) {
        locked_ = true;
        return S_OK;
      }
      if (waited >= timeout_ms) {
        if (holder) *holder = CoString(FromUtf8(other));
        return S_FALSE;
      }
      const DWORD step = std::min<DWORD>(100, timeout_ms - waited);
      Sleep(step);
      waited += step;
    }
  }
  HRESULT ReleaseWriteLock() override {
    if (!locked_) return S_OK;
    locked_ = false;
    const int64_t me = ::getpid();
    const bool saved = UpdateImage([&](SystemImage& im) {
      // The record is cleared just when it names both this process and this object, so an object
      // cannot drop a lock that belongs to another.
      if (im.lock_pid != me || g_lock_owner.load() != this) return false;
      im.lock_pid = 0;
      im.lock_holder.clear();
      g_lock_owner.store(nullptr);
      return true;
    });
    return saved ? S_OK : E_FAIL;
  }
  HRESULT IsWriteLocked(LPWSTR* holder) override {
    if (holder) *holder = nullptr;
    SystemImage im;
    platform::win32::LoadImage(&im);
    if (im.lock_pid == 0 || !ProcessAlive(im.lock_pid)) return S_FALSE;
    if (holder) *holder = CoString(FromUtf8(im.lock_holder));
    return S_OK;
  }

  // INetCfg
  HRESULT Initialize(PVOID) override {
    if (initialized_) return NETCFG_E_ALREADY_INITIALIZED;
    const HRESULT fault = FaultHr("netcfg_initialize");
    if (FAILED(fault)) return fault;
    SystemImage im;
    if (!platform::win32::LoadImage(&im)) return E_FAIL;
    // The copy is taken once: changes applied by others later are not seen here, and Apply would
    // overwrite them. Hold the write lock before this call if edits are to follow.
    ids_.clear();
    for (const auto& c : im.components) ids_.push_back({FromUtf8(c.id), FromUtf8(c.inf)});
    initialized_ = true;
    return S_OK;
  }
  HRESULT Uninitialize() override {
    if (!initialized_) return NETCFG_E_NOT_INITIALIZED;
    initialized_ = false;
    ids_.clear();
    return S_OK;
  }
  HRESULT Apply() override {
    if (!initialized_) return NETCFG_E_NOT_INITIALIZED;
    if (!locked_) return NETCFG_E_NO_WRITE_LOCK;
    // Replaces the whole list in the image rather than merging. The working copy stays, so more
    // edits and another Apply may follow.
    if (!UpdateImage([&](SystemImage& im) {
          im.components.clear();
          for (const auto& [id, inf] : ids_) im.components.push_back({ToUtf8(id), ToUtf8(inf)});
          return true;
        }))
      return E_FAIL;
    return S_OK;
  }
  HRESULT Cancel() override { return initialized_ ? Initialize(nullptr) : NETCFG_E_NOT_INITIALIZED; }
  HRESULT EnumComponents(const GUID* class_guid, IEnumNetCfgComponent** enumerator) override {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    if (!initialized_) return NETCFG_E_NOT_INITIALIZED;
    std::vector<std::u16string> ids;
    // A class other than network transports gives an empty enumerator and S_OK, not an error. The
    // ids are copied, so installing or removing during the walk does not disturb it.
    if (!class_guid || *class_guid == GUID_DEVCLASS_NETTRANS)
      for (const auto& c : ids_) ids.push_back(c.first);
    *enumerator = new Enumerator(std::move(ids));
    return S_OK;
  }
  HRESULT FindComponent(LPCWSTR id, INetCfgComponent** component) override {
    if (component) *component = nullptr;
    if (!initialized_) return NETCFG_E_NOT_INITIALIZED;
    if (!id) return E_INVALIDARG;
    for (const auto& c : ids_) {
      if (EqualNoCase(c.first, id)) {
        if (component) *component = new Component(c.first);
        return S_OK;
      }
    }
    return S_FALSE;
  }
  HRESULT QueryNetCfgClass(const GUID* class_guid, REFIID iid, void** out) override;

  // Class setup, on behalf of NetCfgClass.
  HRESULT InstallId(LPCWSTR id, INetCfgComponent** component) {
    if (component) *component = nullptr;
    if (!initialized_) return NETCFG_E_NOT_INITIALIZED;
    if (!locked_) return NETCFG_E_NO_WRITE_LOCK;
    if (!id || !*id) return E_INVALIDARG;
    // A setting with a success code, such as 1 (S_FALSE), passes the test, lets the installation
    // happen and is returned at the end, whereas a failure code leaves the list unchanged.
    const HRESULT hr = FaultHr("install_hr");
    if (FAILED(hr)) return hr;
    bool present = false;
    // Installing an id that is already listed, in whatever case, keeps the old entry with its INF
    // and still succeeds.
    for (const auto& c : ids_) present = present || EqualNoCase(c.first, id);
    if (!present) ids_.push_back({id, LatestOemInf()});
    if (component) *component = new Component(id);
    return hr;
  }
  HRESULT DeInstallComponent(INetCfgComponent* component) {
    if (!initialized_) return NETCFG_E_NOT_INITIALIZED;
    if (!locked_) return NETCFG_E_NO_WRITE_LOCK;
    if (!component) return E_INVALIDARG;
    LPWSTR id = nullptr;
    if (FAILED(component->GetId(&id))) return E_FAIL;
    // Copied so that the allocated id can be freed before the returns below. Matching goes by id
    // because component objects are not tied to list entries.
    const std::u16string want = id;
    CoTaskMemFree(id);
    const HRESULT hr = FaultHr("uninstall_hr");
    if (FAILED(hr)) return hr;
    for (auto it = ids_.begin(); it != ids_.end(); ++it) {
      if (EqualNoCase(it->first, want)) {
        ids_.erase(it);
        return hr;
      }
    }
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }

 private:
  ~NetCfg() override {
    // A client that drops its last reference without ReleaseWriteLock would otherwise leave the
    // lock recorded against a live process, shutting others out until this process ended.
    if (locked_) ReleaseWriteLock();
  }
  // The newest OEM copy in the INF folder: what the component was installed from.
  static std::u16string LatestOemInf() {
    std::u16string latest;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(u"C:\\Windows\\inf\\oem*.inf", &fd);
    if (h == INVALID_HANDLE_VALUE) return latest;
    long best = -1;
    do {
      // Skips the three letters "oem" and stops at the dot, so oem10.inf gives 10 and beats
      // oem9.inf, which would win as text.
      const long n = std::strtol(ToUtf8(fd.cFileName).c_str() + 3, nullptr, 10);
      if (n > best) {
        best = n;
        latest = platform::win32::LowerAscii(fd.cFileName);
      }
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return latest;
  }

  bool initialized_ = false;
  bool locked_ = false;
  std::vector<std::pair<std::u16string, std::u16string>> ids_;  // id, INF
};

class NetCfgClass final : public ComObject<INetCfgClass, INetCfgClassSetup> {
 public:
  // Holds a reference on the NetCfg because the calls below go to it, so the client may release
  // its INetCfg pointer first.
  explicit NetCfgClass(NetCfg* owner) : owner_(owner) { owner_->AddRef(); }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_INetCfgClass) {
      AddRef();
      *out = static_cast<INetCfgClass*>(this);
      return S_OK;
    }
    if (iid == IID_INetCfgClassSetup) {
      AddRef();
      *out = static_cast<INetCfgClassSetup*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ComObject::AddRef(); }
  ULONG Release() override { return ComObject::Release(); }
  HRESULT FindComponent(LPCWSTR id, INetCfgComponent** component) override { return owner_->FindComponent(id, component); }
  HRESULT EnumComponents(IEnumNetCfgComponent** enumerator) override {
    return owner_->EnumComponents(&GUID_DEVCLASS_NETTRANS, enumerator);
  }
  HRESULT Install(LPCWSTR id, OBO_TOKEN* obo, DWORD, DWORD, LPCWSTR, LPCWSTR, INetCfgComponent** component) override {
    if (!obo) return E_POINTER;
    return owner_->InstallId(id, component);
  }
  HRESULT DeInstall(INetCfgComponent* component, OBO_TOKEN* obo, LPWSTR* references) override {
    if (references) *references = nullptr;
    if (!obo) return E_POINTER;
    return owner_->DeInstallComponent(component);
  }

 private:
  ~NetCfgClass() override { owner_->Release(); }
  NetCfg* owner_;
};

HRESULT NetCfg::QueryNetCfgClass(const GUID* class_guid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!initialized_) return NETCFG_E_NOT_INITIALIZED;
  if (!class_guid || !(*class_guid == GUID_DEVCLASS_NETTRANS)) return E_INVALIDARG;
  // The new object starts with one reference. A successful query makes it 2 and Release brings it
  // back to 1, the client's; a refused interface leaves 1, so Release destroys the object and *out
  // is null.
  auto* cls = new NetCfgClass(this);
  const HRESULT hr = cls->QueryInterface(iid, out);
  cls->Release();
  return hr;
}

}  // namespace

HRESULT CoInitialize(LPVOID) {
  const HRESULT fault = FaultHr("coinitialize");
  // An injected code returns before the count is raised, so this call leaves the thread's COM
  // state as it was.
  if (fault != S_OK) return fault;
  return t_com_init++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (t_com_init > 0) t_com_init--;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (t_com_init == 0) return CO_E_NOTINITIALIZED;
  if (outer) return CLASS_E_NOAGGREGATION;
  if (!(clsid == CLSID_CNetCfg) || !(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  auto* cfg = new NetCfg;
  const HRESULT hr = cfg->QueryInterface(iid, out);
  cfg->Release();
  return hr;
}

// A request for 0 bytes gets 1, because malloc(0) may return null, which a caller would take for
// lack of memory.
LPVOID CoTaskMemAlloc(size_t size) { return std::malloc(size ? size : 1); }
void CoTaskMemFree(LPVOID p) { std::free(p); }

namespace platform::win32 {
int LiveComObjectCount() { return g_live.load(); }
}  // namespace platform::win32
