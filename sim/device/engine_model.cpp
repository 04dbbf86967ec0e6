/*
 * Wraps the adapter's handlers for registers 0x000 and 0x088 so that a simulated management engine
 * can withhold ownership from the host. Writes update the hold, wake and claim state before
 * passing on to the earlier handler; reads adjust what that handler returned.
 */
#include "sim/device/engine_model.h"

namespace sim::device {

namespace {
constexpr uint32_t kOwnershipBit = 1u << 22;
constexpr uint32_t kStatusBit = 1u << 25;
constexpr uint32_t kWakeBit = 1u << 27;
constexpr ULONG kHwConfigReg = 0x000;
constexpr ULONG kReleaseReg = 0x088;
}  // namespace

EngineModel::EngineModel(SimAdapter& device, Config config)
    : device_(device), config_(config), keeps_(config.keeps) {
  // The handlers capture this, so the model must live as long as the adapter can call them.
  SimAdapter::RegHandler hw = device.GetRegHandler(kHwConfigReg);
  SimAdapter::RegHandler chained = hw;
  chained.write = [this, hw](uint32_t old, uint32_t v) {
    // Handled before the claim, so one write with both bits already counts as claim 1.
    if (v & kWakeBit) wake_ = true;
    if ((v & kOwnershipBit) && wake_ && keeps_) {
      ++claims_;
      if (config_.releaseAtClaim > 0 && claims_ >= config_.releaseAtClaim) keeps_ = false;
    }
    return hw.write ? hw.write(old, v) : v;
  };
  chained.read = [this, hw](uint32_t stored) {
    uint32_t v = hw.read ? hw.read(stored) : stored;
    if (keeps_) v &= ~kOwnershipBit;
    const bool status = status_.value_or(keeps_);
    return status ? (v | kStatusBit) : (v & ~kStatusBit);
  };
  device.SetRegHandler(kHwConfigReg, chained);
  SimAdapter::RegHandler release = device.GetRegHandler(kReleaseReg);
  SimAdapter::RegHandler next = release;
  next.write = [this, release](uint32_t old, uint32_t v) {
    if (v == 0x10 && config_.releaseOnRegister088) keeps_ = false;
    return release.write ? release.write(old, v) : v;
  };
  device.SetRegHandler(kReleaseReg, next);
}

void EngineModel::Keep(bool on) {
  device_.WithLock([&] {
    // Repeating Keep(true) during a hold keeps the wake request and claim count.
    if (on && !keeps_) {
      wake_ = false;
      claims_ = 0;
    }
    keeps_ = on;
  });
}

void EngineModel::ForceStatusBit(std::optional<bool> value) {
  device_.WithLock([&] { status_ = value; });
}

}  // namespace sim::device
