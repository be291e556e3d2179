#include "ops_framework/packages/oketa_context.h"

uint32_t oketa_num_slices(const OketaContext* context) { return context ? context->slice.slice_count() : 0; }

uint32_t oketa_slice_number(const OketaContext* context) { return context ? context->slice.slice_index() : 0; }

uint32_t oketa_thread_resources(const OketaContext* context) {
  constexpr uint32_t kResourceOfList[kivra::kListCount] = {OKETA_RESOURCE_SCALAR, OKETA_RESOURCE_VECTOR,
                                                           OKETA_RESOURCE_MATRIX, OKETA_RESOURCE_FENNOR};
  if (!context) return OKETA_RESOURCE_SCALAR;
  return kResourceOfList[static_cast<size_t>(context->slice.list())];
}

void* oketa_sync_block(const OketaContext* context) { return context ? context->sync_block : nullptr; }

uint32_t oketa_srm_context(const OketaContext* context) {
  return context && context->graph ? context->graph->resource_context() : 0;
}
