// NDIS stand-in: files a miniport opens by name (NdisOpenFile, NdisMapFile, NdisUnmapFile,
// NdisCloseFile). Names carry no path; they are looked up in one directory that a test or
// the host tool names. A file is read whole when it is opened; mapping hands out that
// copy, so a file changed on disk after the open is not seen.
#pragma once

#include <string>

#include "platform/ndis/ndis.h"

void NdisOpenFile(NDIS_STATUS* status, PNDIS_HANDLE file_handle, UINT* file_length, PNDIS_STRING file_name,
                  LARGE_INTEGER highest_acceptable_address);  // NDIS_PHYSICAL_ADDRESS
void NdisCloseFile(NDIS_HANDLE file_handle);
void NdisMapFile(NDIS_STATUS* status, PVOID* mapped_buffer, NDIS_HANDLE file_handle);
void NdisUnmapFile(NDIS_HANDLE file_handle);

namespace platform::ndis {

// The directory NdisOpenFile reads from; empty (the default) finds no file.
void SetFileDirectory(const std::string& directory);
// Files opened and not yet closed (a miniport that forgets NdisCloseFile leaks).
int OpenFileCount();
// The next `count` opens fail with NDIS_STATUS_RESOURCES (0 switches it off); likewise
// for maps.
void FailFileOpens(int count);
void FailFileMaps(int count);

}  // namespace platform::ndis
