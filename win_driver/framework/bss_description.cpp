// The upper BSS record's field table and the lookaside nodes of its element lists.
#include "win_driver/framework/bss_description.h"

#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"

namespace {

// Gives a new BSS record the start values that differ from zero and fills the element lists of its
// description. The node list must be created before the first append; the description's destructor
// gives the nodes back.
void descriptionConstructor(void* field, void*) {
  auto* d = static_cast<BssDescription*>(field);
  d->priority = -1;
  // Zero cannot mark an empty sample, since it stands for a real level: -95 dBm + 95 = 0.
  for (UCHAR& s : d->signal.samples) s = kBssSignalEmpty;
}

void descriptionDestructor(void* field, void*) { utilClearIeDesc(&static_cast<BssDescription*>(field)->ie); }

void ccxConstructor(void* field, void*) {
  auto* ccx = static_cast<UCHAR*>(field);
  ccx[0] = kBssCcxUnknown;
  ccx[1] = kBssCcxUnknown;
}

}  // namespace

// Rows stand in field-number order, so kBssFieldCcx = 4 is the fifth row.
const MibFieldEntry kBssEntryFieldTable[] = {
    {offsetof(BssEntry, description), descriptionConstructor, descriptionDestructor},
    {offsetof(BssEntry, field1), nullptr, nullptr},
    {offsetof(BssEntry, security), nullptr, nullptr},
    {offsetof(BssEntry, field3), nullptr, nullptr},
    {offsetof(BssEntry, ccx), ccxConstructor, nullptr},
    {kMibFieldTableEnd, nullptr, nullptr},
};

void bssIeNodeListInitialize() { OsInitLookasideList(sizeof(IeListNode), PoolTag("Vok2"), 64); }

NDIS_STATUS bssIeAppend(IeList* list, UCHAR* element) {
  if (list == nullptr) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  auto* node = static_cast<IeListNode*>(OsAllocateFixedBlock(sizeof(IeListNode)));
  if (node == nullptr) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Only the pointer is kept, so the stored body must outlive the node.
  node->element = element;
  node->next = nullptr;
  node->arenaFlag = kIeNodeLookaside;
  // An empty list has no last node, so the new one also becomes first.
  if (list->last != nullptr)
    list->last->next = node;
  else
    list->first = node;
  list->last = node;
  ++list->count;
  return NDIS_STATUS_SUCCESS;
}
