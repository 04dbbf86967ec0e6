// The coexistence service's priority table: the defaults per system mode, the forced
// vector from the registry, the diagnostic forms, and its host command.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/aux/coex_internal.h"
#include "win_driver/lower_mac/core/mmac_send.h"

namespace {

// {RP, WP, Flags} per kind; the reserved byte is 0.
constexpr UCHAR kDefaultsMode0[kCoexKinds][3] = {
    {4, 3, 0}, {4, 3, 3}, {4, 3, 3}, {4, 3, 3}, {4, 3, 0}, {4, 3, 7}, {4, 3, 0}, {4, 3, 3},
    {4, 3, 3}, {4, 3, 0}, {6, 3, 7}, {4, 3, 0}, {6, 6, 3}, {4, 3, 7}, {4, 3, 0}, {4, 3, 0},
};
// Row order is the kind number, as in the mode 0 table, since prvCoexBuildDefaultTable indexes
// either one by kind.
constexpr UCHAR kDefaultsMode1[kCoexKinds][3] = {
    {1, 1, 0}, {4, 3, 3}, {3, 3, 3}, {5, 5, 3}, {4, 4, 0}, {5, 4, 7}, {4, 4, 0}, {4, 4, 3},
    {4, 4, 3}, {4, 4, 0}, {1, 1, 0}, {1, 1, 0}, {6, 6, 3}, {5, 4, 7}, {1, 1, 0}, {1, 1, 0},
};

}  // namespace

// Writes both the forced vector and the table entries; the callers that build a table hold
// CoexLock around it.
void prvGetCoexistenceForcedPriorities(CoexServiceContext* c) {
  Mib* mib = c->head.fp->mib;
  const RegStrValue* value = mib ? mibRegStrTblGet(mib->regStrTable, kMmacRegStrCoexForcedVector) : nullptr;
  ULONG length = value ? value->length : 0;
  // Bounds the stored length to the text array before any character is read.
  if (length > sizeof(value->text)) length = sizeof(value->text);
  if (length > kCoexKinds) BREADCRUMB();
  c->forcedVectorPresent = 0;
  // A missing MIB, a missing value and an empty one all end here, leaving the default entries in
  // force.
  if (length == 0) return;
  c->forcedVectorPresent = 1;
  // Characters past the 64th have no entry byte to go to.
  if (length > kCoexForcedVectorLength) length = kCoexForcedVectorLength;
  // Each character code is one more than the byte it stands for, so code 5 stores 4 and a zero
  // byte is written as code 1.
  for (ULONG i = 0; i < length; i++) c->forcedVector[i] = static_cast<UCHAR>(value->text[i] - 1);
  RtlCopyMemory(c->table.entries, c->forcedVector, kCoexForcedVectorLength);
}

// Needs currentMode and enabled to be up to date. For a disabled service the table stays all zero,
// without the in-force flag.
void prvCoexBuildDefaultTable(CoexServiceContext* c) {
  RtlZeroMemory(&c->table, sizeof(c->table));
  if (!c->enabled) return;
  const bool mode1 = c->currentMode == 1;
  c->table.flags |= mode1 ? kCoexTableMode1Defaults : kCoexTableOtherDefaults;
  const UCHAR(*defaults)[3] = mode1 ? kDefaultsMode1 : kDefaultsMode0;
  for (ULONG k = 0; k < kCoexKinds; k++) {
    c->table.entries[k].rp = defaults[k][0];
    c->table.entries[k].wp = defaults[k][1];
    c->table.entries[k].flags = defaults[k][2];
  }
  // Runs after the defaults are filled in, because the forced vector overwrites them; in the other
  // order it would be lost.
  prvGetCoexistenceForcedPriorities(c);
  c->table.flags |= kCoexTableInForce;
}

// Takes a copy of the table so callers can send after releasing CoexLock. Success means the
// command was handed over; its outcome is not reported.
NDIS_STATUS prvCoexSendTable(CoexServiceContext* c, FlowContext* flow, const CoexPriorityTable& table) {
  auto* payload = static_cast<CoexPriorityTable*>(cfAllocate(flow, sizeof(CoexPriorityTable)));
  if (!payload) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  *payload = table;
  HostCommand command{HOST_CMD_COEX_PRIORITY_TABLE, kCoexPriorityTableLength, payload, nullptr, flow};
  mmacAlSendCommandEx(c->head.fp, &command, nullptr, nullptr, nullptr);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvSendPrioritiesTableCommand(CoexServiceContext* c, FlowContext* flow, ULONG disable,
                                          const UCHAR* diagnostic, ULONG diagnosticLength) {
  // Tested before any state changes, so without a MIB the table and tableDisabled keep their
  // values.
  if (!c->head.fp->mib) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // A diagnostic block that is too short is dropped, and the call becomes a plain request for the
  // defaults.
  if (diagnostic && diagnosticLength < kCoexPrioritiesSetLength) diagnostic = nullptr;
  CoexPriorityTable table;
  {
    CoexLock hold(c);
    c->tableDisabled = disable ? 1 : 0;
    // The zeroed table is still sent below, which is how a disable reaches the device.
    if (!c->enabled || disable) {
      RtlZeroMemory(&c->table, sizeof(c->table));
    } else if (!diagnostic || diagnostic[1] != 0) {
      prvCoexBuildDefaultTable(c);
    } else if (diagnostic[0] == 1) {
      // Triples start at byte 6, so kind 2 is read from bytes 12, 13 and 14. Reserved bytes and
      // the other table flags are kept.
      for (ULONG k = 0; k < kCoexKinds; k++) {
        c->table.entries[k].rp = diagnostic[6 + 3 * k];
        c->table.entries[k].wp = diagnostic[7 + 3 * k];
        c->table.entries[k].flags = diagnostic[8 + 3 * k];
      }
      c->table.flags |= kCoexTableInForce;
    } else {
      const ULONG v = prvCoexReadU32(diagnostic + 2);
      // A value of 4 sets both priorities of STAND_ALONE_DEBUG to 4. A value outside 1 to 6 leaves
      // the entries alone, yet the table is still marked in force and sent.
      if (v >= 1 && v <= 6) {
        c->table.entries[CoexEventKind::STAND_ALONE_DEBUG].rp = static_cast<UCHAR>(v);
        c->table.entries[CoexEventKind::STAND_ALONE_DEBUG].wp = static_cast<UCHAR>(v);
      }
      c->table.flags |= kCoexTableInForce;
    }
    table = c->table;
  }
  return prvCoexSendTable(c, flow, table);
}

// Passing no diagnostic block rebuilds the defaults, dropping earlier diagnostic entries and
// clearing tableDisabled.
NDIS_STATUS mmacCoexHandleTableSetupEv(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  return prvSendPrioritiesTableCommand(prvCoexContextOf(service), flow, 0, nullptr, 0);
}

NDIS_STATUS mmacCoexHandleDisableEv(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  return prvSendPrioritiesTableCommand(prvCoexContextOf(service), flow, 1, nullptr, 0);
}

