// The management software's reading of the driver's traffic-stream indications (private
// codes 0xFA03 ADDTS result, 0xFA04 stream deleted, 0xFA05 stream metrics), from their
// published layouts: little-endian, the {code, length} record head removed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ndis/host/host.h"

namespace platform::ndis::host {

constexpr uint16_t kQosIndAddts = 0xFA03;
constexpr uint16_t kQosIndDelts = 0xFA04;
constexpr uint16_t kQosIndMetrics = 0xFA05;

struct QosTsInfo {
  uint8_t tsid = 0, direction = 0, accessPolicy = 0, userPriority = 0, ackPolicy = 0;
  bool apsd = false;
  static QosTsInfo From(const uint8_t* bytes);
};

struct QosAddtsResult {
  uint8_t dialogToken = 0;
  std::array<uint8_t, 55> tspec{};
  QosTsInfo tsInfo;
  uint32_t tsDelayTu = 0;
  uint16_t status = 0;
  std::vector<std::array<uint8_t, 43>> tclas;
};
struct QosDeltsNotice {
  QosTsInfo tsInfo;
  uint16_t reason = 0;
};
struct QosStreamMetrics {
  uint16_t avgQueueDelay = 0;
  std::array<uint16_t, 4> histogram{};
  uint32_t avgMediaDelay = 0;
  uint16_t lostPackets = 0, packetCount = 0;
};
struct QosMetricsReport {
  uint32_t tsid = 0;
  uint32_t intervalMs = 0;
  QosStreamMetrics uplink, downlink;
};

// Each unset for another code or a record whose length does not fit its layout.
std::optional<QosAddtsResult> DecodeQosAddts(const StatusRecord& r);
std::optional<QosDeltsNotice> DecodeQosDelts(const StatusRecord& r);
std::optional<QosMetricsReport> DecodeQosMetrics(const StatusRecord& r);
// One line for a person ("ADDTS TSID 9 up 6 status 0", ...); empty for other records.
std::string DescribeQosIndication(const StatusRecord& r);

}  // namespace platform::ndis::host
