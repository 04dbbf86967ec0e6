/*
 * Turns the raw bytes of private QoS status indications into structures and one-line texts. Each
 * decoder has dataOf check the code, then requires an exact length before reading fields at fixed
 * little-endian offsets, and returns nullopt on a mismatch. DescribeQosIndication tries the
 * decoders in turn.
 */
#include "platform/ndis/host/qos_indications.h"

#include <cstdio>
#include <cstring>

namespace platform::ndis::host {
namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is cast first because shifting it as an int could reach the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The record's data behind its 4-byte head, when the code is `code`.
const std::vector<uint8_t>* dataOf(const StatusRecord& r, uint16_t code, size_t* length) {
  if (!r.private_code || *r.private_code != code || r.buffer.size() < 4) return nullptr;
  *length = r.buffer.size() - 4;
  // The vector still includes the head, though `length` does not, so callers add 4 to reach the
  // data.
  return &r.buffer;
}

// Reads one 18-byte block: queue delay at 0, four histogram counts at 2 to 9, media delay at 10,
// lost packets at 14, packet count at 16.
QosStreamMetrics metricsAt(const uint8_t* p) {
  QosStreamMetrics m;
  m.avgQueueDelay = le16(p);
  for (size_t i = 0; i < 4; i++) m.histogram[i] = le16(p + 2 + 2 * i);
  m.avgMediaDelay = le32(p + 10);
  m.lostPackets = le16(p + 14);
  m.packetCount = le16(p + 16);
  return m;
}

}  // namespace

QosTsInfo QosTsInfo::From(const uint8_t* b) {
  // Bytes A6 2C 00 give 0x2CA6: TSID 3, direction 1, access policy 1, APSD 1, user priority 5, ack
  // policy 0.
  const uint32_t v = b[0] | b[1] << 8 | b[2] << 16;
  QosTsInfo t;
  t.tsid = (v >> 1) & 0xF;
  t.direction = (v >> 5) & 3;
  t.accessPolicy = (v >> 7) & 3;
  t.apsd = (v >> 10) & 1;
  t.userPriority = (v >> 11) & 7;
  t.ackPolicy = (v >> 14) & 3;
  return t;
}

std::optional<QosAddtsResult> DecodeQosAddts(const StatusRecord& r) {
  size_t n = 0;
  const auto* b = dataOf(r, kQosIndAddts, &n);
  // The fixed part must be there before the count in its last byte can be read.
  if (!b || n < 63) return std::nullopt;
  const uint8_t* p = b->data() + 4;
  const size_t count = p[62];
  // Each TCLAS entry takes 43 bytes, so a count of 2 needs exactly 63 + 86 = 149.
  if (n != 63 + 43 * count) return std::nullopt;
  QosAddtsResult a;
  a.dialogToken = p[0];
  std::memcpy(a.tspec.data(), p + 1, 55);
  // The TS info is the first three bytes of the TSPEC copied above.
  a.tsInfo = QosTsInfo::From(p + 1);
  a.tsDelayTu = le32(p + 56);
  a.status = le16(p + 60);
  a.tclas.resize(count);
  for (size_t i = 0; i < count; i++) std::memcpy(a.tclas[i].data(), p + 63 + 43 * i, 43);
  return a;
}

std::optional<QosDeltsNotice> DecodeQosDelts(const StatusRecord& r) {
  size_t n = 0;
  const auto* b = dataOf(r, kQosIndDelts, &n);
  if (!b || n != 5) return std::nullopt;
  const uint8_t* p = b->data() + 4;
  return QosDeltsNotice{QosTsInfo::From(p), le16(p + 3)};
}

std::optional<QosMetricsReport> DecodeQosMetrics(const StatusRecord& r) {
  size_t n = 0;
  const auto* b = dataOf(r, kQosIndMetrics, &n);
  // Two 4-byte fields and two 18-byte blocks make 44, so uplink starts at 8 and downlink at 26.
  if (!b || n != 44) return std::nullopt;
  const uint8_t* p = b->data() + 4;
  QosMetricsReport m;
  m.tsid = le32(p);
  m.intervalMs = le32(p + 4);
  m.uplink = metricsAt(p + 8);
  m.downlink = metricsAt(p + 26);
  return m;
}

std::string DescribeQosIndication(const StatusRecord& r) {
  char text[160];
  if (const auto a = DecodeQosAddts(r)) {
    snprintf(text, sizeof text, "ADDTS result: TSID %u direction %u up %u status %u TS delay %u TU, %zu TCLAS",
             a->tsInfo.tsid, a->tsInfo.direction, a->tsInfo.userPriority, a->status, a->tsDelayTu, a->tclas.size());
    return text;
  }
  if (const auto d = DecodeQosDelts(r)) {
    snprintf(text, sizeof text, "stream deleted: TSID %u direction %u reason %u", d->tsInfo.tsid, d->tsInfo.direction,
             d->reason);
    return text;
  }
  if (const auto m = DecodeQosMetrics(r)) {
    // Only the uplink figures go into the text; the downlink ones are left to callers of
    // DecodeQosMetrics.
    snprintf(text, sizeof text,
             "stream metrics: TSID %u every %u ms: %u packets, %u lost, queue delay %u ms (%u/%u/%u/%u), media %u us",
             m->tsid, m->intervalMs, m->uplink.packetCount, m->uplink.lostPackets, m->uplink.avgQueueDelay,
             m->uplink.histogram[0], m->uplink.histogram[1], m->uplink.histogram[2], m->uplink.histogram[3],
             m->uplink.avgMediaDelay);
    return text;
  }
  // An empty string means that no decoder accepted the record.
  return {};
}

}  // namespace platform::ndis::host
