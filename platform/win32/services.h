// Service control manager stand-in over the system image's service table. A stop or
// start moves the service to its pending state; it completes after the number of status
// queries its row gives (never, for -1).
#pragma once

#include "platform/win32/win32.h"

using SC_HANDLE = void*;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

#define SERVICE_STOPPED 0x00000001u
#define SERVICE_START_PENDING 0x00000002u
#define SERVICE_STOP_PENDING 0x00000003u
#define SERVICE_RUNNING 0x00000004u
#define SERVICE_CONTINUE_PENDING 0x00000005u
#define SERVICE_PAUSE_PENDING 0x00000006u
#define SERVICE_PAUSED 0x00000007u

#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_KERNEL_DRIVER 0x00000001u

#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_ALL_ACCESS 0x000F003Fu
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_ALL_ACCESS 0x000F01FFu

#define ERROR_SERVICE_REQUEST_TIMEOUT 1053u
#define ERROR_SERVICE_DATABASE_LOCKED 1055u
#define ERROR_SERVICE_ALREADY_RUNNING 1056u
#define ERROR_SERVICE_DOES_NOT_EXIST 1060u
#define ERROR_SERVICE_NOT_ACTIVE 1062u

// Null with ERROR_ACCESS_DENIED for a user account asking more than connect and
// enumerate, or when the image's fault "scm_open_fail" lists this call's ordinal in the
// process (1-based, comma-separated).
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
// Null with ERROR_SERVICE_DOES_NOT_EXIST when the table has no such service.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
// SERVICE_CONTROL_STOP only; FALSE with ERROR_SERVICE_NOT_ACTIVE for a stopped service.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// FALSE with ERROR_SERVICE_ALREADY_RUNNING for a running or starting service; the
// image's fault "start_fail" makes that many first calls of the process fail with
// ERROR_SERVICE_DATABASE_LOCKED.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
BOOL CloseServiceHandle(SC_HANDLE handle);
