// The receive service's special roads: the promiscuous-mode switch, the raw sniffer
// records built from the microcode's receive notifications, and the receive-header
// diagnostic record with its sequence stamping. Records are written into the caller's
// room and refused when they do not fit it.
#pragma once

#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/data_path/mrx.h"

// Promiscuous modes (MIB_CURRENT_OPERATION_MODE).
constexpr ULONG kMrxPmodePromiscuous = 0;
constexpr ULONG kMrxPmodeLoopBack = 1;  // promiscuous, transmitted frames looped back
constexpr ULONG kMrxPmodeSniffer = 2;
constexpr ULONG kMrxPmodeOff = 3;
constexpr ULONG kMrxRxFlagPromiscuous = 0x4;
constexpr ULONG kMrxRxFlagRxHdr = 0x1;

// A record's data starts this far into its block's data.
constexpr ULONG kMrxSnifferDataOffset = 20;
constexpr ULONG kMrxPhyResultBytes = 60;
constexpr ULONG kMrxPhyHdrReserved = 32;

// Data of MMAC_EV_ISV_PMODE_STATE_CHANGE.
struct MrxPmodeChange {
  ULONG previous;
  ULONG next;
};

// Mode change: allocates the immediate descriptor and buffer for modes 0-2, adds the
// transmit-complete subscription entering mode 1 and removes it leaving it, and sets the
// promiscuous and sniffer flags. Handler form; 0, STATUS_INSUFFICIENT_RESOURCES, or
// 0xE0020001 for a missing record.
NDIS_STATUS mRxHandleISVPmodeStateChange(MacService* service, FlowContext* flow, MacEvent* event);
// Frees what the mode change allocated (with the service).
void mrxFreeSpecial(MrxService* s);
// True for the packet of one of the service's kept descriptors (flag 0x20: the raw copy's
// and the loop-back's), which are never lent, freed or returned. Any IRQL.
bool mrxIsKeptPacket(const MrxService* s, const MacPacket* packet);

// Sniffer records. Pure; any IRQL. Each writes at most `room` bytes at `out` and its
// length into `*written`; 0xC0010014 (nothing written) when the record does not fit,
// 0xC0010015 when the notification is shorter than it claims.
// MPDU record from an 0xC1 body {u16 L; 2 bytes; MPDU; u32 status}: tag, L, the MPDU, the status.
NDIS_STATUS mrxBuildSnifferMpduRecord(USHORT tag, const UCHAR* body, ULONG length, UCHAR* out, ULONG room,
                                      ULONG* written);
// PHY record from an 0xC0 body {60-byte result; trailing bytes}: tag, the result, then
// C = result byte 1 bytes of the trailing PHY bytes.
NDIS_STATUS mrxBuildSnifferPhyRecord(USHORT tag, const UCHAR* body, ULONG length, UCHAR* out, ULONG room,
                                     ULONG* written);
// Frame record from an 0xC3 body {result; C PHY bytes; frame of the result's byte count
// (u16 at 56); u32 status}: tag, result, PHY bytes, frame, status.
NDIS_STATUS mrxBuildSnifferFrameRecord(USHORT tag, const UCHAR* body, ULONG length, UCHAR* out, ULONG room,
                                       ULONG* written);

// The diagnostic header length of a frame (management 24, 28 with Order; control 16 or
// 10; data 24, QoS 26, QoS with Order 30, plus 6 with both DS bits), or 0 when the frame
// is shorter than its header.
ULONG mrxDiagHeaderLength(const UCHAR* frame, ULONG length);

// Stamps the frame's sequence control with the running number: a non-zero value becomes
// the running number, a zero one is replaced by the incremented number. Only management
// and data frames long enough to hold the field are touched; true when one was.
bool mrxStampSequence(UCHAR* frame, ULONG length, USHORT* running);

// The receive-header record of MAC type 0, from a 0x1B descriptor: 32 reserved bytes, u32
// N, the 16 bytes of PHY fields (PHY data length, statistics id, RSSI, AGC, signal
// average, noise difference, channel, PHY flags, reserved, rate code, frame length), the
// header, then u32 status flags, u64 timestamp, u32 beacon timestamp, u32 0; N = 16 + H + 20.
NDIS_STATUS mrxBuildPhyHdrRecordType0(const MpduDesc* mpdu, UCHAR* out, ULONG room, ULONG* written);

// The receive-header record (MAC types 1-3): 32 reserved bytes (left as they are), u32
// N, the 60-byte PHY result, the header, u32 status flags; N = 60 + H + 4. The MSDU's
// length N + 36 goes into `*written`.
NDIS_STATUS mrxBuildPhyHdrRecord(const UCHAR* phyResult, const UCHAR* frame, ULONG frameLength, ULONG statusFlags,
                                 UCHAR* out, ULONG room, ULONG* written);

// PAN clients' power save, for a frame received on the access-point station: under the
// station-table lock, a client's power-management bit moves its awake bit in
// MIB_PAN_STA_AWAKE_MASK; waking sends its AddStaCommand with power save cleared and
// triggers TIDs 0, 1, 4 and 6. Management frames other than action frames change
// nothing. 0; STATUS_UNSUCCESSFUL for an unknown transmitter; 0xE0020001 without a flow.
NDIS_STATUS mrxParsePanFrame(MrxService* s, FlowContext* flow, const UCHAR* frame, ULONG length);

// MMAC_EV_OID_SV_RX_HDR_MODE: bit 0 of the u32 switches the mode, bit 1 is the stamp flag.
// 0, or 0xC0010015 for a buffer shorter than 4 bytes.
NDIS_STATUS mrxHandleRxHdrOid(MacService* service, FlowContext* flow, MacEvent* event);
// MMAC_EV_NTF_RX_HDR_SEQUENCE: in receive-header mode with the stamp flag, writes the
// running sequence number into the notification's first payload word. Returns 0.
NDIS_STATUS mrxHandleRxHdrSequence(MacService* service, FlowContext* flow, MacEvent* event);

// Sniffer mode: the record of a receive notification (kind 0xC0, 0xC1 or 0xC3, its body
// after the packet head) in a block of its own, indicated with flags 0x4 through
// MMAC_EV_RX_MSDU_INDICATE; the notification's buffer is not taken. 0,
// STATUS_INSUFFICIENT_RESOURCES, or the record builder's refusal (nothing indicated).
NDIS_STATUS mrxSnifferIndicate(MrxService* s, FlowContext* flow, UCHAR kind, const UCHAR* body, ULONG length);
