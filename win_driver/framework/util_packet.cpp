// 802.11 header lengths, LLC headers and the classification of outgoing packets.
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/framework/util_mpdl.h"

namespace {

// Network byte order: bytes 08 00 read as 0x0800. Reading bytewise also allows unaligned
// addresses.
inline ULONG readBe16(const UCHAR* p) { return (static_cast<ULONG>(p[0]) << 8) | p[1]; }

// Skips an LLC header at *offset (SNAP, 802.2 IPX, raw 802.3 IPX).
NDIS_STATUS parseLlc(const UCHAR* frame, ULONG length, ULONG* outEtherType, PacketClassification* classification,
                     ULONG* offset) {
  // The test of o against length below must precede the subtraction, or left would wrap to a huge
  // value.
  ULONG o = *offset;
  if (frame != nullptr && o <= length) {
    const UCHAR* p = frame + o;
    ULONG left = length - o;
    if (left >= 3 && p[0] == 0xAA && p[1] == 0xAA && p[2] == 0x03) {
      if (left >= 8) {
        // Recorded for SNAP only; the two IPX forms leave llcHeader as it was.
        if (classification != nullptr) classification->llcHeader = p;
        *outEtherType = readBe16(p + 6);
        *offset = o + 8;
        return NDIS_STATUS_SUCCESS;
      }
    } else if (left >= 3 && p[0] == 0xE0 && p[1] == 0xE0 && p[2] == 0x03) {
      *outEtherType = kEtherTypeIpx;
      *offset = o + 3;
      return NDIS_STATUS_SUCCESS;
    } else if (left >= 2 && p[0] == 0xFF && p[1] == 0xFF) {
      *outEtherType = kEtherTypeIpx;
      *offset = o + 2;
      return NDIS_STATUS_SUCCESS;
    }
  }
  // Reached for unknown or truncated headers, including a SNAP start with fewer than 8 bytes left.
  // Clearing both outputs keeps callers from using stale values.
  BREADCRUMB();
  *offset = 0;
  *outEtherType = 0;
  return STATUS_UNSUCCESSFUL;
}

// The data of the first NET_BUFFER: its current MDL from the current offset, then the
// following MDLs, DataLength bytes in all.
struct PacketReader {
  MDL* first;
  // May exceed the first MDL's byte count; walk then carries the rest into the following MDLs.
  ULONG firstOffset;
  ULONG total;

  // Calls visit(segment, segmentLength, packetOffsetOfSegment) until it returns true.
  template <typename Visit>
  bool walk(Visit visit) const {
    // With MDLs of 100 and 500 bytes, firstOffset 40 and total 300, visit gets 60 bytes at
    // position 0 and then 240 at position 60.
    ULONG skip = firstOffset;
    ULONG position = 0;
    for (MDL* m = first; m != nullptr && position < total; m = NDIS_MDL_LINKAGE(m)) {
      PVOID va;
      ULONG n;
      // A failed mapping returns false just like a walk that ran out of data, so copy fails and
      // contiguous finds nothing.
      if (!mpdlQueryBuffer(m, &va, &n)) return false;
      // Also passes over empty MDLs in the middle of the chain, where skip and n are both 0.
      if (skip >= n) {
        skip -= n;
        continue;
      }
      ULONG segment = n - skip;
      // The last MDL may extend past the packet's data, so the segment is cut at total.
      if (segment > total - position) segment = total - position;
      if (visit(static_cast<const UCHAR*>(va) + skip, segment, position)) return true;
      position += segment;
      skip = 0;
    }
    return false;
  }

  // Compares by subtraction, because at + length could overflow.
  bool has(ULONG at, ULONG length) const { return at <= total && length <= total - at; }

  bool copy(ULONG at, void* destination, ULONG length) const {
    if (!has(at, length)) return false;
    if (length == 0) return true;
    UCHAR* out = static_cast<UCHAR*>(destination);
    return walk([&](const UCHAR* segment, ULONG segmentLength, ULONG position) {
      // Segments that end before at are passed over. The lambda advances at, out and length by
      // reference, so after the first chunk at equals the next segment's position: 44 bytes from 0
      // over a 30-byte segment are copied as 30 and 14. If a later mapping fails, the destination
      // is partly written.
      if (at < position + segmentLength) {
        ULONG from = at - position;
        ULONG chunk = segmentLength - from;
        if (chunk > length) chunk = length;
        RtlCopyMemory(out, segment + from, chunk);
        out += chunk;
        at += chunk;
        length -= chunk;
      }
      return length == 0;
    });
  }

  // The bytes [at, at + length) when they lie in one buffer, else none.
  const UCHAR* contiguous(ULONG at, ULONG length) const {
    if (!has(at, length) || length == 0) return nullptr;
    const UCHAR* result = nullptr;
    walk([&](const UCHAR* segment, ULONG segmentLength, ULONG position) {
      if (at < position + segmentLength) {
        // The segment holding the first byte decides: if the range runs past its end, result stays
        // null. Later segments cannot hold that byte, so the walk stops either way.
        if (at - position + length <= segmentLength) result = segment + (at - position);
        return true;
      }
      return false;
    });
    return result;
  }
};

constexpr ULONG kLlcProbeLength = 36 + 8;  // the longest 802.11 header and a SNAP header

// Clears the marker along with the rest, so a failed classification carries no partial results.
NDIS_STATUS failClassification(PacketClassification* classification) {
  RtlZeroMemory(classification, sizeof(*classification));
  return STATUS_UNSUCCESSFUL;
}

}  // namespace

ULONG utilDot11HeaderLength(const UCHAR* frame, ULONG length) {
  // Without a readable frame control field the plain three-address header length is assumed.
  if (frame == nullptr || length < 2) return 24;
  ULONG f = static_cast<ULONG>(frame[0]) | (static_cast<ULONG>(frame[1]) << 8);
  ULONG subtype = f & 0xF0;
  switch (f & 0x0C) {
    case 0x00:
      // Bit 0x8000 announces a 4-byte HT Control field after the usual header.
      return (f & 0x8000) ? 28 : 24;
    case 0x04:
      // PS-Poll, RTS, CF-End, CF-End+Ack, and BlockAckReq and BlockAck: RA and TA.
      if (subtype == 0xA0 || subtype == 0xB0 || subtype == 0xE0 || subtype == 0xF0 || subtype == 0x80 ||
          subtype == 0x90)
        return 16;
      return 10;
    case 0x08: {
      ULONG l = 24;
      // Subtype bit 0x80 marks QoS data, which adds 2 bytes of QoS control, and 4 more if HT
      // Control follows. Both distribution system flags add a fourth address: frame control 0x0388
      // gives 26 + 6 = 32, and the maximum is 36.
      if (f & 0x80) l = (f & 0x8000) ? 30 : 26;
      if ((f & 0x0300) == 0x0300) l += 6;
      return l;
    }
    default:
      return 10;
  }
}

NDIS_STATUS ParseLLCHeader(const UCHAR* frame, ULONG length, ULONG* outEtherType,
                           PacketClassification* classification, ULONG* offset) {
  if (outEtherType == nullptr || offset == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (frame != nullptr && length < 2) {
    BREADCRUMB();
    *offset = 0;
    *outEtherType = 0;
    return STATUS_UNSUCCESSFUL;
  }
  // The length comes from the frame control alone and may exceed the frame; the offset then lies
  // past length and parseLlc fails.
  ULONG l = utilDot11HeaderLength(frame, length);
  *offset += l;
  if (classification != nullptr) classification->dot11HeaderLength = l;
  return parseLlc(frame, length, outEtherType, classification, offset);
}

namespace ndis5x {

NDIS_STATUS ParseLLCHeader(const UCHAR* frame, ULONG length, ULONG* outEtherType,
                           PacketClassification* classification, ULONG* offset) {
  constexpr ULONG kDot3HeaderLength = 14;
  if (outEtherType == nullptr || offset == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG o = *offset;
  // The offset is compared with length before the subtraction so that the remainder cannot wrap.
  if (frame == nullptr || o > length || length - o < kDot3HeaderLength) {
    BREADCRUMB();
    *offset = 0;
    *outEtherType = 0;
    return STATUS_UNSUCCESSFUL;
  }
  if (classification != nullptr) classification->dot11HeaderLength = kDot3HeaderLength;
  ULONG typeOrLength = readBe16(frame + o + 12);
  *offset = o + kDot3HeaderLength;
  // Values from 0x0600 up are EtherTypes and end the parse at the payload. Smaller ones are 802.3
  // lengths, which say nothing of the protocol, so the LLC header behind the 14 bytes must be
  // read.
  if (typeOrLength >= 0x0600) {
    *outEtherType = typeOrLength;
    return NDIS_STATUS_SUCCESS;
  }
  return parseLlc(frame, length, outEtherType, classification, offset);
}

}  // namespace ndis5x

// The header pointers refer to the packet's own mapped buffers, so they are valid only while the
// packet is. A null pointer may also mean that the header spans buffers. An EtherType other than
// IPv4, IPv6 or ARP is a success with no further fields filled.
NDIS_STATUS CePacketParse(NET_BUFFER_LIST* packet, PacketClassification* classification) {
  if (classification == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RtlZeroMemory(classification, sizeof(*classification));
  classification->marker = 0xFF;

  NET_BUFFER* nb = packet != nullptr ? NET_BUFFER_LIST_FIRST_NB(packet) : nullptr;
  PVOID va = nullptr;
  ULONG n = 0;
  if (nb == nullptr || !mpdlQueryBuffer(NET_BUFFER_CURRENT_MDL(nb), &va, &n)) {
    dbgLogBreadcrumb("mpdlQueryBuffer", __LINE__);
    return failClassification(classification);
  }
  PacketReader reader{NET_BUFFER_CURRENT_MDL(nb), NET_BUFFER_CURRENT_MDL_OFFSET(nb), NET_BUFFER_DATA_LENGTH(nb)};

  // The 802.11 and LLC headers are parsed from a copy, so that they may span buffers.
  UCHAR head[kLlcProbeLength];
  ULONG headLength = reader.total < kLlcProbeLength ? reader.total : kLlcProbeLength;
  ULONG etherType = 0;
  ULONG offset = 0;
  if (!reader.copy(0, head, headLength) ||
      ParseLLCHeader(head, headLength, &etherType, classification, &offset) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return failClassification(classification);
  }
  classification->dot11Header = reader.contiguous(0, classification->dot11HeaderLength);
  // llcHeader points into the local copy and must be replaced before returning. The copy starts at
  // packet byte 0, so the distance from head is also the packet offset.
  if (classification->llcHeader != nullptr)
    classification->llcHeader = reader.contiguous(static_cast<ULONG>(classification->llcHeader - head), 8);
  classification->etherType = etherType;
  classification->etherType16 = static_cast<USHORT>(etherType);

  ULONG protocol = 0;
  switch (etherType) {
    case kEtherTypeIpv4: {
      UCHAR ip[20];
      if (!reader.copy(offset, ip, sizeof(ip))) {
        BREADCRUMB();
        return failClassification(classification);
      }
      // The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24 with options. Less
      // than 20 is malformed.
      ULONG headerLength = (ip[0] & 0x0F) * 4u;
      if (headerLength < sizeof(ip) || !reader.has(offset, headerLength)) {
        BREADCRUMB();
        return failClassification(classification);
      }
      classification->ipv4Header = reader.contiguous(offset, headerLength);
      // Only the fragment with offset 0 carries the transport header. Later ones get protocol 0,
      // so their payload is not taken for a TCP or UDP header.
      ULONG fragmentOffset = ((ip[6] & 0x1Fu) << 8) | ip[7];
      protocol = fragmentOffset != 0 ? 0 : ip[9];
      offset += headerLength;
      break;
    }
    case kEtherTypeIpv6: {
      UCHAR ip[40];
      if (!reader.copy(offset, ip, sizeof(ip))) {
        BREADCRUMB();
        return failClassification(classification);
      }
      classification->ipv6Header = reader.contiguous(offset, sizeof(ip));
      protocol = ip[6];
      offset += sizeof(ip);
      break;
    }
    case kEtherTypeArp: {
      UCHAR arp[8];
      if (!reader.copy(offset, arp, sizeof(arp))) {
        BREADCRUMB();
        return failClassification(classification);
      }
      classification->arpHeader = reader.contiguous(offset, sizeof(arp));
      ULONG hardwareLength = arp[4];
      ULONG protocolLength = arp[5];
      // Only requests (operation 1) have their target address extracted, and only for the IPv4 and
      // IPv6 lengths; for others arpHeader is all that is set.
      if (readBe16(arp + 6) != 1 || (protocolLength != 4 && protocolLength != 16)) return NDIS_STATUS_SUCCESS;
      offset += sizeof(arp);
      // Sender and target each have a hardware and a protocol address: 2 * (6 + 4) = 20 bytes for
      // IPv4 over Ethernet. The target protocol address comes last, here at 2 * 6 + 4 = 16.
      if (!reader.has(offset, 2 * (hardwareLength + protocolLength))) {
        BREADCRUMB();
        return failClassification(classification);
      }
      UCHAR* target = protocolLength == 4 ? classification->arpTargetIpv4 : classification->arpTargetIpv6;
      reader.copy(offset + 2 * hardwareLength + protocolLength, target, protocolLength);
      return NDIS_STATUS_SUCCESS;
    }
    default:
      return NDIS_STATUS_SUCCESS;
  }
  classification->ipProtocol = protocol;

  ULONG needed;
  switch (protocol) {
    case 6: needed = 20; break;
    case 17: needed = 8; break;
    case 2: needed = 8; break;
    default: needed = 4; break;
  }
  if (!reader.has(offset, needed)) {
    // A cut-off header is an error for TCP, UDP, IGMP and ICMPv6. For other protocols the packet
    // still counts as classified, with no transport pointer and zero ports.
    if (protocol == 6 || protocol == 17 || protocol == 2 || protocol == 58) {
      BREADCRUMB();
      return failClassification(classification);
    }
    return NDIS_STATUS_SUCCESS;
  }
  const UCHAR* l4 = reader.contiguous(offset, needed);
  switch (protocol) {
    case 6: classification->tcpHeader = l4; break;
    case 17: classification->udpHeader = l4; break;
    case 2:
      classification->igmpHeader = l4;
      classification->otherL4Header = l4;
      break;
    case 58:
      classification->icmpv6Header = l4;
      classification->otherL4Header = l4;
      break;
    default: classification->otherL4Header = l4; break;
  }
  // Every header length above is at least the 4 bytes of the two port words.
  UCHAR copy[4];
  const UCHAR* ports = l4;
  // A header that spans buffers has no pointer, but its first four bytes are still gathered so
  // that the ports are filled in.
  if (ports == nullptr) {
    reader.copy(offset, copy, sizeof(copy));
    ports = copy;
  }
  // The bytes stay in network order: port 67 is stored as 00 43. For ICMPv6 the source port bytes
  // hold the type and code instead.
  RtlCopyMemory(classification->sourcePort, ports, 2);
  RtlCopyMemory(classification->destinationPort, ports + 2, 2);
  return NDIS_STATUS_SUCCESS;
}
