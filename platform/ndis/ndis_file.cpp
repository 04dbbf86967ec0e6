/*
 * Serves files to a miniport from one host directory, holding each file in memory from open to
 * close. Opening reads the whole file into an OpenFile, whose address becomes the handle; mapping
 * returns a pointer into those bytes, and closing frees them. One mutex guards the directory, the
 * set of open handles and the counters for forced failures. Map, unmap and close look the handle
 * up in that set before they use it.
 */
#include "platform/ndis/ndis_file.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <vector>

namespace platform::ndis {
namespace {

struct OpenFile {
  std::vector<uint8_t> bytes;
  bool mapped = false;
};

struct FileState {
  std::mutex m;
  std::string directory;
  std::set<OpenFile*> open;
  int fail_opens = 0;
  int fail_maps = 0;
};

// The state is allocated once and never destroyed, so it stays usable while other static objects
// are torn down. The function takes no lock; callers hold `m` themselves.
FileState& F() {
  static FileState* s = new FileState;
  return *s;
}

// File names are plain ASCII; anything else, or a path separator, finds no file.
bool NarrowName(const NDIS_STRING* name, std::string* out) {
  if (!name || !name->Buffer) return false;
  out->clear();
  // Length counts bytes, so a Length of 10 means 5 characters. A zero character ends the name
  // early.
  for (USHORT i = 0; i < name->Length / 2; ++i) {
    char16_t c = name->Buffer[i];
    if (c == 0) break;
    if (c > 0x7E || c < 0x20 || c == '/' || c == '\\') return false;
    out->push_back(static_cast<char>(c));
  }
  return !out->empty();
}

}  // namespace

void SetFileDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> g(F().m);
  F().directory = directory;
}

int OpenFileCount() {
  std::lock_guard<std::mutex> g(F().m);
  return static_cast<int>(F().open.size());
}

void FailFileOpens(int count) {
  std::lock_guard<std::mutex> g(F().m);
  F().fail_opens = count;
}

void FailFileMaps(int count) {
  std::lock_guard<std::mutex> g(F().m);
  F().fail_maps = count;
}

}  // namespace platform::ndis

using namespace platform::ndis;

void NdisOpenFile(NDIS_STATUS* status, PNDIS_HANDLE file_handle, UINT* file_length, PNDIS_STRING file_name,
                  LARGE_INTEGER) {
  PASSIVE_LEVEL_ONLY();
  *file_handle = nullptr;
  *file_length = 0;
  std::string name, directory;
  {
    std::lock_guard<std::mutex> g(F().m);
    // A forced failure is used up before the name is looked at, so an open of a file that does not
    // exist counts too.
    if (F().fail_opens > 0) {
      F().fail_opens--;
      *status = NDIS_STATUS_RESOURCES;
      return;
    }
    // The copy lets the file be read without holding the lock.
    directory = F().directory;
  }
  if (directory.empty() || !NarrowName(file_name, &name)) {
    *status = NDIS_STATUS_FILE_NOT_FOUND;
    return;
  }
  std::ifstream in(directory + "/" + name, std::ios::binary);
  if (!in) {
    *status = NDIS_STATUS_FILE_NOT_FOUND;
    return;
  }
  auto* f = new OpenFile;
  f->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::lock_guard<std::mutex> g(F().m);
  F().open.insert(f);
  *file_handle = f;
  *file_length = static_cast<UINT>(f->bytes.size());
  *status = NDIS_STATUS_SUCCESS;
}

void NdisMapFile(NDIS_STATUS* status, PVOID* mapped_buffer, NDIS_HANDLE file_handle) {
  PASSIVE_LEVEL_ONLY();
  *mapped_buffer = nullptr;
  std::lock_guard<std::mutex> g(F().m);
  auto* f = static_cast<OpenFile*>(file_handle);
  if (!F().open.count(f)) sched::Fatal("NdisMapFile of a handle that is not open");
  // A forced failure leaves `mapped` unchanged, so a later attempt can still succeed.
  if (F().fail_maps > 0) {
    F().fail_maps--;
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  if (f->mapped) {
    *status = NDIS_STATUS_ALREADY_MAPPED;
    return;
  }
  // A file has one mapping at a time; NdisUnmapFile clears the flag, and the file can then be
  // mapped again.
  f->mapped = true;
  // An empty file still maps to a valid address.
  if (f->bytes.empty()) f->bytes.reserve(1);
  *mapped_buffer = f->bytes.data();
  *status = NDIS_STATUS_SUCCESS;
}

void NdisUnmapFile(NDIS_HANDLE file_handle) {
  PASSIVE_LEVEL_ONLY();
  std::lock_guard<std::mutex> g(F().m);
  auto* f = static_cast<OpenFile*>(file_handle);
  if (!F().open.count(f)) sched::Fatal("NdisUnmapFile of a handle that is not open");
  f->mapped = false;
}

void NdisCloseFile(NDIS_HANDLE file_handle) {
  PASSIVE_LEVEL_ONLY();
  OpenFile* f = static_cast<OpenFile*>(file_handle);
  {
    std::lock_guard<std::mutex> g(F().m);
    if (!F().open.erase(f)) sched::Fatal("NdisCloseFile of a handle that is not open");
  }
  // This also frees the bytes a mapping points to, so a mapped address must not be used after the
  // close.
  delete f;
}
