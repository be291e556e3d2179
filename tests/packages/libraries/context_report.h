/* What the test packages' reporting kernels write of their context: a row for each resource and slice, in a flat int32
 * tensor of REPORT_ROWS rows of REPORT_WORDS words. The row of a thread is that of the resource that its context
 * answers, by its place among OKETA_RESOURCE_SCALAR, _VECTOR, _MATRIX and _FENNOR, times REPORT_SLICES, plus its
 * slice number. */
#pragma once

enum {
  REPORT_SLICES = 8,
  REPORT_ROWS = 4 * REPORT_SLICES,
  /* The words of a row. */
  REPORT_RAN = 0, /* 1 in a row that a thread wrote: the others hold whatever the memory held */
  REPORT_SLICE_COUNT,
  REPORT_SLICE,
  REPORT_SYNC_BLOCK,          /* 1 where the context has a sync block, which the kernel then counts itself in */
  REPORT_INPUTS,              /* how many inputs the function was given, or the precomputation */
  REPORT_GRAPH,               /* the graph's context with the compute-resource manager */
  REPORT_PRECOMPUTATION_SYNC, /* -1 without precomputation; 0 without a sync block, 1 where it is the data of the
                                 last input and the same at the execution, 2 otherwise */
  REPORT_WORDS
};
