// The microcode's key table: eight key slots filled from the key part of station-modify
// commands (24) and the entries of WEP-key commands (32), each station's key references,
// and the wake-on-WLAN security commands (226, 227, 228) as taken. Everything is lost when
// the microcode boots. Decoded from the command layouts alone.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sim/ucode/hcmd_decode.h"

namespace sim::ucode {

namespace cmd {
constexpr uint8_t kWepKey = 32;
constexpr uint8_t kWowSecurityData = 226;
constexpr uint8_t kWowSecurityParams = 227;
constexpr uint8_t kWowSecurityConfig = 228;
}  // namespace cmd

constexpr int kKeySlots = 8;

// The key part of a station-modify command (bytes 16-47 of the 92-byte form).
struct StationKey {
  uint8_t station = 0;
  Mac address{};
  uint16_t flags = 0;     // as sent
  uint8_t cipher = 0;     // flags bits 0-2: 1 WEP, 2 CCMP, 3 TKIP, 5 CKIP with KP
  bool keyMapping = false;  // 0x08: the key is in the command; else it refers to a global key
  uint8_t keyId = 0;
  bool invalid = false;   // 0x0800
  bool wep104 = false;    // 0x1000
  bool multicast = false; // 0x4000
  uint8_t slot = 0xFF;    // key offset
  std::vector<uint8_t> key;  // WEP: 5 or 13 bytes from byte 35; else 16 from byte 32
  std::array<uint16_t, 5> phase1{};  // TKIP receive phase-1 key
  uint8_t tscByte = 0;
};

// What a slot holds.
struct KeySlot {
  bool global = false;  // from a WEP-key command
  uint8_t station = 0;  // station keys
  uint8_t keyId = 0;
  uint8_t cipher = 0;   // station keys: as in StationKey; global keys: the command's key type
  bool multicast = false;
  std::vector<uint8_t> key;
  Mac address{};                     // station keys: the station's address
  std::array<uint16_t, 5> phase1{};  // station TKIP keys: the receive phase-1 key
};

struct WepKeyEntryModel {
  uint8_t keyId = 0, offset = 0, size = 0;
  std::vector<uint8_t> key;  // size bytes: from entry byte 8 when 16, else from byte 11
};
struct WepKeyCommandModel {
  uint8_t keyType = 0;
  std::vector<WepKeyEntryModel> entries;
  size_t length = 0;
};

class KeyModel {
 public:
  // Whether a station command is a key modify (mode 1, modify mask 1).
  static bool IsKeyCommand(Bytes b) { return b.size() >= 48 && b[0] == 1 && b[13] == 1; }
  // Applies a key modify; false for a command too short.
  bool ApplyStationKey(Bytes b);
  // Applies a WEP-key command; false when its entries run past the command.
  bool ApplyWepKey(Bytes b);
  // Keeps a wake-on-WLAN command; false when it is shorter than its layout.
  bool ApplyWow(uint8_t id, Bytes b);
  void Forget();

  const std::array<std::optional<KeySlot>, kKeySlots>& Slots() const { return slots_; }
  // The last key part per {station, multicast}, deletes included.
  const std::map<std::pair<uint8_t, bool>, StationKey>& StationKeys() const { return stationKeys_; }
  // Every station key command and WEP-key command taken, in order (kept across boots).
  const std::vector<StationKey>& StationKeyLog() const { return stationLog_; }
  const std::vector<WepKeyCommandModel>& WepKeyLog() const { return wepLog_; }
  const std::map<uint8_t, std::vector<uint8_t>>& Wow() const { return wow_; }
  size_t UsedSlots() const;

 private:
  std::array<std::optional<KeySlot>, kKeySlots> slots_;
  std::map<std::pair<uint8_t, bool>, StationKey> stationKeys_;
  std::vector<StationKey> stationLog_;
  std::vector<WepKeyCommandModel> wepLog_;
  std::map<uint8_t, std::vector<uint8_t>> wow_;
};

}  // namespace sim::ucode
