// bindsetup's steps, shared with its tests and fuzz target.
#pragma once

#include <string>

#include "platform/win32/com.h"
#include "platform/win32/setupapi.h"

struct BindsetupOptions {
  bool uninstall = false;
  bool full_cleanup = false;
  bool suppress = false;
};

// An open network configuration with its write lock.
struct NetCfgSession {
  INetCfg* cfg = nullptr;
  INetCfgLock* lock = nullptr;
  bool locked = false;
};

// The component id of an open INF: field 2 of the first line of the models section that
// [Manufacturer] names, else of models.decoration. False when none is found.
bool prvReadComponentIdFromInf(HINF inf, std::u16string* id);
// The same for an INF file by path.
bool prvReadComponentId(const std::u16string& inf_path, std::u16string* id);
// The full path of `inf`; false when it cannot be resolved.
bool prvFullInfPath(const std::u16string& inf, std::u16string* full);
// Opens the network configuration and takes the write lock. Prints "Can not use INetCfg"
// and returns the failure (the session is then empty) when any step fails.
HRESULT prvOpenNetCfg(NetCfgSession* session);
void prvCloseNetCfg(NetCfgSession* session);
// Stops the service named `name`; an exit code.
int prvStopService(const std::u16string& name);
// Starts the service named `name`; an exit code.
int prvStartService(const std::u16string& name);
// Deletes the INF copies that name `id` (oem*.inf, or *.inf with `full`) and their .pnf.
void prvCleanupInfs(const std::u16string& id, bool full);
// Uninstall by INF and/or id (either may be empty); an exit code.
int prvUninstall(const std::u16string& inf, const std::u16string& id, const BindsetupOptions& options);
// Install from `inf` with an optional id; an exit code.
int prvInstall(const std::u16string& inf, const std::u16string& id, const BindsetupOptions& options);
