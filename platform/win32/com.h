// COM and the network configuration interfaces (INetCfg and its lock, classes, class
// setup and components) over the system image's database of network-transport
// components. One CNetCfg object per CoCreateInstance; the write lock is shared by every
// process through the image and names its holder.
#pragma once

#include <cstring>

#include "platform/win32/win32.h"

using HRESULT = int32_t;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

#define S_OK static_cast<HRESULT>(0)
#define S_FALSE static_cast<HRESULT>(1)
#define E_NOTIMPL static_cast<HRESULT>(0x80004001u)
#define E_NOINTERFACE static_cast<HRESULT>(0x80004002u)
#define E_POINTER static_cast<HRESULT>(0x80004003u)
#define E_FAIL static_cast<HRESULT>(0x80004005u)
#define E_INVALIDARG static_cast<HRESULT>(0x80070057u)
#define CO_E_NOTINITIALIZED static_cast<HRESULT>(0x800401F0u)
#define REGDB_E_CLASSNOTREG static_cast<HRESULT>(0x80040154u)
#define CLASS_E_NOAGGREGATION static_cast<HRESULT>(0x80040110u)
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#define HRESULT_FROM_WIN32(x)                                                                       \
  (static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)                                             \
                                : static_cast<HRESULT>((static_cast<uint32_t>(x) & 0x0000FFFFu) | 0x80070000u))

#define NETCFG_S_REBOOT static_cast<HRESULT>(0x0004A020u)
#define NETCFG_E_ALREADY_INITIALIZED static_cast<HRESULT>(0x8004A020u)
#define NETCFG_E_NOT_INITIALIZED static_cast<HRESULT>(0x8004A021u)
#define NETCFG_E_NO_WRITE_LOCK static_cast<HRESULT>(0x8004A024u)

#define CLSCTX_INPROC_SERVER 0x1u

extern const CLSID CLSID_CNetCfg;
extern const GUID GUID_DEVCLASS_NETTRANS;
extern const IID IID_IUnknown;
extern const IID IID_INetCfg;
extern const IID IID_INetCfgLock;
extern const IID IID_INetCfgClass;
extern const IID IID_INetCfgClassSetup;
extern const IID IID_INetCfgComponent;
extern const IID IID_IEnumNetCfgComponent;

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

struct INetCfgComponent : IUnknown {
  // The component id, allocated with CoTaskMemAlloc (the caller frees it).
  virtual HRESULT GetId(LPWSTR* id) = 0;
  virtual HRESULT GetClassGuid(GUID* guid) = 0;
};

struct IEnumNetCfgComponent : IUnknown {
  // Up to `count` components from the enumeration's position; S_FALSE when fewer remain.
  virtual HRESULT Next(ULONG count, INetCfgComponent** components, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
};

enum OBO_TOKEN_TYPE { OBO_USER = 1, OBO_COMPONENT = 2, OBO_SOFTWARE = 3 };
struct OBO_TOKEN {
  OBO_TOKEN_TYPE Type;
  INetCfgComponent* pncc;
  LPCWSTR pszwManufacturer;
  LPCWSTR pszwProduct;
  LPCWSTR pszwDisplayName;
  BOOL fRegistered;
};

struct INetCfgClass : IUnknown {
  virtual HRESULT FindComponent(LPCWSTR id, INetCfgComponent** component) = 0;
  virtual HRESULT EnumComponents(IEnumNetCfgComponent** enumerator) = 0;
};

struct INetCfgClassSetup : IUnknown {
  // Adds the component `id` of this class for `obo` (needs the write lock; takes effect at
  // Apply). S_OK, NETCFG_S_REBOOT, or an error.
  virtual HRESULT Install(LPCWSTR id, OBO_TOKEN* obo, DWORD setup_flags, DWORD upgrade_from_build,
                          LPCWSTR answer_file, LPCWSTR answer_sections, INetCfgComponent** component) = 0;
  // Removes `component` for `obo` (needs the write lock; takes effect at Apply).
  virtual HRESULT DeInstall(INetCfgComponent* component, OBO_TOKEN* obo, LPWSTR* references) = 0;
};

struct INetCfgLock : IUnknown {
  // Takes the write lock for `client`, waiting up to `timeout_ms` on the virtual clock.
  // S_FALSE when another holds it; `*holder` (CoTaskMemAlloc) then names that holder.
  virtual HRESULT AcquireWriteLock(DWORD timeout_ms, LPCWSTR client, LPWSTR* holder) = 0;
  virtual HRESULT ReleaseWriteLock() = 0;
  virtual HRESULT IsWriteLocked(LPWSTR* holder) = 0;
};

struct INetCfg : IUnknown {
  virtual HRESULT Initialize(PVOID reserved) = 0;
  virtual HRESULT Uninitialize() = 0;
  // Commits the installs and removals made since Initialize.
  virtual HRESULT Apply() = 0;
  virtual HRESULT Cancel() = 0;
  virtual HRESULT EnumComponents(const GUID* class_guid, IEnumNetCfgComponent** enumerator) = 0;
  virtual HRESULT FindComponent(LPCWSTR id, INetCfgComponent** component) = 0;
  virtual HRESULT QueryNetCfgClass(const GUID* class_guid, REFIID iid, void** out) = 0;
};

// S_OK, S_FALSE when already initialised on this thread, or an injected failure
// (image fault "coinitialize").
HRESULT CoInitialize(LPVOID reserved);
void CoUninitialize();
// Only CLSID_CNetCfg in process is served.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* out);
LPVOID CoTaskMemAlloc(size_t size);
void CoTaskMemFree(LPVOID p);

namespace platform::win32 {
// COM objects alive in this process (for leak checks).
int LiveComObjectCount();
}  // namespace platform::win32
