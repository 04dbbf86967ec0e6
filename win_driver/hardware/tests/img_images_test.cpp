// Microcode images: embedded per generation, read from files, size limits, current image
// and the section-copy programming.
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "platform/ndis/ndis_file.h"
#include "sim/ucode/fw_image.h"
#include "win_driver/hardware/img_images.h"
#include "win_driver/hardware/hw_internal.h"
#include "win_driver/hardware/tests/nic_fixture.h"

namespace nictest {
namespace {

namespace fs = std::filesystem;
using sim::ucode::SectionKind;

// Gives each test its own directory for image files, named after the process and the test, so that
// runs side by side do not overwrite each other's files.
class ImageTest : public NicTest {
 protected:
  void SetUp() override {
    NicTest::SetUp();
    dir_ = fs::temp_directory_path() /
           ("wlan_img_" + std::to_string(::getpid()) + "_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    platform::ndis::SetFileDirectory(dir_.string());
  }
  void TearDown() override {
    // The Alon goes first, so that the count below also catches a file it held open until the end.
    // The directory is removed last.
    NicTest::TearDown();
    EXPECT_EQ(platform::ndis::OpenFileCount(), 0);
    platform::ndis::SetFileDirectory("");
    fs::remove_all(dir_);
  }
  // Has to be called before Create, because the image files are read while the Alon initialises. A
  // failed ASSERT here returns from this helper but does not stop the calling test.
  void UseFiles(Family family, uint32_t instruction = 16384, uint32_t data = 4096) {
    ASSERT_TRUE(sim::ucode::WriteImageFiles(dir_.string(), family, instruction, data));
    adapter_.config().SetInt("ExternalImage", 1);
  }
  // Replaces the whole file, so a test can call it after UseFiles to swap a single file of a
  // complete set.
  void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ImageModule* img() { return alon_->imageModule; }
  fs::path dir_;
};

TEST_F(ImageTest, EmbeddedImagesOfTolvar) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  EXPECT_NE(img()->descriptors[0].instruction, nullptr);
  EXPECT_NE(img()->descriptors[3].data, nullptr);
  // Tolvar has embedded images at indexes 0 and 3. The missing ones are expected as null pointers
  // with size 0.
  EXPECT_EQ(img()->descriptors[1].instruction, nullptr);
  EXPECT_EQ(img()->descriptors[1].instructionSize, 0u);
  EXPECT_EQ(img()->descriptors[2].instruction, nullptr);
  EXPECT_EQ(img()->bootstrapSize, 788u);
}

TEST_F(ImageTest, EmbeddedImagesPerGeneration) {
  struct Case {
    Family family;
    bool image2;
    ULONG boot;
  } cases[] = {{Family::Brisel, true, 900}, {Family::CalvexA, false, 0}, {Family::CalvexC, false, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(Create(c.family), STATUS_SUCCESS);
    EXPECT_EQ(img()->descriptors[2].instruction != nullptr, c.image2);
    EXPECT_EQ(img()->bootstrapSize, c.boot);
    // Every embedded image is one the simulated microcode accepts: bring it up.
    EXPECT_EQ(BringUp(3), STATUS_SUCCESS) << sim::device::FamilyName(c.family);
    Destroy();
  }
}

TEST_F(ImageTest, FileImagesAreReadOnceAndRun) {
  UseFiles(Family::Tolvar);
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  EXPECT_EQ(platform::ndis::OpenFileCount(), 0);  // every file closed again
  EXPECT_EQ(img()->descriptors[1].instructionSize, 16384u);
  EXPECT_EQ(img()->descriptors[2].instructionSize, 0u);  // index 2 is Brisel's only
  EXPECT_EQ(img()->bootstrapSize, 788u);
  ASSERT_EQ(BringUp(1), STATUS_SUCCESS);
  // Bits 16 to 23 of this device memory word give the number of the running image, which proves
  // that image 1 was started and not merely loaded.
  EXPECT_EQ((dev().DeviceMemory(4) >> 16) & 0xFF, 1u);  // image 1 runs
}

TEST_F(ImageTest, MissingFileFailsInitialisation) {
  UseFiles(Family::CalvexB);
  fs::remove(dir_ / "mu_d0r_inst.bin");
  EXPECT_EQ(Create(Family::CalvexB), STATUS_UNSUCCESSFUL);
  // A failed Create leaves no Alon behind, so the fixture's TearDown has to cope with a null
  // alon_.
  EXPECT_EQ(alon_, nullptr);
}

TEST_F(ImageTest, FileThatCannotBeMappedIsClosedAndFailsInitialisation) {
  UseFiles(Family::Tolvar);
  // The fault strikes after the file has been opened, so the open count below shows whether the
  // failure path closes it.
  platform::ndis::FailFileMaps(1);
  EXPECT_EQ(Create(Family::Tolvar), STATUS_UNSUCCESSFUL);
  platform::ndis::FailFileMaps(0);
  EXPECT_EQ(platform::ndis::OpenFileCount(), 0);
}

TEST_F(ImageTest, MicrocodeOfAnotherFamilyDoesNotComeAlive) {
  UseFiles(Family::Tolvar);  // sizes fit a Calvex, contents are Tolvar's
  ASSERT_EQ(Create(Family::CalvexA), STATUS_SUCCESS);
  // The files pass the size checks, so Create succeeds and the mismatch comes to light only when
  // the microcode is started. The refusal text is checked to make sure that the family was the
  // reason.
  EXPECT_EQ(BringUp(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(nic().microcode.AlivesSent(), 0u);
  EXPECT_NE(nic().microcode.LastRefusal().find("family"), std::string::npos);
}

TEST_F(ImageTest, FileSizeLimits) {
  struct Case {
    Family family;
    std::string file;
    uint32_t bytes;
    bool ok;
  } cases[] = {
      {Family::Tolvar, "mu_d0_data.bin", 40960, true},     {Family::Tolvar, "mu_d0_data.bin", 40961, false},
      {Family::Tolvar, "mu_d0_boot.bin", 1024, true},      {Family::Brisel, "mu_d0_boot.bin", 1025, false},
      {Family::CalvexA, "mu_d3_inst.bin", 0x20000, true},  {Family::CalvexA, "mu_d3_inst.bin", 0x20001, false},
      {Family::Brisel, "mu_d0t_inst.bin", 0x14001, false},
  };
  // The cases sit on the edge of a limit: the exact size is accepted and one byte more is refused,
  // as with 40,960 and 40,961. Brisel's 0x14001 is one byte above 81,920, the size that
  // LargestBriselSectionTakesTwoDescriptorEntries loads.
  for (const Case& c : cases) {
    UseFiles(c.family);
    // Must follow UseFiles, which would otherwise write over it. The filler is no working
    // microcode, but the test stops at Create, where the size decides.
    WriteFile(c.file, std::vector<uint8_t>(c.bytes, 0x42));
    NTSTATUS s = Create(c.family);
    EXPECT_EQ(s, c.ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL) << c.file << " " << c.bytes;
    Destroy();
  }
}

TEST_F(ImageTest, FileCopyWithoutMemory) {
  // The section files report an allocation failure as unsuccessful, the bootstrap as a
  // lack of resources; each file is closed again.
  UseFiles(Family::Tolvar);
  // The mapping functions are called on a bare module instead of through Create, so that the two
  // different statuses can be seen before initialisation turns them into one result.
  ImageModule m{};
  m.hardwareFlags = 0x804;
  platform::PoolFailAllocations(UINT64_MAX);
  EXPECT_EQ(prvImgMapDescExt(&m, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(prvImgMapBootDescExt(&m), STATUS_INSUFFICIENT_RESOURCES);
  // The faults are lifted before the remaining checks so that teardown runs with a working pool.
  platform::PoolClearFaults();
  EXPECT_EQ(platform::ndis::OpenFileCount(), 0);
  EXPECT_EQ(m.bootstrap, nullptr);
}

TEST_F(ImageTest, SetCurrentDescriptor) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);  // powered, so that periphery writes reach the device
  ASSERT_EQ(imgSetCurrentDesc(img(), 3), STATUS_SUCCESS);
  const ULONG before = static_cast<ULONG*>(img()->instructionBuffer.aligned.virtualAddress)[1];
  // Index 4 is one past the last descriptor, 3. The refusal must come before anything is copied:
  // the buffer's second word and the current size still belong to image 3.
  EXPECT_EQ(imgSetCurrentDesc(img(), 4), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(static_cast<ULONG*>(img()->instructionBuffer.aligned.virtualAddress)[1], before);
  EXPECT_EQ(img()->currentInstructionSize, 8192u);
  // Tolvar: the buffer addresses go to the bootstrap registers shifted by 4.
  ASSERT_EQ(imgSetCurrentDesc(img(), 0), STATUS_SUCCESS);
  EXPECT_EQ(dev().Periphery(0x3490), static_cast<ULONG>(img()->instructionBuffer.aligned.physicalAddress >> 4));
  EXPECT_EQ(dev().Periphery(0x349C), img()->currentDataSize);
}

TEST_F(ImageTest, CalvexWritesNoBootstrapRegisters) {
  ASSERT_EQ(Create(Family::CalvexA), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  // Bring-up has already loaded and started an image at this point, so the zeros mean that the
  // load went by without these registers.
  EXPECT_EQ(dev().Periphery(0x3490), 0u);
  EXPECT_EQ(dev().Periphery(0x3400), 0u);
}

TEST_F(ImageTest, LargestBriselSectionTakesTwoDescriptorEntries) {
  UseFiles(Family::Brisel, 81920, 0x8000);
  ASSERT_EQ(Create(Family::Brisel), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  auto copies = nic().loader.Copies();
  // There is one copy for each section. The instruction section counts once even though it needs
  // two descriptor entries.
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].length, 81920u);
  EXPECT_EQ(copies[1].length, 0x8000u);
  // The last descriptor written was the data section's; check the instruction split by
  // loading it again by hand.
  ASSERT_EQ(imgLoadSxlMemSec(img(), 0, 1), STATUS_SUCCESS);
  EXPECT_EQ((dev().Reg(0xB60) >> 24) & 7, 2u);
  // 81,920 bytes do not fit in one entry. The first takes 65,520, the largest multiple of 16 below
  // 64 KiB, and the second the remaining 16,400.
  EXPECT_EQ(dev().Reg(0xB68), 65520u);
  EXPECT_EQ(dev().Reg(0xB70), 16400u);
  // Sections 0 and 1 are instruction and data; a section number of 2 is refused.
  EXPECT_EQ(imgLoadSxlMemSec(img(), 2, 1), NDIS_STATUS_INVALID_DATA);
}

TEST_F(ImageTest, ValidationComparesDeviceMemory) {
  DbgFlags = 0x4;
  ASSERT_EQ(Create(Family::CalvexB), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  EXPECT_EQ(imgValidateMemSec(img()), STATUS_SUCCESS);
  // One changed word in device memory is enough to make the comparison with the loaded image fail.
  dev().SetDeviceMemory(0x800010, 0x12345678);
  EXPECT_EQ(imgValidateMemSec(img()), STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace nictest
