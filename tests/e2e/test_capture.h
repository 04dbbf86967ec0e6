// The capture file of one test, under the build tree and named after the test
// (<suite>.<test>[.tag].pcap): kept when the test fails, so that it can be opened, and
// removed when it passes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace e2e {

class TestCapture {
 public:
  explicit TestCapture(const std::string& tag = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    if (!tag.empty()) name += "." + tag;
    for (char& c : name)
      if (c == '/') c = '_';
    std::error_code error;
    std::filesystem::create_directories(WLAN_CAPTURE_DIR, error);
    path_ = std::string(WLAN_CAPTURE_DIR) + "/" + name + ".pcap";
  }
  ~TestCapture() {
    if (::testing::Test::HasFailure())
      std::fprintf(stderr, "capture kept: %s\n", path_.c_str());
    else
      std::remove(path_.c_str());
  }
  TestCapture(const TestCapture&) = delete;
  TestCapture& operator=(const TestCapture&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace e2e
