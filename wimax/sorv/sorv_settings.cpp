// "Sorv.ini" settings and the request and response dump files.
#include <cstdio>
#include <fstream>

#include "wimax/sorv/sorv_internal.h"

// Fills the engine's settings from the "Common" section, using the default given here for a
// missing key. Returns false if the file cannot be opened; mSettingsPath is set by then, but the
// other settings keep their earlier values.
bool LoadSorvIniSettings(SorvEngine* e) {
  const char* fn = "LoadSorvIniSettings";
  std::string folder;
  // With a registry folder of C:\Sorv the path becomes C:\Sorv\.\Sorv.ini, where the ".\" part
  // changes nothing. Without a folder, the file is looked for in the current directory.
  if (ReadRegistryString(HKEY_LOCAL_MACHINE, "Software\\Sorv", "SorvDllsPath", &folder) && !folder.empty())
    e->mSettingsPath = folder + "\\" + ".\\Sorv.ini";
  else
    e->mSettingsPath = ".\\Sorv.ini";
  IniFile ini;
  ini.SetFileName(e->mSettingsPath.c_str());
  // The presence test opens the file the reader reads.
  std::string host;
  std::FILE* test = platform::win32::HostFilePath(e->mSettingsPath, &host) ? std::fopen(host.c_str(), "r") : nullptr;
  if (!test) return false;
  if (std::fclose(test) != 0) {
    e->Log(LOG_SEVERITY_ERROR, fn, "The Sorv.ini file was not closed.");
    return false;
  }
  e->mSettingsFound = 1;
  // Takes over the buffer that GetString returns and frees it after copying the text.
  auto text = [&](const char* key, const char* def) {
    char* v = ini.GetString("Common", key, def);
    std::string s = v;
    delete[] v;
    e->Log(LOG_SEVERITY_INFO, fn, std::string(key) + " = " + s);
    return s;
  };
  // Negative numbers wrap to large unsigned ones: -1 becomes 4294967295, which as RxWaitTimeout
  // equals INFINITE for the Windows wait functions.
  auto number = [&](const char* key, int def) {
    const uint32_t v = static_cast<uint32_t>(ini.GetInt("Common", key, def));
    e->Log(LOG_SEVERITY_INFO, fn, SorvFormat("%s = %u", key, v));
    return v;
  };
  e->mLogToConsole = number("LogToConsole", 0);
  // These objects hold their own copy of the flag, so a later change to the engine's value has to
  // be passed on to them again. The same goes for the listener's timeout below.
  e->mSequencer.mLogToConsole = e->mLogToConsole;
  e->mAlertsListener.mLogToConsole = e->mLogToConsole;
  e->mBroadcastListener.mLogToConsole = e->mLogToConsole;
  e->mAsyncListener.mLogToConsole = e->mLogToConsole;
  e->mTuiTable.mLogToConsole = e->mLogToConsole;
  e->mRxWaitTimeout = number("RxWaitTimeout", 10000);
  e->mAsyncListener.mRxWaitTimeout = e->mRxWaitTimeout;
  const std::string tuis = text("TUIsFilePath", "MOC_ALLTASKS.csv");
  // The default name leaves mTuisFilePath as it was, so a path set earlier is not overwritten by a
  // file that does not name another one.
  if (tuis != "MOC_ALLTASKS.csv") e->mTuisFilePath = tuis;
  const std::string address = text("UpperDriverIpAddress", "127.0.0.1");
  if (!address.empty()) e->mUpperDriverAddress = address;
  e->mUpperDriverPort = number("UpperDriverPortNumber", 1234);
  // An empty name switches that dump off, as the two dump functions below test for it.
  e->mRequestDumpFile = text("RequestStructDumpFilename", "");
  e->mRequestPayloadDumpFile = text("RequestStructPayloadDumpFilename", "");
  e->mResponseDumpFile = text("ResponseStructDumpFilename", "");
  e->mResponsePayloadDumpFile = text("ResponseStructPayloadDumpFilename", "");
  return true;
}

// Writes the whole record and its payload to separate files, depending on which names are set. A
// failed dump is logged but the result is still true, so it cannot make a sent request look
// failed. The files are truncated on opening and hold the latest request.
bool DumpRequestBuffer(SorvEngine* e, const MocTask* record, uint32_t length) {
  if (!e->mRequestDumpFile.empty() && !DumpStruct(e, e->mRequestDumpFile, record, length))
    e->Log(LOG_SEVERITY_ERROR, "DumpRequestBuffer", "Error dumping to RequestStruct dump file: " + e->mRequestDumpFile);
  if (!e->mRequestPayloadDumpFile.empty() && !DumpStructPayload(e, e->mRequestPayloadDumpFile, record, length))
    e->Log(LOG_SEVERITY_ERROR, "DumpRequestBuffer",
           "Error dumping to RequestStruct dump file: " + e->mRequestPayloadDumpFile);
  return true;
}

// Does the same for answers. GetRxMsgBuf calls it on its own copy, after the sequence has been
// released or acknowledged, so slow file output does not hold up the sequencer.
bool DumpResponseBuffer(SorvEngine* e, const MocTask* record, uint32_t length) {
  if (!e->mResponseDumpFile.empty() && !DumpStruct(e, e->mResponseDumpFile, record, length))
    e->Log(LOG_SEVERITY_ERROR, "DumpResponseBuffer",
           "Error dumping to ResponseStruct dump file: " + e->mResponseDumpFile);
  if (!e->mResponsePayloadDumpFile.empty() && !DumpStructPayload(e, e->mResponsePayloadDumpFile, record, length))
    e->Log(LOG_SEVERITY_ERROR, "DumpResponseBuffer",
           "Error dumping to ResponseStructPayload dump file: " + e->mResponsePayloadDumpFile);
  return true;
}

namespace {
// The bytes a record of `length` bytes holds: its header and at most its payload.
uint32_t RecordBytes(const MocTask* record, uint32_t length) {
  // Below the header size, payloadLength may lie outside the bytes held and must not be read.
  if (length < kMocHeaderSize) return 0;
  // A record of kMocHeaderSize + 8 bytes that claims a payload of 20 yields kMocHeaderSize + 8.
  return kMocHeaderSize + std::min<uint32_t>(record->payloadLength, length - kMocHeaderSize);
}
}  // namespace

// Writes the record's full size as a line of decimal text, then its raw bytes. Binary mode keeps
// line feed bytes inside the record from being changed.
bool DumpStruct(SorvEngine* e, const std::string& fileName, const MocTask* record, uint32_t length) {
  const char* fn = "DumpStruct";
  std::ofstream out;
  if (!platform::win32::CrtOpenStream(&out, fileName, std::ios::out | std::ios::trunc | std::ios::binary)) {
    e->Log(LOG_SEVERITY_ERROR, fn, "Could not open DumpStruct file.");
    return false;
  }
  const uint32_t n = RecordBytes(record, length);
  // This is the size the record claims, not the number of bytes that follow, so a reader can spot
  // a shortened record.
  out << (record->payloadLength + kMocHeaderSize) << "\n";
  out.write(reinterpret_cast<const char*>(record), n);
  bool ok = true;
  // A shortened record is still written as far as it goes, but reported as a failure.
  if (!out || n != record->payloadLength + kMocHeaderSize) {
    e->Log(LOG_SEVERITY_ERROR, fn, "Could not complete dump to DumpStruct file.");
    ok = false;
  }
  out.close();
  // Buffered output may reach the disk as late as close, so a full disk can show up here for the
  // first time.
  if (out.fail()) {
    e->Log(LOG_SEVERITY_ERROR, fn, "Could not close DumpStruct file.");
    ok = false;
  }
  return ok;
}

// Writes the payload in a form that depends on the task type: three numbers as text for type 0,
// the claimed length and raw bytes for type 1. For another type the file stays empty and the dump
// counts as successful.
bool DumpStructPayload(SorvEngine* e, const std::string& fileName, const MocTask* record, uint32_t length) {
  const char* fn = "DumpStructPayload";
  std::ofstream out;
  if (!platform::win32::CrtOpenStream(&out, fileName, std::ios::out | std::ios::trunc | std::ios::binary)) {
    e->Log(LOG_SEVERITY_ERROR, fn, "Could not open DumpStructPayload file.");
    return false;
  }
  // The header is subtracted only if RecordBytes included it. Otherwise 0 minus the header size
  // would wrap to a huge unsigned count.
  const uint32_t held = RecordBytes(record, length) - (length >= kMocHeaderSize ? kMocHeaderSize : 0);
  bool ok = true;
  const uint32_t type = TuiType(record->tui);
  if (type == 0) {
    e->Log(LOG_SEVERITY_INFO, fn, "DumpStructPayload got a VAL call");
    out << "VAL\n";
    for (uint32_t i = 0; i < 3; ++i) {
      int32_t w = 0;
      // Copies a word only if it is held completely. With 8 bytes held, words 0 and 1 are printed,
      // word 2 would need 12 and prints as 0, and the dump is reported as incomplete.
      if (held >= 4 * (i + 1)) std::memcpy(&w, record->payload + 4 * i, 4);
      out << w << "\n";
    }
    if (held < 12) ok = false;
  } else if (type == 1) {
    e->Log(LOG_SEVERITY_INFO, fn, "DumpStructPayload got a REF call");
    out << "REF\n" << record->payloadLength << "\n";
    out.write(reinterpret_cast<const char*>(record->payload), held);
    if (held != record->payloadLength) ok = false;
  }
  if (!out || !ok) {
    e->Log(LOG_SEVERITY_ERROR, fn, "Could not complete dump to DumpStructPayload file.");
    ok = false;
  }
  out.close();
  if (out.fail()) {
    e->Log(LOG_SEVERITY_ERROR, fn, "Could not close DumpStructPayload file.");
    ok = false;
  }
  return ok;
}
