// Firmware SMBIOS tables built from named fields, for tests: an entry point (the legacy
// 15-byte _DMI_ form, or the 2.1 _SM_ form that holds a _DMI_ part at offset 0x10) and a
// structure table of BIOS, system, baseboard, chassis, memory-controller, event-log and
// end-of-table structures, plus raw bytes for malformed tables. Install() writes both
// into the kernel stand-in's physical memory; DumpFile() gives the same bytes in the
// binary dump format of common DMI decoders (entry point at offset 0, the table at the
// file offset equal to its physical address).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::device {

class SmbiosImage {
 public:
  enum class EntryKind { Legacy, Smbios21 };

  // Entry point fields. The table length and structure count are the table's unless
  // overridden; the checksums are correct unless `bad_checksum`.
  EntryKind entry_kind = EntryKind::Smbios21;
  uint64_t entry_address = 0xFE5A0;  // 16-byte aligned inside 0xF0000-0xFFFFF
  uint32_t table_address = 0xF1000;
  uint8_t major = 2;
  uint8_t minor = 4;
  bool override_table_length = false;
  uint16_t table_length = 0;
  bool bad_checksum = false;

  // Structures, appended in call order; an empty string is "no string" (index 0).
  SmbiosImage& Bios(const std::string& vendor, const std::string& version, const std::string& release_date);  // 0
  SmbiosImage& System(const std::string& manufacturer, const std::string& product, const std::string& version = "",
                      const std::string& serial = "");  // 1
  SmbiosImage& Baseboard(const std::string& manufacturer, const std::string& product);  // 2
  SmbiosImage& Chassis(const std::string& manufacturer, uint8_t chassis_type = 0x0A);  // 3 (0x0A notebook)
  SmbiosImage& MemoryController(uint8_t slots = 2);  // 5, no strings
  SmbiosImage& EventLog();                           // 15, no strings
  SmbiosImage& End();                                // 127
  // Any structure: type, formatted length as written, the formatted bytes after the
  // 4-byte header (padded or cut to the length), and its strings.
  SmbiosImage& Structure(uint8_t type, uint8_t length, const std::vector<uint8_t>& fields,
                         const std::vector<std::string>& strings);
  // Bytes appended to the table as they are (a structure that lies about itself).
  SmbiosImage& Raw(const std::vector<uint8_t>& bytes);

  std::vector<uint8_t> Table() const { return table_; }
  uint16_t StructureCount() const { return count_; }
  std::vector<uint8_t> EntryPoint() const;
  // Writes the entry point and the table into physical memory.
  void Install() const;
  std::vector<uint8_t> DumpFile() const;

 private:
  uint16_t AddStrings(std::vector<uint8_t>& s, const std::vector<std::string>& strings);
  std::vector<uint8_t> table_;
  uint16_t count_ = 0;
};

}  // namespace sim::device
