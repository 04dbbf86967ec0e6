// Files a miniport opens by name, from the directory the test names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/ndis/ndis_file.h"

namespace {

namespace fs = std::filesystem;

// It starts as a failure with no handle, so an open that wrote none of its outputs would not pass
// for a success.
struct Opened {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NDIS_HANDLE handle = nullptr;
  UINT length = 0;
};

Opened Open(const char16_t* name) {
  NDIS_STRING s;
  s.Buffer = const_cast<WCHAR*>(name);
  // Length counts bytes and leaves out the terminator: "a.bin" is 5 units of 2 bytes, so 10.
  s.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(name) * 2);
  s.MaximumLength = s.Length;
  LARGE_INTEGER highest;
  // With all bits set, this puts no upper limit on the address the file's data may occupy.
  highest.QuadPart = -1;
  Opened o;
  NdisOpenFile(&o.status, &o.handle, &o.length, &s, highest);
  return o;
}

class NdisFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("wlan_ndis_file_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "a.bin", std::ios::binary) << "hello";
    platform::ndis::SetFileDirectory(dir_.string());
  }
  void TearDown() override {
    platform::ndis::SetFileDirectory("");
    fs::remove_all(dir_);
    // A test must close each handle it opened, or the count is not back at 0 here.
    EXPECT_EQ(platform::ndis::OpenFileCount(), 0);
  }
  fs::path dir_;
};

TEST_F(NdisFileTest, OpenMapUnmapClose) {
  Opened o = Open(u"a.bin");
  ASSERT_EQ(o.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(o.length, 5u);
  PVOID p = nullptr;
  NDIS_STATUS s;
  NdisMapFile(&s, &p, o.handle);
  ASSERT_EQ(s, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::string(static_cast<const char*>(p), 5), "hello");
  NdisMapFile(&s, &p, o.handle);
  EXPECT_EQ(s, NDIS_STATUS_ALREADY_MAPPED);
  NdisUnmapFile(o.handle);
  // Unmapping ends the view but not the open file, which counts until NdisCloseFile.
  EXPECT_EQ(platform::ndis::OpenFileCount(), 1);
  NdisCloseFile(o.handle);
}

TEST_F(NdisFileTest, NamesAreLookedUpInTheDirectoryOnly) {
  for (const char16_t* name : {u"missing.bin", u"../a.bin", u"sub/a.bin", u""})
    EXPECT_EQ(Open(name).status, NDIS_STATUS_FILE_NOT_FOUND);
  platform::ndis::SetFileDirectory("");
  EXPECT_EQ(Open(u"a.bin").status, NDIS_STATUS_FILE_NOT_FOUND);
}

TEST_F(NdisFileTest, InjectedFailures) {
  // One failure is armed and the next open uses it up, so the same name opens on the second try.
  platform::ndis::FailFileOpens(1);
  EXPECT_EQ(Open(u"a.bin").status, NDIS_STATUS_RESOURCES);
  Opened o = Open(u"a.bin");
  ASSERT_EQ(o.status, NDIS_STATUS_SUCCESS);
  platform::ndis::FailFileMaps(1);
  PVOID p = nullptr;
  NDIS_STATUS s;
  NdisMapFile(&s, &p, o.handle);
  EXPECT_EQ(s, NDIS_STATUS_RESOURCES);
  EXPECT_EQ(p, nullptr);
  NdisCloseFile(o.handle);
}

TEST_F(NdisFileTest, FileCallsArePassiveOnly) {
  Opened o = Open(u"a.bin");
  ASSERT_EQ(o.status, NDIS_STATUS_SUCCESS);
  const NDIS_HANDLE h = o.handle;
  // The raise is never undone, because EXPECT_DEATH runs the call in a child process. The test's
  // own process stays at PASSIVE_LEVEL and can still close the handle at the end.
  auto at_dispatch = [](auto call) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    call();
  };
  EXPECT_DEATH(at_dispatch([] { Open(u"a.bin"); }), "NdisOpenFile called at IRQL 2; it runs at PASSIVE_LEVEL only");
  EXPECT_DEATH(at_dispatch([h] {
                 NDIS_STATUS st;
                 PVOID p;
                 NdisMapFile(&st, &p, h);
               }),
               "NdisMapFile called at IRQL 2");
  EXPECT_DEATH(at_dispatch([h] { NdisUnmapFile(h); }), "NdisUnmapFile called at IRQL 2");
  EXPECT_DEATH(at_dispatch([h] { NdisCloseFile(h); }), "NdisCloseFile called at IRQL 2");
  NdisCloseFile(h);
}

}  // namespace
