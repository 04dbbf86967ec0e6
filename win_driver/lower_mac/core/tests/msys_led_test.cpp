// LED customisation over a built lower MAC: adapter models, the SMBIOS search in the
// firmware area, LedMode in the registry and in the running lower MAC; the walker on
// malformed tables; the same maker as an independent DMI decoder reads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include "sim/device/family.h"
#include "sim/device/smbios_image.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/lower_mac/core/msys_internal.h"
#include "win_driver/lower_mac/core/msys_led.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace mmactest {
namespace {

using sim::device::SmbiosImage;

// Seeded into the registry and the running table before a run, so a mode that reads 3 afterwards
// was left alone. It has to differ from kMsysLedModeCustomised, or the tests could not tell the
// two outcomes apart.
constexpr ULONG kConfiguredLedMode = 3;

// Keeps both copies of LedMode in view, the registry value and the running register table, because
// a customisation has to change both or neither. Each test installs a firmware image first and
// then calls Build, whose start-up already runs the customisation once. RestoreConfiguredLedMode
// then puts 3 back into both copies, so that a second, direct call is judged on its own.
class LedTest : public MmacTest {
 protected:
  void SetUp() override {
    MmacTest::SetUp();
    platform::PhysicalMemoryClear();
    registry().SetInt("LedMode", kConfiguredLedMode);
  }
  void TearDown() override {
    // Checked before the memory is cleared, so every test also proves that each mapping made by
    // the search was given back, on its failure paths too.
    EXPECT_EQ(platform::PhysicalMappingCount(), 0);
    platform::PhysicalMemoryClear();
    MmacTest::TearDown();
  }
  // Takes the lower MAC and its adapter down so that the next case builds afresh.
  void TakeDown() {
    // The order matters: the lower MAC goes first while its configuration handle and device still
    // exist, then the handle, then the adapter's link to the device, and only then the simulated
    // device itself. Dropping sim_ earlier would leave the adapter attached to a destroyed device.
    Destroy();
    NdisCloseConfiguration(context_.configHandle);
    context_.configHandle = nullptr;
    platform::ndis::AttachDevice(adapter_.handle(), nullptr);
    sim_.reset();
    // Work still queued runs here, so that it does not spill into the next case's build.
    sched::RunPending();
  }
  ULONG RegistryLedMode() {
    const auto* v = registry().Find("LedMode");
    // A missing value reads as 0, which fails a comparison with the configured 3 instead of
    // dereferencing null.
    return v ? v->integer : 0;
  }
  ULONG RunningLedMode() { return mibRegTblGet(mib()->regIntTable, kMsysRegLedMode); }
  // The start-up already ran the customisation: checks what it left (when the test knows)
  // and puts the configured mode back so that the test's own run starts from it.
  void RestoreConfiguredLedMode(const ULONG* startupWant = nullptr) {
    if (startupWant) {
      EXPECT_EQ(RegistryLedMode(), *startupWant);
      EXPECT_EQ(RunningLedMode(), *startupWant);
    }
    // Both copies are set back. With only one restored, a later check could not tell a fresh write
    // from what the start-up left.
    registry().SetInt("LedMode", kConfiguredLedMode);
    ASSERT_EQ(mibRegTblSetInt(mib()->regIntTable, kMsysRegLedMode, kConfiguredLedMode), NDIS_STATUS_SUCCESS);
  }
};

// Describes a whole machine whose maker stands in the system, baseboard and chassis structures
// alike. Nothing reaches physical memory until the caller runs Install, so fields such as
// entry_kind can still be changed on the returned image.
SmbiosImage Laptop(const std::string& maker) {
  SmbiosImage image;
  image.Bios("Fenwick Firmware", "1.07", "03/14/2026")
      .System(maker, "Kestrel 14", "Rev A", "SN-0042")
      .Baseboard(maker, "KB-14")
      .Chassis(maker)
      .MemoryController()
      .EventLog()
      .End();
  return image;
}

// One row of the adapter and maker table. The two flags are separate because a run can map the
// firmware area and still find no reason to customise; the reverse, customised without a search,
// does not occur in the rows.
struct Case {
  const char* name;
  Family family;
  int deviceId;     // -1: the family's
  int subsystemId;  // -1: the family's
  // Fills in the image that is installed before the build. When it is empty, the search finds no
  // anchor, yet the area is still expected to be mapped.
  std::function<void(SmbiosImage&)> firmware;  // none: nothing in physical memory
  bool customised;
  bool searched;  // the firmware area was mapped
};

TEST_F(LedTest, AdapterModelsAndMakersTable) {
  // The rows vary the adapter's IDs and chip family, the entry point, and the maker in the system
  // structure. A row that fails on the adapter expects no mapping at all, while one that fails on
  // the firmware contents expects a mapping and an unchanged mode.
  const Case cases[] = {
      {"first customer on Tolvar", Family::Tolvar, -1, -1, [](SmbiosImage& i) { i = Laptop("Zelk Corporation"); },
       true, true},
      {"second customer on Calvex C", Family::CalvexC, -1, -1,
       [](SmbiosImage& i) { i = Laptop("Tevrin-Lodmarix"); }, true, true},
      {"second customer's other name, legacy entry point, Calvex A", Family::CalvexA, -1, -1,
       [](SmbiosImage& i) {
         // The assignment replaces the whole image, so the entry point fields have to be set after
         // it.
         i = Laptop("Ardune");
         i.entry_kind = SmbiosImage::EntryKind::Legacy;
         // The first address of the scanned area: the entry point sits at offset 0, where a scan
         // that started one step late would miss it.
         i.entry_address = 0xF0000;
       },
       true, true},
      {"Calvex B listed", Family::CalvexB, 0x4236, -1, [](SmbiosImage& i) { i = Laptop("Ardune"); }, true, true},
      {"Brisel with its second subsystem", Family::Brisel, -1, 0x2722, [](SmbiosImage& i) { i = Laptop("Ardune"); },
       true, true},
      {"Brisel with another subsystem", Family::Brisel, -1, 0x2730, [](SmbiosImage& i) { i = Laptop("Ardune"); },
       false, false},
      {"device ID not listed", Family::Tolvar, 0x4230, -1, [](SmbiosImage& i) { i = Laptop("Zelk Corporation"); },
       false, false},
      {"Calvex C's ID on a Calvex A/B chip", Family::CalvexA, 0x4238, -1,
       [](SmbiosImage& i) { i = Laptop("Ardune"); }, false, false},
      {"another maker", Family::Tolvar, -1, -1, [](SmbiosImage& i) { i = Laptop("Quillon Systems"); }, false, true},
      {"maker only on the baseboard", Family::Tolvar, -1, -1,
       [](SmbiosImage& i) {
         // Built from scratch, since Laptop would put the maker into the system structure as well.
         // Only the baseboard names it here, and that must not count.
         i = SmbiosImage();
         i.System("Quillon Systems", "Q1").Baseboard("Ardune", "B").End();
       },
       false, true},
      {"no anchor in the firmware area", Family::Tolvar, -1, -1, nullptr, false, true},
      {"entry point checksum wrong", Family::Tolvar, -1, -1,
       [](SmbiosImage& i) {
         i = Laptop("Ardune");
         // Anchor and table stay intact, so the checksum alone has to reject the entry point.
         i.bad_checksum = true;
       },
       false, true},
      {"entry point below the scanned area", Family::Tolvar, -1, -1,
       [](SmbiosImage& i) {
         i = Laptop("Ardune");
         i.entry_address = 0xEFFE0;  // its 32 bytes end where the area starts
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the previous case's image would still be found, which would spoil above all the
    // case that installs nothing.
    platform::PhysicalMemoryClear();
    if (c.firmware) {
      SmbiosImage image;
      c.firmware(image);
      image.Install();
    }
    ASSERT_EQ(Build(c.family), NDIS_STATUS_SUCCESS);
    // With the family's own IDs the start-up's run reached the case's result already.
    const ULONG startupWant = c.customised ? kMsysLedModeCustomised : kConfiguredLedMode;
    // The start-up ran with the family's own IDs. A row that overrides one of them says nothing
    // about that run, so its result is checked only when both are -1.
    RestoreConfiguredLedMode(c.deviceId < 0 && c.subsystemId < 0 ? &startupWant : nullptr);
    // The IDs change after the build, so the direct call below is the first customisation run to
    // see them.
    if (c.deviceId >= 0) dev().SetPciDeviceId(static_cast<uint16_t>(c.deviceId));
    if (c.subsystemId >= 0) dev().SetPciSubsystemId(static_cast<uint16_t>(c.subsystemId));
    // Taken after the build, so that the mappings of the start-up's own search are not counted.
    const uint64_t maps = platform::PhysicalMapCallCount();
    // Success is expected in every row: an adapter or maker that is not listed is a normal
    // outcome, not an error.
    EXPECT_EQ(prvMsysOemSpecificInitialization(fp()), NDIS_STATUS_SUCCESS);
    const ULONG want = c.customised ? kMsysLedModeCustomised : kConfiguredLedMode;
    EXPECT_EQ(RegistryLedMode(), want);
    EXPECT_EQ(RunningLedMode(), want);
    // Only whether the count grew matters, not by how much, so the search may map the area and the
    // table in as many steps as it likes.
    EXPECT_EQ(platform::PhysicalMapCallCount() > maps, c.searched);
    EXPECT_EQ(platform::PhysicalMappingCount(), 0);
    TakeDown();
    // A customised case has written its mode to the registry. The next Build would start from that
    // value if 3 were not put back.
    registry().SetInt("LedMode", kConfiguredLedMode);
  }
}

TEST_F(LedTest, FailuresOfTheSearchAndTheWriteKeepTheConfiguredMode) {
  Laptop("Zelk Corporation").Install();
  ASSERT_EQ(Build(Family::Tolvar), NDIS_STATUS_SUCCESS);
  // The start-up's run had no failure injected and must have customised, which proves that the
  // image and adapter match. The unchanged modes below are then due to the failures alone.
  RestoreConfiguredLedMode(&kMsysLedModeCustomised);
  // The table's mapping fails (the anchor's succeeds): both searches give up cleanly.
  platform::PhysicalMemoryFailMapAfter(1);
  EXPECT_EQ(prvMsysOemSpecificInitialization(fp()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(RunningLedMode(), kConfiguredLedMode);
  // The registry key cannot be opened: nothing is written anywhere.
  registry().fail_open = true;
  // The search works again and the failure now lies in the registry write. The call still reports
  // success, so a failed customisation does not fail the start-up.
  EXPECT_EQ(prvMsysOemSpecificInitialization(fp()), NDIS_STATUS_SUCCESS);
  // The breadcrumb shows that the maker was found and the customising step entered; otherwise the
  // unchanged modes could also come from a search that found nothing.
  EXPECT_TRUE(dbgLogHasBreadcrumb("prvmSysCustomizeZelk"));
  // Find reads the simulated registry's contents directly, so the value can be checked while
  // opening the key still fails.
  EXPECT_EQ(RegistryLedMode(), kConfiguredLedMode);
  EXPECT_EQ(RunningLedMode(), kConfiguredLedMode);
  registry().fail_open = false;
}

TEST_F(LedTest, MacTypeOutsideTheTableFailsAndRaisedIrqlDoesNothing) {
  Laptop("Ardune").Install();
  ASSERT_EQ(Build(Family::CalvexC), NDIS_STATUS_SUCCESS);
  RestoreConfiguredLedMode(&kMsysLedModeCustomised);
  const ULONG macType = Ordinal(MIB_MAC_TYPE);
  // An otherwise matching adapter gets a MAC type beyond the table. The call must fail before it
  // maps anything, which the unchanged count shows.
  ASSERT_EQ(mibOrdTblSet(mib()->ordTable, MIB_MAC_TYPE, 4), NDIS_STATUS_SUCCESS);
  const uint64_t maps = platform::PhysicalMapCallCount();
  EXPECT_EQ(prvMsysOemSpecificInitialization(fp()), NDIS_STATUS_FAILURE);
  EXPECT_EQ(platform::PhysicalMapCallCount(), maps);
  // With the real type back, the adapter and maker match once more, so the raised IRQL is the only
  // thing left that can stop the run below.
  ASSERT_EQ(mibOrdTblSet(mib()->ordTable, MIB_MAC_TYPE, macType), NDIS_STATUS_SUCCESS);

  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // Registry calls need PASSIVE_LEVEL, so at DISPATCH_LEVEL the routine has to return before
  // mapping or writing. It reports success because skipping the work is not an error.
  EXPECT_EQ(prvMsysOemSpecificInitialization(fp()), NDIS_STATUS_SUCCESS);
  KeLowerIrql(old);
  EXPECT_EQ(platform::PhysicalMapCallCount(), maps);
  EXPECT_EQ(RunningLedMode(), kConfiguredLedMode);

  // One byte short of 0x30. The subsystem ID occupies offsets 0x2E and 0x2F of a PCI header, so
  // its high byte would lie past this buffer.
  UCHAR shortHeader[0x2F] = {};
  EXPECT_EQ(prvMsysOemCustomization(fp(), shortHeader, sizeof(shortHeader)), NDIS_STATUS_FAILURE);
}

TEST_F(LedTest, TableRunningPastTheMappedWindowIsWalkedToTheWindowsEnd) {
  // The table starts 16 bytes before the end of a page and claims 64 KiB: the window
  // mapped from the page holds all but 4 KiB - 16 bytes of it.
  SmbiosImage image = Laptop("Ardune");
  // Offset 0xFF0 within its page, so only 16 bytes of the table lie in the first page and the
  // structures cross into the next one.
  image.table_address = 0x7FFF0FF0;
  image.override_table_length = true;
  // The claimed length goes far beyond the structures in the image. The walk has to be bounded by
  // what is mapped, not by this number.
  image.table_length = 0xFFFF;
  image.Install();
  ASSERT_EQ(Build(Family::Tolvar), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(prvMsysOemSpecificInitialization(fp()), NDIS_STATUS_SUCCESS);
  // The maker's structure lies well inside the window, so cutting the claimed length down must not
  // cost the match.
  EXPECT_EQ(RunningLedMode(), kMsysLedModeCustomised);
  EXPECT_TRUE(dbgLogHasBreadcrumb("prvmSysFindSmbiosStrings"));
}

// ---- The walker and the entry-point scan on their own -------------------------------

std::vector<UCHAR> Bytes(const std::string& s) { return std::vector<UCHAR>(s.begin(), s.end()); }

// Runs the walker for structure type 1 and returns its verdict. Success is expected for every
// table, malformed ones included: a broken table ends the walk without a match rather than with an
// error.
ULONG Walk(const std::vector<UCHAR>& table, const std::string& first, const std::string& second = "") {
  // An exact-size copy: a read past the table is caught by the sanitizers.
  std::unique_ptr<UCHAR[]> copy(new UCHAR[table.size() ? table.size() : 1]);
  std::copy(table.begin(), table.end(), copy.get());
  auto a = Bytes(first), b = Bytes(second);
  // Neither 0 nor 1, so a walker that returned without writing its result would fail every
  // comparison.
  ULONG found = 7;
  EXPECT_EQ(prvmSysSmbiosWalk(copy.get(), static_cast<ULONG>(table.size()), 1, a.data(), static_cast<ULONG>(a.size()),
                              b.data(), static_cast<ULONG>(b.size()), &found),
            NDIS_STATUS_SUCCESS);
  return found;
}

// The bare structure table with a single system structure: no entry point, nothing in front and no
// end structure behind it.
std::vector<UCHAR> SystemWith(const std::string& maker) {
  SmbiosImage image;
  image.System(maker, "P");
  return image.Table();
}

TEST(SmbiosWalk, MalformedTablesEndTheWalkTable) {
  const std::vector<UCHAR> ardune = SystemWith("Ardune");
  // Puts the given bytes in front of a structure that matches. A result of 1 then proves the
  // walker stepped over the head to the right place, and 0 that it stopped there.
  auto after = [&](std::vector<UCHAR> head) {
    head.insert(head.end(), ardune.begin(), ardune.end());
    return head;
  };
  std::vector<UCHAR> unterminated = ardune;
  unterminated.resize(unterminated.size() - 2);  // "P" loses its zero and the set its end
  std::vector<UCHAR> lengthPastEnd = ardune;
  // Byte 1 is the structure's formatted length. One more than the whole table makes the string set
  // begin outside it.
  lengthPastEnd[1] = static_cast<UCHAR>(ardune.size() + 1);
  // A structure header takes 4 bytes, so a formatted length of 0, 1 or 3 cannot be stepped over,
  // and a length of 0 could keep a walker in place. The type 5 head with a single zero tests the
  // opposite: {5, 4, 0, 0, 0} is 4 formatted bytes and one zero, and a walker waiting for a second
  // zero would run on into the system structure behind it.
  struct {
    const char* name;
    std::vector<UCHAR> table;
    ULONG found;
  } cases[] = {
      {"well formed", ardune, 1},
      {"behind a memory controller and an event log", [&] {
         SmbiosImage i;
         i.MemoryController(4).EventLog();
         return after(i.Table());
       }(), 1},
      {"behind a type 5 followed by one zero only", after({5, 4, 0, 0, 0}), 1},
      {"type 5 of formatted length 0", after({5, 0, 0, 0, 0, 0}), 0},
      {"type 15 of formatted length 0", after({15, 0, 0, 0, 0, 0}), 0},
      {"type 15 of formatted length 3", after({15, 3, 0, 0, 0, 0}), 0},
      {"type 2 of formatted length 1", after({2, 1, 0, 0, 0, 0}), 0},
      {"formatted length past the end", lengthPastEnd, 0},
      {"string set runs off the end", unterminated, 0},
      {"header cut short", {1, 0x1B, 0}, 0},
      {"empty table", {}, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Walk(c.table, "Ardune"), c.found);
  }
}

TEST(SmbiosWalk, SecondPatternAndPatternPlacement) {
  const auto table = SystemWith("Tevrin-Lodmarix");
  EXPECT_EQ(Walk(table, "Tevrin-Lodmarix", "Ardune"), 1u);
  EXPECT_EQ(Walk(SystemWith("Ardune"), "Tevrin-Lodmarix", "Ardune"), 1u);
  // One letter short of the pattern: a maker that is only the beginning of a pattern is no match.
  EXPECT_EQ(Walk(SystemWith("Ardun"), "Tevrin-Lodmarix", "Ardune"), 0u);
  EXPECT_EQ(Walk(table, ""), 0u);  // an empty pattern matches nothing
  // The structure must be longer than the pattern.
  std::vector<UCHAR> tiny{1, 4, 0, 0, 0, 0};
  // Table and pattern are the same 6 bytes, so only the length rule can prevent the match. The
  // explicit 6 is needed because a plain C string would end at the first zero, after 2 bytes.
  EXPECT_EQ(Walk(tiny, std::string("\x01\x04\x00\x00\x00\x00", 6)), 0u);
}

TEST(SmbiosEntryPoint, ScanIsBoundedAndChecksummed) {
  SmbiosImage image = Laptop("Ardune");
  image.entry_kind = SmbiosImage::EntryKind::Legacy;
  // Nothing is installed at this address. The scan only decodes the entry point, so the value just
  // has to come back unchanged.
  image.table_address = 0x12345678;
  auto ep = image.EntryPoint();
  std::vector<UCHAR> area(64, 0xAA);
  // The legacy entry point is 15 bytes long. It goes to offset 32, a multiple of 16, with filler
  // around it that holds no anchor.
  std::copy(ep.begin(), ep.begin() + 15, area.begin() + 32);
  MsysSmbiosTable table{};
  ASSERT_EQ(prvmSysSmbiosFindEntryPoint(area.data(), 64, &table), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(table.address, 0x12345678u);
  EXPECT_EQ(table.length, image.Table().size());
  // Cut so that the entry point's 15 bytes do not fit: not found, nothing read past.
  std::unique_ptr<UCHAR[]> cut(new UCHAR[46]);
  // The entry point covers offsets 32 to 46 and needs 47 bytes, so 46 cuts off just its last one.
  // The exact-size allocation lets the sanitizers catch a read beyond it.
  std::copy(area.begin(), area.begin() + 46, cut.get());
  EXPECT_EQ(prvmSysSmbiosFindEntryPoint(cut.get(), 46, &table), NDIS_STATUS_FAILURE);
  // Off a 16-byte boundary, or a byte changed: not an entry point.
  std::vector<UCHAR> shifted(64, 0xAA);
  // Offset 40 is 8 past a 16-byte boundary. The bytes are as valid as before, so only their
  // position can reject them.
  std::copy(ep.begin(), ep.begin() + 15, shifted.begin() + 40);
  EXPECT_EQ(prvmSysSmbiosFindEntryPoint(shifted.data(), 64, &table), NDIS_STATUS_FAILURE);
  // Byte 6 lies behind the five-character anchor, so the anchor still matches and the checksum has
  // to catch the flipped bit.
  area[32 + 6] ^= 1;
  EXPECT_EQ(prvmSysSmbiosFindEntryPoint(area.data(), 64, &table), NDIS_STATUS_FAILURE);
}

// ---- Against an independent decoder -------------------------------------------------

std::string Decoder() {
  for (const char* p : {"/usr/sbin/dmidecode", "/sbin/dmidecode", "/usr/bin/dmidecode"})
    if (access(p, X_OK) == 0) return p;
  // An empty path makes the caller skip the comparison rather than fail on a machine without the
  // tool.
  return "";
}

// Returns the tool's standard output with its line ends, which is why the callers compare against
// text ending in a newline. If the command cannot be started the result is empty and those
// comparisons fail.
std::string RunDecoder(const std::string& decoder, const std::string& file, const std::string& args) {
  std::string command = decoder + " --from-dump " + file + " " + args + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    pclose(p);
  }
  return out;
}

TEST_F(LedTest, DecoderReadsTheSameMakerFromOurImage) {
  const std::string decoder = Decoder();
  if (decoder.empty()) GTEST_SKIP() << "dmidecode is not installed (scripts/setup installs it)";
  // The tool and our own search each read the same image through both kinds of entry point, so
  // agreement does not rest on one format.
  for (auto kind : {SmbiosImage::EntryKind::Smbios21, SmbiosImage::EntryKind::Legacy}) {
    SCOPED_TRACE(kind == SmbiosImage::EntryKind::Legacy ? "legacy entry point" : "2.1 entry point");
    platform::PhysicalMemoryClear();
    SmbiosImage image = Laptop("Ardune");
    image.entry_kind = kind;
    image.Install();
    // The process ID keeps test runs in parallel from overwriting each other's dump.
    const std::string file = ::testing::TempDir() + "smbios_dump_" + std::to_string(getpid()) + ".bin";
    {
      auto bytes = image.DumpFile();
      // The enclosing block closes the stream, so the bytes are on disk before the tool opens the
      // file.
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    EXPECT_EQ(RunDecoder(decoder, file, "-s system-manufacturer"), "Ardune\n");
    EXPECT_EQ(RunDecoder(decoder, file, "-s system-product-name"), "Kestrel 14\n");
    const std::string all = RunDecoder(decoder, file, "");
    EXPECT_NE(all.find("Memory Controller Information"), std::string::npos) << all;
    EXPECT_NE(all.find("System Event Log"), std::string::npos) << all;
    EXPECT_NE(all.find("End Of Table"), std::string::npos) << all;
    std::remove(file.c_str());

    ULONG found = 0;
    const std::string maker = "Ardune";
    // Reads the image from simulated physical memory, with no adapter built. The second pattern is
    // absent, given as null with length 0.
    EXPECT_EQ(prvmSysFindSmbiosStrings(1, reinterpret_cast<const UCHAR*>(maker.data()),
                                       static_cast<UCHAR>(maker.size()), nullptr, 0, &found),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(found, 1u);
  }
}

}  // namespace
}  // namespace mmactest
