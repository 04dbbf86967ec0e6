// Version validation: the driver's version UIDs, the file name, and the check proper.
#include <cstring>

#include "wimax/sorv/sorv_internal.h"

// Validation runs in a fixed order: the versions path must be given, the driver's UIDs are fetched
// into the engine, the bare name is cut from the file path, and both go to RtvValidate. The first
// step that fails ends the run with its own status. As RtvValidate returns 0 for any input,
// success tells only that the earlier steps worked.
uint32_t RtvValidate(uint32_t, const uint32_t*, const char*, const uint8_t*, uint32_t, void*, const char*, uint32_t,
                     const void* const*, const uint32_t*) {
  return 0;  // no version vectors are built in: every file is valid
}

bool RetrieveVersionsUIDsArray(SorvEngine* e) {
  const char* fn = "RetrieveVersionsUIDsArray";
  uint8_t* answer = nullptr;
  uint32_t length = 0;
  if (InvokeTask(e, "TASK_ID_VERSIONS_GET_UIDS", 1, nullptr, 0, 0, 1, &answer, &length, nullptr, nullptr) !=
      SORV_STATUS_SUCCESS) {
    std::free(answer);
    e->Log(LOG_SEVERITY_ERROR, fn, "Failed to retrieve VerGenUIDsVector from the UpperDriver");
    return false;
  }
  // Only the words the answer holds count, up to four.
  uint32_t words[4] = {};
  // An answer of 10 bytes gives 2 whole words and its last 2 bytes are ignored; one of 32 bytes
  // gives 8, cut to 4.
  const uint32_t held = std::min<uint32_t>(length / 4, 4);
  if (answer) std::memcpy(words, answer, held * 4);
  std::free(answer);
  uint32_t count = 0;
  for (uint32_t i = 0; i < held; ++i) count += words[i] != 0;
  if (count == 0) {
    e->Log(LOG_SEVERITY_ERROR, fn, "The VerGenUIDsVector retrieved from the UpperDriver contained no UIDs");
    return false;
  }
  // The old array goes only once the new answer has shown a UID, so a failed fetch keeps the
  // earlier ones. Zero words are dropped: 5, 0, 9, 0 is stored as 5, 9.
  delete[] e->mVersionUids;
  e->mVersionUids = new uint32_t[count];
  e->mVersionUidCount = 0;
  for (uint32_t i = 0; i < held; ++i)
    if (words[i]) e->mVersionUids[e->mVersionUidCount++] = words[i];
  return true;
}

// The caller releases the name with delete[]; it is null when the result is false. A single slash
// anywhere makes the slash the separator, and backslashes then count as part of the name.
bool ExtractFileName(const char* path, char** name) {
  *name = nullptr;
  if (!path) return false;
  std::string p = path;
  const char sep = p.find('/') != std::string::npos ? '/' : '\\';
  if (p.find(sep) == std::string::npos) {
    // the name itself
  } else {
    // One closing separator is forgiven, so a/b/ gives b, but a/b// and a lone / fail.
    if (p.back() == sep) {
      p.pop_back();
      if (p.empty() || p.back() == sep) return false;
    }
    const auto at = p.rfind(sep);
    if (at != std::string::npos) p = p.substr(at + 1);
  }
  *name = new char[p.size() + 1];
  std::memcpy(*name, p.c_str(), p.size() + 1);
  return true;
}

uint32_t SorvValidateVersion(SorvEngine* e, const char* filePath, const uint8_t* fileBuffer, uint32_t fileLength,
                             void* userVersion, const char* versionsPath) {
  if (!versionsPath) return SORV_STATUS_NO_VERSIONS_PATH;
  if (!RetrieveVersionsUIDsArray(e)) return SORV_STATUS_UIDS_NOT_RETRIEVED;
  char* name = nullptr;
  if (!ExtractFileName(filePath, &name)) return SORV_STATUS_BAD_FILE_PATH;
  const uint32_t r = RtvValidate(e->mVersionUidCount, e->mVersionUids, name, fileBuffer, fileLength, userVersion,
                                 versionsPath, 0, nullptr, nullptr);
  delete[] name;
  return r == 0 ? SORV_STATUS_SUCCESS : SORV_STATUS_ERROR;
}
