#include "platform/ndis/nbl.h"

#include <atomic>

namespace {
std::atomic<bool> g_fail_mappings{false};
}

PVOID MmGetSystemAddressForMdlSafe(MDL* mdl, ULONG /*priority*/) {
  if (mdl == nullptr) return nullptr;
  if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return mdl->MappedSystemVa;
  if (g_fail_mappings.load()) return nullptr;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  return mdl->MappedSystemVa;
}

namespace platform::ndis {

void FailMdlMappings(bool on) { g_fail_mappings.store(on); }

TestNbl::TestNbl(const std::vector<std::vector<uint8_t>>& pieces) : TestNbl(pieces, Options{}) {}

TestNbl::TestNbl(const std::vector<std::vector<uint8_t>>& pieces, const Options& options) : pieces_(pieces) {
  ULONG total = 0;
  for (auto& p : pieces_) {
    p.reserve(1);  // an empty buffer still has an address
    auto m = std::make_unique<MDL>();  // value-initialised: no flags, no link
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
  nb_.CurrentMdlOffset = options.firstOffset;
  nb_.DataOffset = options.firstOffset;
  ULONG available = total > options.firstOffset ? total - options.firstOffset : 0;
  nb_.DataLength = options.dataLength == ~0u ? available : options.dataLength;
  nbl_.FirstNetBuffer = &nb_;
}

}  // namespace platform::ndis
