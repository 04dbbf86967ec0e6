/*
 * Builds a NET_BUFFER_LIST over copied byte pieces, one chained MDL per piece, with a single
 * NET_BUFFER starting at the first.
 */
#include "platform/ndis/nbl.h"

namespace platform::ndis {

void FailMdlMappings(bool on) { platform::FailMdlMappings(on); }

TestNbl::TestNbl(const std::vector<std::vector<uint8_t>>& pieces) : TestNbl(pieces, Options{}) {}

TestNbl::TestNbl(const std::vector<std::vector<uint8_t>>& pieces, const Options& options) : pieces_(pieces) {
  ULONG total = 0;
  for (auto& p : pieces_) {
    p.reserve(1);  // an empty buffer still has an address
    auto m = std::make_unique<MDL>();  // value-initialised: no flags, no link
    // Taken after the reserve, which can move the buffer.
    m->StartVa = p.data();
    m->ByteCount = static_cast<ULONG>(p.size());
    if (options.mapped) {
      m->MappedSystemVa = p.data();
      m->MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
    }
    if (!mdls_.empty()) mdls_.back()->Next = m.get();
    total += static_cast<ULONG>(p.size());
    mdls_.push_back(std::move(m));
  }
  nb_.MdlChain = mdls_.empty() ? nullptr : mdls_.front().get();
  nb_.CurrentMdl = nb_.MdlChain;
  // CurrentMdl stays the first MDL, so the offset must lie within the first piece.
  nb_.CurrentMdlOffset = options.firstOffset;
  nb_.DataOffset = options.firstOffset;
  // Pieces of 10 and 20 bytes at offset 4 leave 26; offset 40 gives 0 instead of wrapping.
  ULONG available = total > options.firstOffset ? total - options.firstOffset : 0;
  nb_.DataLength = options.dataLength == ~0u ? available : options.dataLength;
  nbl_.FirstNetBuffer = &nb_;
}

}  // namespace platform::ndis
