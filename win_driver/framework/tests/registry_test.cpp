/*
 * Runs the table-driven registry readers against an in-memory configuration store. A row names a
 * keyword, a default and, for integers, a range; the reader looks the keyword up through the open
 * handle and puts the result at the row's index in the caller's array. Values it cannot use are
 * replaced by the default while the call still reports success, so a caller cannot tell from the
 * status which rows were defaulted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/ndis/ndis.h"
#include "win_driver/framework/registry.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sched::Reset();
    dbgLogConstruct();
    handle_ = platform::ndis::OpenConfiguration(store_);
  }
  void TearDown() override {
    // The handle and the log are given up before the checks, because either would otherwise count
    // as outstanding.
    NdisCloseConfiguration(handle_);
    dbgLogRelease();
    EXPECT_EQ(platform::ndis::OpenConfigurationCount(), 0);
    EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
  }
  platform::ndis::ConfigStore store_;
  NDIS_HANDLE handle_ = nullptr;
};

// The arguments run default, maximum, minimum. The copy stops one byte short of the zeroed keyword
// field, so even an overlong keyword stays terminated.
RegIntRow IntRow(ULONG index, const char* keyword, LONG def, LONG max, LONG min) {
  RegIntRow r{};
  r.index = index;
  std::strncpy(r.keyword, keyword, sizeof(r.keyword) - 1);
  r.defaultValue = def;
  r.maximum = max;
  r.minimum = min;
  return r;
}

// defLength is passed separately from the text, so a row can state a length that does not match
// it. For ordinary rows it counts the terminator: "def" goes with 4.
RegStrRow StrRow(ULONG index, const char* keyword, const std::string& def, ULONG defLength) {
  RegStrRow r{};
  r.index = index;
  std::strncpy(r.keyword, keyword, sizeof(r.keyword) - 1);
  std::memcpy(r.defaultText, def.data(), std::min<size_t>(def.size(), sizeof(r.defaultText)));
  r.defaultLength = defLength;
  return r;
}

TEST_F(RegistryTest, IntegerRowsTakeDefaultsForMissingAndOutOfRangeValues) {
  struct Case {
    bool present;
    ULONG stored;
    LONG def, max, min;
    ULONG expect;
  };
  // Both ends of the range are accepted: with 5 to 12, the values 5 and 12 are kept while 4 and 13
  // give the default 8. The default itself is not range-checked, so -1 comes back as 0xFFFFFFFF
  // although the range is 0 to 34.
  const Case cases[] = {
      {false, 0, 8, 12, 5, 8},        {true, 10, 8, 12, 5, 10},
      {true, 4, 8, 12, 5, 8},         {true, 13, 8, 12, 5, 8},
      {true, 12, 8, 12, 5, 12},       {true, 5, 8, 12, 5, 5},
      {false, 0, -1, 34, 0, 0xFFFFFFFF}, {true, 0xFFFFFFFF, -1, 34, 0, 0xFFFFFFFF},
      {true, 20, -1, 34, 0, 20},      {true, 0xFFFFFFFF, 0, -1, 0, 0xFFFFFFFF},
      // The range is unsigned: a "negative" minimum of -2 is 0xFFFFFFFE.
      {true, 3, 1, -1, -2, 1},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    store_.Clear();
    if (c.present) store_.SetInt("Param", c.stored);
    // A one-row table with index 2 shows that the index, not the row's position, picks the slot;
    // slot 0 must keep its fill value.
    RegIntRow rows[] = {IntRow(2, "Param", c.def, c.max, c.min)};
    ULONG values[3] = {0xAAAA, 0xAAAA, 0xAAAA};
    ASSERT_EQ(regReadIntTable(handle_, rows, values, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(values[2], c.expect) << "case " << i;
    EXPECT_EQ(values[0], 0xAAAAu);
  }
  // An unreadable value, or text that is no number, takes the default too.
  store_.SetInt("A", 9);
  store_.SetUnreadable("A");
  store_.SetString("B", std::string("x1"));
  RegIntRow rows[] = {IntRow(0, "A", 7, 100, 0), IntRow(1, "B", 6, 100, 0)};
  ULONG values[2];
  ASSERT_EQ(regReadIntTable(handle_, rows, values, 2), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(values[0], 7u);
  EXPECT_EQ(values[1], 6u);
  EXPECT_EQ(regReadIntTable(handle_, rows, nullptr, 2), WDRV_STATUS_BAD_ARGUMENT);
}

TEST_F(RegistryTest, StringRows) {
  store_.SetString("Name", std::string("hello"));
  store_.SetString("Long", std::string(300, 'x'));
  // 255 characters is the longest stored text these rows accept.
  store_.SetString("Max", std::string(255, 'y'));
  store_.SetInt("Number", 5);
  std::string longDefault(300, 'd');
  // Overlong text is treated in two ways: a stored value of 300 characters is rejected whole in
  // favour of the default, but a default of 300 is cut to 255.
  RegStrRow rows[] = {
      StrRow(0, "Missing", "", 1),      StrRow(1, "Name", "def", 4),  StrRow(2, "Long", "keep", 5),
      StrRow(3, "Max", "", 1),          StrRow(4, "Number", "n", 2),  StrRow(5, "Gone", longDefault, 300),
      StrRow(6, "ZeroLength", "zz", 0),
  };
  RegStrValue values[7];
  // The fill makes a missing terminator or an unwritten length visible.
  std::memset(values, 0x55, sizeof(values));
  ASSERT_EQ(regReadStrTable(handle_, rows, values, 7), NDIS_STATUS_SUCCESS);
  EXPECT_STREQ(values[0].text, "");
  EXPECT_EQ(values[0].length, 0u);
  EXPECT_STREQ(values[1].text, "hello");
  EXPECT_EQ(values[1].length, 5u);
  EXPECT_STREQ(values[2].text, "keep");  // 300 characters are not taken
  EXPECT_EQ(values[2].length, 4u);
  EXPECT_EQ(std::string(values[3].text), std::string(255, 'y'));
  EXPECT_EQ(values[3].length, 255u);
  EXPECT_STREQ(values[4].text, "n");  // an integer value is no string
  EXPECT_EQ(std::string(values[5].text), std::string(255, 'd'));
  EXPECT_EQ(values[5].length, 255u);
  // A default length of 0 gives empty text even though the row holds "zz".
  EXPECT_STREQ(values[6].text, "");
  EXPECT_EQ(values[6].length, 0u);
  EXPECT_EQ(regReadStrTable(handle_, nullptr, values, 1), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(regReadStrTable(handle_, rows, nullptr, 1), WDRV_STATUS_BAD_ARGUMENT);
}

TEST_F(RegistryTest, NetworkAddressRow) {
  // This keyword yields six binary bytes rather than text, and the row's default is not used.
  RegStrRow rows[] = {StrRow(0, "NetworkAddress", "ignored", 8)};
  RegStrValue value;
  std::memset(&value, 0x55, sizeof(value));
  ASSERT_EQ(regReadStrTable(handle_, rows, &value, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(value.length, 6u);
  for (int i = 0; i < 6; i++) EXPECT_EQ(static_cast<UCHAR>(value.text[i]), 0);

  store_.has_network_address = true;
  store_.network_address = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  ASSERT_EQ(regReadStrTable(handle_, rows, &value, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(value.text, store_.network_address.data(), 6), 0);

  // Five bytes are not a full address, so the result is six zero bytes, just as when no address is
  // set. The status and length look the same as for a real address; only the bytes differ.
  store_.network_address = {1, 2, 3, 4, 5};
  ASSERT_EQ(regReadStrTable(handle_, rows, &value, 1), NDIS_STATUS_SUCCESS);
  for (int i = 0; i < 6; i++) EXPECT_EQ(static_cast<UCHAR>(value.text[i]), 0);
  EXPECT_EQ(value.length, 6u);
}

}  // namespace
