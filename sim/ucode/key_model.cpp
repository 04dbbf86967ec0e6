/*
 * Parses key commands into records and keeps a table of key slots as those commands would leave
 * it. Station keys and global WEP keys share the slots, told apart by a global flag, so one kind
 * can overwrite the other but a delete touches only its own. Accepted station and WEP commands are
 * also logged in order, deletes included, and a body too short for its contents is refused before
 * anything changes.
 */
#include "sim/ucode/key_model.h"

namespace sim::ucode {

namespace {

constexpr uint16_t kKeyMapping = 0x08;
constexpr uint16_t kInvalid = 0x0800;
constexpr uint16_t k104 = 0x1000;
constexpr uint16_t kMulticast = 0x4000;
constexpr size_t kWepEntryBytes = 24;

uint16_t U16At(Bytes b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

}  // namespace

bool KeyModel::ApplyStationKey(Bytes b) {
  if (b.size() < 48) return false;
  StationKey k;
  std::copy(b.begin() + 4, b.begin() + 10, k.address.begin());
  k.station = b[12];
  k.flags = U16At(b, 16);
  k.cipher = k.flags & 0x7;
  k.keyMapping = (k.flags & kKeyMapping) != 0;
  k.keyId = (k.flags >> 8) & 0x3;
  k.invalid = (k.flags & kInvalid) != 0;
  k.wep104 = (k.flags & k104) != 0;
  k.multicast = (k.flags & kMulticast) != 0;
  k.tscByte = b[18];
  for (size_t i = 0; i < 5; i++) k.phase1[i] = U16At(b, 20 + 2 * i);
  k.slot = b[30];
  // A cipher 1 key begins three bytes into the key field at 32 and has 13 or 5 bytes; the other
  // ciphers take all 16.
  if (k.cipher == 1)
    k.key.assign(b.begin() + 35, b.begin() + 35 + (k.wep104 ? 13 : 5));
  else
    k.key.assign(b.begin() + 32, b.begin() + 48);
  stationLog_.push_back(k);
  // A station's multicast and other key are held apart, so deleting one leaves the other.
  const auto where = std::make_pair(k.station, k.multicast);
  // A delete drops the station's key of that kind from its slot.
  if (k.invalid) {
    for (auto& s : slots_)
      if (s && !s->global && s->station == k.station && s->multicast == k.multicast) s.reset();
    stationKeys_[where] = k;
    return true;
  }
  stationKeys_[where] = k;
  // Without the mapping flag, or with a slot out of range, the key is recorded for its station but
  // takes no slot, and the command still succeeds.
  if (k.keyMapping && k.slot < kKeySlots) {
    // The slot now holds this key; a key it replaces in another slot stays until deleted.
    slots_[k.slot] = KeySlot{false, k.station, k.keyId, k.cipher, k.multicast, k.key, k.address, k.phase1};
  }
  return true;
}

bool KeyModel::ApplyWepKey(Bytes b) {
  if (b.size() < 4) return false;
  WepKeyCommandModel c;
  const size_t count = b[0];
  c.keyType = b[1];
  c.length = b.size();
  // Checked before the loop, this keeps every entry read in bounds: two entries need 4 + 48 = 52
  // bytes.
  if (4 + kWepEntryBytes * count > b.size()) return false;
  for (size_t i = 0; i < count; i++) {
    const size_t at = 4 + kWepEntryBytes * i;
    WepKeyEntryModel e;
    e.keyId = b[at];
    e.offset = b[at + 1];
    e.size = b[at + 4];
    // A 16-byte key starts at byte 8 of its entry, any other at byte 11, where the cap leaves at
    // most 24 - 11 = 13 bytes.
    const size_t from = e.size == 16 ? 8 : 11;
    const size_t size = std::min<size_t>(e.size, kWepEntryBytes - from);
    e.key.assign(b.begin() + at + from, b.begin() + at + from + size);
    // Size 0 is a delete. It goes by key id over all global slots and ignores the entry's offset.
    if (e.size == 0) {
      for (auto& s : slots_)
        if (s && s->global && s->keyId == e.keyId) s.reset();
    } else if (e.offset < kKeySlots) {
      slots_[e.offset] = KeySlot{true, 0, e.keyId, c.keyType, true, e.key, {}, {}};
    }
    c.entries.push_back(std::move(e));
  }
  wepLog_.push_back(std::move(c));
  return true;
}

bool KeyModel::ApplyWow(uint8_t id, Bytes b) {
  // Only the needed length is stored, so trailing bytes are dropped.
  const size_t need = id == cmd::kWowSecurityData ? 520 : id == cmd::kWowSecurityParams ? 74 : 68;
  if (b.size() < need) return false;
  wow_[id].assign(b.begin(), b.begin() + need);
  return true;
}

// Empties the key state but leaves both command logs.
void KeyModel::Forget() {
  for (auto& s : slots_) s.reset();
  stationKeys_.clear();
  wow_.clear();
}

size_t KeyModel::UsedSlots() const {
  size_t n = 0;
  for (const auto& s : slots_) n += s.has_value();
  return n;
}

}  // namespace sim::ucode
