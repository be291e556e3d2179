// The README's snippets of the Vrek API and of the graph runtime, as C functions. Each answers 0, or the status of the
// call that failed.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// `binary` holds fashion.bin; `image` is 28 × 28 floats, and `scores` gets 10.
uint64_t readme_api_scores(const void* binary, uint64_t size, float* image, float* scores);

// `bytes` holds fashion.graph.
int32_t readme_graph_scores(const void* bytes, uint32_t size, float* image, float* scores);

#ifdef __cplusplus
}
#endif
