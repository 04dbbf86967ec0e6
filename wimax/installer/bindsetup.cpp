/*
 * Parses a command line and installs or removes one network-transport component, identified by a
 * component id that is either given or read from an INF. BindsetupMain picks prvInstall or
 * prvUninstall as soon as its arguments suffice. An uninstall stops the service, removes the
 * component inside a NetCfgSession, closes that session and then deletes matching INF copies. An
 * install first runs that whole uninstall, then opens a session of its own, copies the INF,
 * installs the component and starts the service. The session carries the COM initialisation, the
 * configuration object and the write lock, so each successful prvOpenNetCfg needs one
 * prvCloseNetCfg.
 */
#include "wimax/installer/bindsetup.h"

#include <string>

#include "platform/win32/services.h"
#include "platform/win32/shell.h"
#include "platform/win32/sysimage.h"
#include "wimax/installer/bindsetup_internal.h"

namespace {

using platform::win32::EqualNoCase;
using platform::win32::LowerAscii;

// Each polling loop runs at most 25 rounds of 200 ms, so one loop sleeps for up to 5 seconds.
constexpr int kServicePolls = 25;
constexpr DWORD kServicePollMs = 200;
constexpr DWORD kWriteLockTimeoutMs = 5000;

// Asks for the size first, then fetches the text. The size counts the terminating null:
// "ms_wmxlnk" gives need = 10, and the resize leaves 9 characters. On failure *out keeps its old
// value.
bool ReadField(INFCONTEXT* ctx, DWORD index, std::u16string* out) {
  DWORD need = 0;
  if (!SetupGetStringFieldW(ctx, index, nullptr, 0, &need) || need == 0) return false;
  std::u16string buf(need, u'\0');
  if (!SetupGetStringFieldW(ctx, index, buf.data(), need, nullptr)) return false;
  buf.resize(need - 1);
  *out = buf;
  return true;
}

// In a line such as "%Desc% = Install, ms_wmxlnk" the key is field 0, Install is field 1 and the
// id is field 2. An empty id counts as not found.
bool FirstLineField2(HINF inf, const std::u16string& section, std::u16string* id) {
  INFCONTEXT ctx;
  return SetupFindFirstLineW(inf, section.c_str(), nullptr, &ctx) && ReadField(&ctx, 2, id) && !id->empty();
}

void PrintUsage() {
  ConsolePrintf("bindsetup [-e] [-c] [-d] [-n ComponentName] InfFile\n");
  ConsolePrintf("switches:\n");
  ConsolePrintf("\t-d\t\tuninstall\n");
  ConsolePrintf("\t-c\t\tfull inf cleanup on uninstall\n");
  ConsolePrintf("\t-n name\t\ttell components name, not retrieve it from INF\n");
  ConsolePrintf("\t-e\t\tsuppress errors, do not return error codes\n");
}

// Accepts a dash or a slash and either case, so "-D" and "/d" both match u'd'. Since only the
// argument is lowered, `letter` must be passed in lower case.
bool IsSwitch(const std::u16string& arg, char16_t letter) {
  return arg.size() == 2 && (arg[0] == u'-' || arg[0] == u'/') && LowerAscii(arg.substr(1)) == std::u16string(1, letter);
}

// Nulls the caller's pointer after the release, so a second call on the same variable does
// nothing. Cleanup paths can therefore pass pointers that were never filled in, provided they
// started as null.
template <typename T>
void ReleaseIf(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

}  // namespace

bool prvReadComponentIdFromInf(HINF inf, std::u16string* id) {
  INFCONTEXT ctx;
  std::u16string models, decoration;
  if (!SetupFindFirstLineW(inf, u"Manufacturer", nullptr, &ctx) || !ReadField(&ctx, 1, &models) || models.empty())
    return false;
  // With "%Mfg% = Models, NTx86", `models` becomes "Models" and `decoration` becomes "NTx86". A
  // missing second field is normal and only rules out the decorated lookup.
  const bool decorated = ReadField(&ctx, 2, &decoration) && !decoration.empty();
  // The plain section wins over the decorated one. An INF that has only [Models.NTamd64] fails
  // here and is resolved by the next lookup.
  if (FirstLineField2(inf, models, id)) return true;
  return decorated && FirstLineField2(inf, models + u"." + decoration, id);
}

bool prvReadComponentId(const std::u16string& inf_path, std::u16string* id) {
  HINF inf = SetupOpenInfFileW(inf_path.c_str(), nullptr, INF_STYLE_WIN4, nullptr);
  if (inf == INVALID_HANDLE_VALUE) return false;
  // The result is kept in a variable so that the INF handle is closed whether or not an id was
  // found.
  const bool ok = prvReadComponentIdFromInf(inf, id);
  SetupCloseInfFile(inf);
  return ok;
}

bool prvFullInfPath(const std::u16string& inf, std::u16string* full) {
  // The sizing call counts the terminating null, while the second call returns the length without
  // it. For C:\src\wmxlnk.inf that is need = 18 and len = 17. A len of need or more means the
  // buffer no longer fits, for instance because the current directory changed between the calls.
  const DWORD need = GetFullPathNameW(inf.c_str(), 0, nullptr, nullptr);
  if (need == 0) return false;
  std::u16string buf(need, u'\0');
  const DWORD len = GetFullPathNameW(inf.c_str(), need, buf.data(), nullptr);
  if (len == 0 || len >= need) return false;
  buf.resize(len);
  *full = buf;
  return true;
}

HRESULT prvOpenNetCfg(NetCfgSession* session) {
  *session = NetCfgSession();
  HRESULT hr = CoInitialize(nullptr);
  // Only a first initialisation of COM on this thread is accepted. S_FALSE is a success code, so
  // it is turned into E_FAIL below; callers test with FAILED and would otherwise use an empty
  // session.
  if (hr != S_OK) {
    if (SUCCEEDED(hr)) CoUninitialize();  // S_FALSE still counts one initialisation
    ConsolePrintf("Can not use INetCfg\n");
    return FAILED(hr) ? hr : E_FAIL;
  }
  INetCfg* cfg = nullptr;
  INetCfgLock* lock = nullptr;
  hr = CoCreateInstance(CLSID_CNetCfg, nullptr, CLSCTX_INPROC_SERVER, IID_INetCfg, reinterpret_cast<void**>(&cfg));
  if (SUCCEEDED(hr)) hr = cfg->QueryInterface(IID_INetCfgLock, reinterpret_cast<void**>(&lock));
  bool locked = false;
  if (SUCCEEDED(hr)) {
    // The name of the current lock holder is allocated by the callee and has to be freed here,
    // even though it is not shown to the user.
    LPWSTR holder = nullptr;
    hr = lock->AcquireWriteLock(kWriteLockTimeoutMs, u"WiMax Installer", &holder);
    if (holder) CoTaskMemFree(holder);
    // S_FALSE means that someone else still holds the lock when the timeout ends. It passes
    // SUCCEEDED, so without this mapping Initialize would run with no write lock.
    if (hr == S_FALSE) hr = NETCFG_E_NO_WRITE_LOCK;
    locked = hr == S_OK;
  }
  if (SUCCEEDED(hr)) {
    // The write lock has to be held before Initialize for the configuration to be opened for
    // changes.
    hr = cfg->Initialize(nullptr);
    if (FAILED(hr)) {
      lock->ReleaseWriteLock();
      // Clearing the flag keeps the common failure path below from releasing the lock a second
      // time.
      locked = false;
    }
  }
  if (FAILED(hr)) {
    if (locked) lock->ReleaseWriteLock();
    ReleaseIf(lock);
    ReleaseIf(cfg);
    CoUninitialize();
    ConsolePrintf("Can not use INetCfg\n");
    return hr;
  }
  // From here the session owns both references, the lock and the COM initialisation, until
  // prvCloseNetCfg gives them back.
  session->cfg = cfg;
  session->lock = lock;
  session->locked = true;
  return S_OK;
}

// A null cfg marks an empty session, so closing after a failed open, or closing twice, does
// nothing. The order mirrors the opening: uninitialise the configuration, drop the lock, release
// the interfaces, and leave COM last, because no interface may be used after that.
void prvCloseNetCfg(NetCfgSession* session) {
  if (!session->cfg) return;
  session->cfg->Uninitialize();
  if (session->locked) session->lock->ReleaseWriteLock();
  ReleaseIf(session->lock);
  ReleaseIf(session->cfg);
  session->locked = false;
  CoUninitialize();
}

int prvStopService(const std::u16string& name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    ConsolePrintf("can not open service manager - possible not in administrative mode\n");
    return BINDSETUP_EXIT_NO_SCM_ACCESS;
  }
  SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS);
  // A service that cannot be opened counts as nothing to stop, which lets a first install proceed
  // on a machine without the service.
  if (!svc) {
    ConsolePrintf("can not open service \"%S\" - ignore...\n", name.c_str());
    CloseServiceHandle(scm);
    return BINDSETUP_EXIT_OK;
  }
  SERVICE_STATUS status{};
  // The return value is not needed: if the service is already stopped the request fails, but the
  // first poll below sees SERVICE_STOPPED and reports success.
  ControlService(svc, SERVICE_CONTROL_STOP, &status);
  int result = BINDSETUP_EXIT_SERVICE_TIMEOUT;
  for (int i = 0; i < kServicePolls; ++i) {
    Sleep(kServicePollMs);
    if (QueryServiceStatus(svc, &status) && status.dwCurrentState == SERVICE_STOPPED) {
      result = BINDSETUP_EXIT_OK;
      break;
    }
  }
  ConsolePrintf(result == BINDSETUP_EXIT_OK ? "stopped...\n" : "can not stop the service...\n");
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return result;
}

int prvStartService(const std::u16string& name) {
  ConsolePrintf("trying to start service...\n");
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    // An install whose service never started is not a success.
    ConsolePrintf("can not open service manager - possible not in administrative mode\n");
    return BINDSETUP_EXIT_NO_SCM_ACCESS;
  }
  SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
  if (!svc) {
    ConsolePrintf("can not open service (does ot exist?)\n");
    CloseServiceHandle(scm);
    return BINDSETUP_EXIT_ERROR;
  }
  // Retries the start request itself, sleeping before each attempt. Being told that the service
  // already runs ends the loop just as a successful request does.
  for (int i = 0; i < kServicePolls; ++i) {
    Sleep(kServicePollMs);
    if (StartServiceW(svc, 0, nullptr)) break;
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_ALREADY_RUNNING) break;
    ConsolePrintf("Error on StartService. Error Code (0x%X)...\n", error);
  }
  int result = BINDSETUP_EXIT_SERVICE_TIMEOUT;
  SERVICE_STATUS status{};
  // An accepted start request only means that the service is starting, so a second loop waits for
  // SERVICE_RUNNING. Both loops together can sleep for 10 seconds.
  for (int i = 0; i < kServicePolls; ++i) {
    Sleep(kServicePollMs);
    if (QueryServiceStatus(svc, &status) && status.dwCurrentState == SERVICE_RUNNING) {
      result = BINDSETUP_EXIT_OK;
      break;
    }
  }
  ConsolePrintf(result == BINDSETUP_EXIT_OK ? "started...\n" : "can not start the service...\n");
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return result;
}

void prvCleanupInfs(const std::u16string& id, bool full) {
  char16_t windows[MAX_PATH] = {};
  if (!SHGetSpecialFolderPathW(nullptr, windows, CSIDL_WINDOWS, 0)) return;
  const std::u16string dir = std::u16string(windows) + u"\\inf\\";
  WIN32_FIND_DATAW fd;
  // The pattern decides the reach: oem*.inf covers only the copies made by INF installation, while
  // *.inf also covers files such as netwmx.inf. In both cases a file is deleted only if its own
  // component id matches.
  HANDLE find = FindFirstFileW((dir + (full ? u"*.inf" : u"oem*.inf")).c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return;
  auto remove = [](const std::u16string& path) {
    ConsolePrintf("Deleting %S...\n", path.c_str());
    if (!DeleteFileW(path.c_str()))
      ConsolePrintf("Failed to delete %S - error %d\n", path.c_str(), static_cast<int>(GetLastError()));
  };
  do {
    const std::u16string name = fd.cFileName;
    std::u16string file_id;
    const bool has_id = prvReadComponentId(dir + name, &file_id);
    ConsolePrintf("Checking %S\n", name.c_str());
    // In a do-while loop, continue still evaluates FindNextFileW, so the search moves on to the
    // next file.
    if (!has_id || !EqualNoCase(file_id, id)) continue;
    std::u16string path = dir + LowerAscii(name);
    remove(path);
    if (path.size() > 5) {
      // Overwrites the first letter of the extension to reach the precompiled companion: oem0.inf
      // becomes oem0.pnf. A companion that does not exist only prints a failure line.
      path[path.size() - 3] = u'p';
      remove(path);
    }
  } while (FindNextFileW(find, &fd));
  FindClose(find);
}

int prvUninstall(const std::u16string& inf, const std::u16string& given_id, const BindsetupOptions& options) {
  std::u16string full, id = given_id;
  if (!inf.empty() && !prvFullInfPath(inf, &full)) return BINDSETUP_EXIT_ERROR;
  // A given id takes precedence and the INF is then not read. A failed read leaves `id` empty,
  // which the next check turns into an error before the service or the configuration is touched.
  if (id.empty() && !full.empty()) prvReadComponentId(full, &id);
  if (id.empty()) {
    ConsolePrintf("No valid name of component to uninstall\n");
    return BINDSETUP_EXIT_ERROR;
  }
  // The stop result is held back rather than returned, so removal and INF cleanup still run when
  // the service does not stop.
  const int stop_result = prvStopService(id);

  int result = BINDSETUP_EXIT_NOT_FOUND;
  NetCfgSession session;
  if (FAILED(prvOpenNetCfg(&session))) {
    result = BINDSETUP_EXIT_NETCFG_UNUSABLE;
  } else {
    IEnumNetCfgComponent* components = nullptr;
    if (SUCCEEDED(session.cfg->EnumComponents(&GUID_DEVCLASS_NETTRANS, &components))) {
      INetCfgComponent* component = nullptr;
      ULONG fetched = 0;
      while (components->Next(1, &component, &fetched) == S_OK && fetched == 1) {
        LPWSTR found = nullptr;
        const bool match = SUCCEEDED(component->GetId(&found)) && found;
        if (match) ConsolePrintf("found %S...\n", found);
        const bool same = match && EqualNoCase(found, id);
        // The id string belongs to this loop and is freed only after the comparison has used it.
        if (found) CoTaskMemFree(found);
        component->Release();
        if (!same) continue;

        ConsolePrintf("trying to uninstall %S\n", id.c_str());
        // The reference from the enumeration is already released, so `component` is free to
        // receive the new one.
        HRESULT hr = session.cfg->FindComponent(id.c_str(), &component);
        if (hr == S_OK) {
          GUID cls{};
          INetCfgClass* klass = nullptr;
          INetCfgClassSetup* setup = nullptr;
          hr = component->GetClassGuid(&cls);
          if (SUCCEEDED(hr)) hr = session.cfg->QueryNetCfgClass(&cls, IID_INetCfgClass, reinterpret_cast<void**>(&klass));
          if (SUCCEEDED(hr)) hr = klass->QueryInterface(IID_INetCfgClassSetup, reinterpret_cast<void**>(&setup));
          if (SUCCEEDED(hr)) {
            OBO_TOKEN obo{};
            obo.Type = OBO_USER;
            // Removal goes through the setup interface of the component's own class, and nothing
            // is committed until Apply. Only a failing Apply replaces `hr`, so a reboot request
            // from DeInstall survives a successful Apply.
            hr = setup->DeInstall(component, &obo, nullptr);
            if (SUCCEEDED(hr)) {
              const HRESULT applied = session.cfg->Apply();
              if (FAILED(applied)) hr = applied;
            }
          }
          ReleaseIf(setup);
          ReleaseIf(klass);
          component->Release();
        } else if (hr == S_FALSE) {
          // S_FALSE means that no such component exists. Mapping it to a failure code makes the
          // message below print a real error.
          hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        }
        if (hr == S_OK) {
          ConsolePrintf("uninstalled OK\n");
          result = BINDSETUP_EXIT_OK;
        } else {
          ConsolePrintf("error %X during uninstall\n", static_cast<unsigned>(hr));
          result = hr == NETCFG_S_REBOOT ? BINDSETUP_EXIT_REBOOT_NEEDED : BINDSETUP_EXIT_ERROR;
        }
        // One removal ends the search, so the enumerator is not advanced after the configuration
        // has changed.
        break;
      }
      components->Release();
    }
    prvCloseNetCfg(&session);
  }
  // Runs after the session is closed, and also when the configuration could not be opened or the
  // component was not found, so stale INF copies go in those cases too.
  prvCleanupInfs(id, options.full_cleanup);
  // A removal problem outranks a stop problem. If the removal succeeds but the service never
  // stopped, the result is 0 and the caller gets exit code 7 from the stop.
  return result != BINDSETUP_EXIT_OK ? result : stop_result;
}

int prvInstall(const std::u16string& inf, const std::u16string& given_id, const BindsetupOptions& options) {
  std::u16string full;
  if (!prvFullInfPath(inf, &full)) return BINDSETUP_EXIT_ERROR;
  ConsolePrintf("installing from %S...\n", full.c_str());
  std::u16string id = given_id;
  if (id.empty() && !prvReadComponentId(full, &id)) return BINDSETUP_EXIT_NO_ID_IN_INF;
  ConsolePrintf("component name \"%S\": %s\n", id.c_str(), given_id.empty() ? "(from file)" : "(given)");

  // Clears out an earlier installation under the same id. Passing an empty INF path makes the
  // uninstall rely on the id alone. Not found is the normal case for a first install, and a
  // pending reboot does not block the new one; other failures end the install here.
  const int removed = prvUninstall(std::u16string(), id, options);
  if (removed != BINDSETUP_EXIT_OK && removed != BINDSETUP_EXIT_NOT_FOUND && removed != BINDSETUP_EXIT_REBOOT_NEEDED)
    return removed;

  // Opened only now because prvUninstall opens and closes a session of its own.
  NetCfgSession session;
  if (FAILED(prvOpenNetCfg(&session))) return BINDSETUP_EXIT_NETCFG_UNUSABLE;
  ConsolePrintf("trying to install\n");
  HRESULT hr = S_OK;
  // Source media location: drive and directory of the INF.
  const size_t slash = full.rfind(u'\\');
  // Keeps the trailing backslash: for C:\src\wmxlnk.inf the last one is at index 6, so the first 7
  // characters, C:\src\, are taken.
  const std::u16string media = slash == std::u16string::npos ? full : full.substr(0, slash + 1);
  // The copy comes before Install, which is given only the id and no INF path. The copied INF
  // stays in place if a later step fails.
  if (!SetupCopyOEMInfW(full.c_str(), media.c_str(), SPOST_PATH, 0, nullptr, 0, nullptr, nullptr))
    hr = HRESULT_FROM_WIN32(GetLastError());
  INetCfgClassSetup* setup = nullptr;
  if (SUCCEEDED(hr))
    hr = session.cfg->QueryNetCfgClass(&GUID_DEVCLASS_NETTRANS, IID_INetCfgClassSetup, reinterpret_cast<void**>(&setup));
  if (SUCCEEDED(hr)) {
    OBO_TOKEN obo{};
    obo.Type = OBO_USER;
    INetCfgComponent* component = nullptr;
    hr = setup->Install(id.c_str(), &obo, 0, 0, nullptr, nullptr, &component);
    // The installed component is not used further, so its reference is dropped at once. It is
    // still null if Install did not set it.
    ReleaseIf(component);
    if (SUCCEEDED(hr)) {
      const HRESULT applied = session.cfg->Apply();
      if (FAILED(applied)) hr = applied;
    }
  }
  ReleaseIf(setup);

  int result;
  // Compares with S_OK rather than using FAILED, because NETCFG_S_REBOOT is a success code and
  // must still be reported. In that case the service is not started.
  if (hr != S_OK) {
    const bool reboot = hr == NETCFG_S_REBOOT;
    ConsolePrintf("error %Xh during install%s\n", static_cast<unsigned>(hr),
                  reboot ? ".\n**** Need to reboot in order to complete the installation !!! ****" : "");
    result = reboot ? BINDSETUP_EXIT_REBOOT_NEEDED : BINDSETUP_EXIT_ERROR;
  } else {
    ConsolePrintf("installed OK\n");
    result = prvStartService(id);
  }
  prvCloseNetCfg(&session);
  return result;
}

int BindsetupMain(int argc, const char16_t* const* argv) {
  BindsetupOptions options;
  bool id_next = false;
  std::u16string id, inf;
  for (int i = 1; i < argc; ++i) {
    const std::u16string arg = argv[i] ? argv[i] : u"";
    if (IsSwitch(arg, u'd') || IsSwitch(arg, u'u')) {
      options.uninstall = true;
    } else if (IsSwitch(arg, u'c')) {
      options.full_cleanup = true;
    } else if (IsSwitch(arg, u'e')) {
      options.suppress = true;
    } else if (IsSwitch(arg, u'n')) {
      // The flag waits for the next argument that is not a switch, so "-n -d ms_wmxlnk" still
      // takes ms_wmxlnk as the id.
      id_next = true;
    } else if (!arg.empty() && arg[0] == u'-') {
      PrintUsage();
      return BINDSETUP_EXIT_USAGE;
    } else if (id_next) {
      id = arg;
      id_next = false;
    } else {
      inf = arg;
    }
    // Acts as soon as there is an INF, or an id together with the uninstall switch; later
    // arguments are not read. With "wmxlnk.inf -e" the install runs unsuppressed, so switches
    // belong before the INF.
    if (!inf.empty() || (!id.empty() && options.uninstall)) {
      const int result = options.uninstall ? prvUninstall(inf, id, options) : prvInstall(inf, id, options);
      return options.suppress ? BINDSETUP_EXIT_OK : result;
    }
  }
  // Reached when no argument completed a command, as with "-d" alone. The usage code is returned
  // even if -e was given.
  PrintUsage();
  return BINDSETUP_EXIT_USAGE;
}
