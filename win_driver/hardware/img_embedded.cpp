// The microcode images that travel inside the driver. Their contents are the device's
// code and opaque to the driver; these are the images of the simulated adapter's
// microcode: a 16-byte head {u32 0x43554C57; family code, kind, image index, 0; version
// minor, major, 0, 0; u32 size}, filler words, and a last word holding the sum of all
// words before it.
#include "win_driver/hardware/img_images.h"

namespace {

// Both sizes lie under the smallest section limits, 0x14000 and 0x8000, so prvImgMapDescInt
// accepts them for every generation.
constexpr ULONG kInstructionBytes = 8192;
constexpr ULONG kDataBytes = 2048;
constexpr ULONG kBootBytesBrisel = 900;
constexpr ULONG kBootBytesTolvar = 788;

// Wraps the array in a struct because a function cannot return a bare array, which MakeSection
// needs to do at compile time.
template <ULONG N>
struct Section {
  UCHAR bytes[N];
};

// Builds one section as a constant: four head words, filler from a shift-xor generator, then the
// running sum. Family, kind and index change the filler; the version changes only the head and the
// sum.
template <ULONG N>
constexpr Section<N> MakeSection(UCHAR family, UCHAR kind, UCHAR index, UCHAR major, UCHAR minor) {
  // The smallest size is 20 bytes, four head words plus the sum at word 4; a size that is no
  // multiple of 4 would leave tail bytes unwritten.
  static_assert(N % 4 == 0 && N >= 20);
  Section<N> s{};
  // Must not be 0, or the shifts below would yield 0 for ever. Family, kind and index touch bits
  // 24-31, 12-19 and 0-7, so bit 10 of the constant survives them.
  ULONG seed = 0x2545F491u ^ (static_cast<ULONG>(family) << 24) ^ (static_cast<ULONG>(kind) << 12) ^ index;
  ULONG sum = 0;
  for (ULONG w = 0; w < N / 4; w++) {
    ULONG v;
    if (w == 0)
      v = 0x43554C57u;
    else if (w == 1)
      v = family | (static_cast<ULONG>(kind) << 8) | (static_cast<ULONG>(index) << 16);
    else if (w == 2)
      v = minor | (static_cast<ULONG>(major) << 8);
    else if (w == 3)
      v = N;
    else if (w == N / 4 - 1)
      v = sum;
    else {
      seed ^= seed << 13;
      seed ^= seed >> 17;
      seed ^= seed << 5;
      v = seed;
    }
    // Wraps modulo 2^32. The last word took the sum before this addition, so it does not count
    // itself.
    sum += v;
    // Stores the word low byte first whatever the host's byte order: the size 8192 (0x2000)
    // becomes 00 20 00 00.
    for (int b = 0; b < 4; b++) s.bytes[4 * w + b] = static_cast<UCHAR>(v >> (8 * b));
  }
  return s;
}

constexpr UCHAR kInstr = 0, kData = 1, kBoot = 2;

// Brisel: family 1, version 4.44 (hex digits); images 0, 2 and 3.
constexpr auto kBriselI0 = MakeSection<kInstructionBytes>(1, kInstr, 0, 0x04, 0x44);
constexpr auto kBriselD0 = MakeSection<kDataBytes>(1, kData, 0, 0x04, 0x44);
constexpr auto kBriselI2 = MakeSection<kInstructionBytes>(1, kInstr, 2, 0x04, 0x44);
constexpr auto kBriselD2 = MakeSection<kDataBytes>(1, kData, 2, 0x04, 0x44);
constexpr auto kBriselI3 = MakeSection<kInstructionBytes>(1, kInstr, 3, 0x04, 0x44);
constexpr auto kBriselD3 = MakeSection<kDataBytes>(1, kData, 3, 0x04, 0x44);
constexpr auto kBriselBoot = MakeSection<kBootBytesBrisel>(1, kBoot, 0, 0x04, 0x44);
// Tolvar: family 2, version 5.21.
constexpr auto kTolvarI0 = MakeSection<kInstructionBytes>(2, kInstr, 0, 0x05, 0x21);
constexpr auto kTolvarD0 = MakeSection<kDataBytes>(2, kData, 0, 0x05, 0x21);
constexpr auto kTolvarI3 = MakeSection<kInstructionBytes>(2, kInstr, 3, 0x05, 0x21);
constexpr auto kTolvarD3 = MakeSection<kDataBytes>(2, kData, 3, 0x05, 0x21);
constexpr auto kTolvarBoot = MakeSection<kBootBytesTolvar>(2, kBoot, 0, 0x05, 0x21);
// Calvex (variants A and B): family 3, version 8.24.
constexpr auto kCalvexI0 = MakeSection<kInstructionBytes>(3, kInstr, 0, 0x08, 0x24);
constexpr auto kCalvexD0 = MakeSection<kDataBytes>(3, kData, 0, 0x08, 0x24);
constexpr auto kCalvexI3 = MakeSection<kInstructionBytes>(3, kInstr, 3, 0x08, 0x24);
constexpr auto kCalvexD3 = MakeSection<kDataBytes>(3, kData, 3, 0x08, 0x24);
// Calvex variant C: family 4, version 8.31.
constexpr auto kCalvexCI0 = MakeSection<kInstructionBytes>(4, kInstr, 0, 0x08, 0x31);
constexpr auto kCalvexCD0 = MakeSection<kDataBytes>(4, kData, 0, 0x08, 0x31);
constexpr auto kCalvexCI3 = MakeSection<kInstructionBytes>(4, kInstr, 3, 0x08, 0x31);
constexpr auto kCalvexCD3 = MakeSection<kDataBytes>(4, kData, 3, 0x08, 0x31);

// Indexed by image, then 0 for instruction and 1 for data; a null pair marks an image the
// generation lacks and must match a 0 pair in the size table.
constexpr const UCHAR* kBriselSections[kImageCount][2] = {
    {kBriselI0.bytes, kBriselD0.bytes}, {nullptr, nullptr}, {kBriselI2.bytes, kBriselD2.bytes}, {kBriselI3.bytes, kBriselD3.bytes}};
constexpr ULONG kBriselSizes[kImageCount][2] = {
    {kInstructionBytes, kDataBytes}, {0, 0}, {kInstructionBytes, kDataBytes}, {kInstructionBytes, kDataBytes}};
constexpr const UCHAR* kTolvarSections[kImageCount][2] = {
    {kTolvarI0.bytes, kTolvarD0.bytes}, {nullptr, nullptr}, {nullptr, nullptr}, {kTolvarI3.bytes, kTolvarD3.bytes}};
constexpr const UCHAR* kCalvexSections[kImageCount][2] = {
    {kCalvexI0.bytes, kCalvexD0.bytes}, {nullptr, nullptr}, {nullptr, nullptr}, {kCalvexI3.bytes, kCalvexD3.bytes}};
constexpr const UCHAR* kCalvexCSections[kImageCount][2] = {
    {kCalvexCI0.bytes, kCalvexCD0.bytes}, {nullptr, nullptr}, {nullptr, nullptr}, {kCalvexCI3.bytes, kCalvexCD3.bytes}};
constexpr ULONG kTwoImageSizes[kImageCount][2] = {
    {kInstructionBytes, kDataBytes}, {0, 0}, {0, 0}, {kInstructionBytes, kDataBytes}};

}  // namespace

// The order matters because the newer generations also carry the older flags: 0x94 has 0x10, 0x80
// and 0x04 set and must stop at the first test, while 0xA4 and 0x84 stop at the second.
ImgEmbeddedTables imgEmbeddedTables(ULONG flags) {
  if (flags & kHwFlagVariant10) return {kCalvexCSections, kTwoImageSizes};
  if (flags & kHwFlagNewest) return {kCalvexSections, kTwoImageSizes};
  if (flags & kHwFlagLayout2) return {kTolvarSections, kTwoImageSizes};
  return {kBriselSections, kBriselSizes};
}

const UCHAR* imgEmbeddedBootstrap(ULONG flags, ULONG* size) {
  // Tested first because 0x84, 0x94 and 0xA4 also contain 0x04 and would otherwise get Tolvar's
  // bootstrap.
  if (flags & kHwFlagNewest) {
    *size = 0;
    return nullptr;
  }
  if (flags & kHwFlagLayout2) {
    *size = kBootBytesTolvar;
    return kTolvarBoot.bytes;
  }
  *size = kBootBytesBrisel;
  return kBriselBoot.bytes;
}
