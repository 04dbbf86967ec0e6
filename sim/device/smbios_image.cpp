#include "sim/device/smbios_image.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel/kernel.h"

namespace sim::device {

namespace {

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// The byte that makes bytes [from, from + n) sum to zero.
void Checksum(std::vector<uint8_t>& b, size_t from, size_t n, size_t at, bool bad) {
  b[at] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < n; i++) sum = static_cast<uint8_t>(sum + b[from + i]);
  b[at] = static_cast<uint8_t>(-sum + (bad ? 1 : 0));
}

}  // namespace

SmbiosImage& SmbiosImage::Structure(uint8_t type, uint8_t length, const std::vector<uint8_t>& fields,
                                    const std::vector<std::string>& strings) {
  std::vector<uint8_t> s(length < 4 ? 4 : length, 0);  // the header is there whatever the length says
  s[0] = type;
  s[1] = length;
  Put16(s, 2, count_);
  for (size_t i = 0; i < fields.size() && 4 + i < s.size(); i++) s[4 + i] = fields[i];
  std::vector<uint8_t> set;
  bool any = false;
  for (const std::string& text : strings) {
    if (text.empty()) continue;
    set.insert(set.end(), text.begin(), text.end());
    set.push_back(0);
    any = true;
  }
  if (!any) set.push_back(0);
  set.push_back(0);
  s.insert(s.end(), set.begin(), set.end());
  table_.insert(table_.end(), s.begin(), s.end());
  count_++;
  return *this;
}

SmbiosImage& SmbiosImage::Raw(const std::vector<uint8_t>& bytes) {
  table_.insert(table_.end(), bytes.begin(), bytes.end());
  return *this;
}

// String numbers of a list in which empty strings take no number.
static std::vector<uint8_t> StringNumbers(const std::vector<std::string>& strings) {
  std::vector<uint8_t> numbers;
  uint8_t next = 1;
  for (const std::string& s : strings) numbers.push_back(s.empty() ? 0 : next++);
  return numbers;
}

SmbiosImage& SmbiosImage::Bios(const std::string& vendor, const std::string& version,
                               const std::string& release_date) {
  std::vector<std::string> strings{vendor, version, release_date};
  auto n = StringNumbers(strings);
  std::vector<uint8_t> f(0x18 - 4, 0);
  f[0] = n[0];   // 0x04 vendor
  f[1] = n[1];   // 0x05 version
  f[2] = 0x00;   // 0x06 starting segment 0xE800
  f[3] = 0xE8;
  f[4] = n[2];   // 0x08 release date
  f[5] = 0x0F;   // 0x09 ROM size: 1 MiB
  f[6] = 0x80;   // 0x0A characteristics: PCI
  f[0x10] = 1;   // 0x14 system BIOS major release
  f[0x11] = 0;   // 0x15 minor
  f[0x12] = 0xFF;  // 0x16 embedded controller: none
  f[0x13] = 0xFF;
  return Structure(0, 0x18, f, strings);
}

SmbiosImage& SmbiosImage::System(const std::string& manufacturer, const std::string& product,
                                 const std::string& version, const std::string& serial) {
  std::vector<std::string> strings{manufacturer, product, version, serial};
  auto n = StringNumbers(strings);
  std::vector<uint8_t> f(0x1B - 4, 0);
  for (int i = 0; i < 4; i++) f[i] = n[i];                            // 0x04-0x07
  for (int i = 0; i < 16; i++) f[4 + i] = static_cast<uint8_t>(0x10 + i);  // 0x08 UUID
  f[0x14] = 6;  // 0x18 wake-up type: power switch
  return Structure(1, 0x1B, f, strings);
}

SmbiosImage& SmbiosImage::Baseboard(const std::string& manufacturer, const std::string& product) {
  std::vector<std::string> strings{manufacturer, product};
  auto n = StringNumbers(strings);
  return Structure(2, 0x08, {n[0], n[1], 0, 0}, strings);
}

SmbiosImage& SmbiosImage::Chassis(const std::string& manufacturer, uint8_t chassis_type) {
  std::vector<std::string> strings{manufacturer};
  auto n = StringNumbers(strings);
  // 0x04 manufacturer, 0x05 type, 0x06-0x08 no strings, 0x09-0x0C states "safe", security "none".
  return Structure(3, 0x0D, {n[0], chassis_type, 0, 0, 0, 3, 3, 3, 3}, strings);
}

SmbiosImage& SmbiosImage::MemoryController(uint8_t slots) {
  std::vector<uint8_t> f{
      3,           // 0x04 error detection: none
      0x04,        // 0x05 correction: none
      3, 3,        // 0x06-0x07 interleave: one-way
      0x0B,        // 0x08 maximum module size 2^11 MiB
      0x04, 0x00,  // 0x09 speeds: 70 ns
      0x80, 0x01,  // 0x0B types: DIMM, SDRAM
      0x04,        // 0x0D voltage: 3.3 V
      slots,       // 0x0E slots, their handles follow
  };
  for (uint8_t i = 0; i < slots; i++) {
    f.push_back(static_cast<uint8_t>(0x40 + i));
    f.push_back(0);
  }
  f.push_back(0x04);  // enabled correction: none
  return Structure(5, static_cast<uint8_t>(4 + f.size()), f, {});
}

SmbiosImage& SmbiosImage::EventLog() {
  std::vector<uint8_t> f(0x19 - 4, 0);
  Put16(f, 0, 0x0400);   // 0x04 area length
  Put16(f, 2, 0x0000);   // 0x06 header start
  Put16(f, 4, 0x0010);   // 0x08 data start
  f[6] = 0x03;           // 0x0A access: 32-bit physical address
  f[7] = 0x01;           // 0x0B status: valid
  Put32(f, 0x0C, 0x000F8000);  // 0x10 access address
  f[0x10] = 0x01;        // 0x14 header format
  f[0x11] = 1;           // 0x15 one descriptor
  f[0x12] = 2;           // 0x16 of 2 bytes
  f[0x13] = 0x01;        // descriptor: single-bit ECC memory error
  f[0x14] = 0x00;        // no variable data
  return Structure(15, 0x19, f, {});
}

SmbiosImage& SmbiosImage::End() { return Structure(127, 4, {}, {}); }

std::vector<uint8_t> SmbiosImage::EntryPoint() const {
  const uint16_t length = override_table_length ? table_length : static_cast<uint16_t>(table_.size());
  auto legacy = [&](std::vector<uint8_t>& b, size_t at) {
    std::memcpy(&b[at], "_DMI_", 5);
    Put16(b, at + 6, length);
    Put32(b, at + 8, table_address);
    Put16(b, at + 12, count_);
    b[at + 14] = static_cast<uint8_t>((major << 4) | (minor & 0x0F));
    Checksum(b, at, 15, at + 5, bad_checksum);
  };
  if (entry_kind == EntryKind::Legacy) {
    std::vector<uint8_t> b(16, 0);
    legacy(b, 0);
    return b;
  }
  std::vector<uint8_t> b(32, 0);
  std::memcpy(&b[0], "_SM_", 4);
  b[5] = 0x1F;
  b[6] = major;
  b[7] = minor;
  Put16(b, 8, 0x100);  // largest structure
  legacy(b, 0x10);
  Checksum(b, 0, 0x1F, 4, bad_checksum);
  return b;
}

void SmbiosImage::Install() const {
  std::vector<uint8_t> ep = EntryPoint();
  platform::PhysicalMemoryWrite(entry_address, ep.data(), ep.size());
  platform::PhysicalMemoryWrite(table_address, table_.data(), table_.size());
}

std::vector<uint8_t> SmbiosImage::DumpFile() const {
  std::vector<uint8_t> ep = EntryPoint();
  std::vector<uint8_t> file(std::max<size_t>(ep.size(), table_address + table_.size()), 0);
  std::memcpy(file.data() + table_address, table_.data(), table_.size());
  std::memcpy(file.data(), ep.data(), ep.size());
  return file;
}

}  // namespace sim::device
