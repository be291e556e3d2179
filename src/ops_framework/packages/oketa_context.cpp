#include "ops_framework/packages/oketa_context.h"

uint32_t oketa_num_slices(const OketaContext* context) { return context->slice.slice_count(); }

uint32_t oketa_slice_number(const OketaContext* context) { return context->slice.slice_index(); }

uint32_t oketa_thread_resources(const OketaContext* context) {
  constexpr uint32_t kResourceOfList[kivra::kListCount] = {OKETA_RESOURCE_SCALAR, OKETA_RESOURCE_VECTOR,
                                                           OKETA_RESOURCE_MATRIX, OKETA_RESOURCE_FENNOR};
  return kResourceOfList[static_cast<size_t>(context->slice.list())];
}

void* oketa_sync_block(const OketaContext* context) { return context->sync_block; }

uint32_t oketa_srm_context(const OketaContext* context) {
  return context->graph ? context->graph->resource_context() : 0;
}
