/* The README's snippets of the Vrek API and of the graph runtime, in C and whole: the README leaves out the
 * declarations and the checks. */
#include "tests/network/readme_doors.h"

#include <velkor/velkor_nn.h>
#include <vrek/interface.h>

/* Classifies one picture through each of two C interfaces, in the same order: open, load the
   bytes, execute on the caller's buffers, release. `CHECK` returns the first nonzero result from
   the enclosing function, so 0 means that every step worked and `scores` is filled. It evaluates
   its argument once and, being a `do` loop, acts as a single statement. */
#define CHECK(call)                   \
  do {                                \
    const int64_t failure = (call);   \
    if (failure != 0) return failure; \
  } while (0)

uint64_t readme_api_scores(const void* binary, uint64_t size, float* image, float* scores) {
  const VrekInterface_t** providers;
  uint32_t count;
  Vrek_BackendHandle_t backend;
  Vrek_ContextHandle_t context;
  Vrek_GraphHandle_t graph;

  CHECK(VrekInterface_getProviders(&providers, &count));
  /* The functions come from the first provider in the list and stay in use until the backend is
     freed. */
  const VrekInterface_Functions_t* api = &providers[0]->functions;
  CHECK(api->backendCreate(NULL, NULL, &backend));
  CHECK(api->contextCreateFromBinary(backend, NULL, NULL, binary, size, &context, NULL));
  CHECK(api->graphRetrieve(context, "fashion", &graph));

  /* The tensors below keep pointers to these arrays, so they have to live until the execution is
     over. */
  uint32_t image_dims[] = {1, 28, 28, 1}, score_dims[] = {1, 1, 1, 10};
  const Vrek_Tensor_t input = {.version = VREK_TENSOR_VERSION_1,
                               .id = 1,
                               .type = VREK_TENSOR_TYPE_APP_WRITE,
                               .dataType = VREK_DATATYPE_FLOAT_32,
                               .rank = 4,
                               .dimensions = image_dims,
                               .memType = VREK_TENSORMEMTYPE_RAW,
                               .clientBuf = {image, 28 * 28 * sizeof(float)}};
  /* The result goes straight into `scores`, which needs room for 10 floats; the size is given in
     bytes. */
  Vrek_Tensor_t output = {.version = VREK_TENSOR_VERSION_1,
                          .id = 2,
                          .type = VREK_TENSOR_TYPE_APP_READ,
                          .dataType = VREK_DATATYPE_FLOAT_32,
                          .rank = 4,
                          .dimensions = score_dims,
                          .memType = VREK_TENSORMEMTYPE_RAW,
                          .clientBuf = {scores, 10 * sizeof(float)}};
  CHECK(api->graphExecute(graph, &input, 1, &output, 1, NULL, NULL));

  /* The context was created on the backend, so it goes first. The graph was only looked up in the
     context and has no release of its own. */
  CHECK(api->contextFree(context, NULL));
  return api->backendFree(backend);
}

/* Takes a serialized graph, where the function above takes a whole context binary, so no graph is
   looked up by name. */
int32_t readme_graph_scores(const void* bytes, uint32_t size, float* image, float* scores) {
  velkor_nn_env_t env;
  VelkorNNGraph* graph;

  CHECK(velkor_nn_open(NULL, &env));
  CHECK(velkor_nn_deserialize_graph(env, &graph, 0, bytes, size, NULL, 0, NULL, 0));
  /* Here the dimensions are stored in the struct itself, and `data_len` counts bytes: 28 * 28 * 4
     = 3136. */
  const velkor_nn_tensordef input = {
      .dims = {1, 28, 28, 1}, .rank = 4, .data = image, .data_len = 28 * 28 * sizeof(float)};
  velkor_nn_tensordef output = {.dims = {1, 1, 1, 10}, .rank = 4, .data = scores, .data_len = 10 * sizeof(float)};
  CHECK(velkor_nn_execute(env, graph, &input, 1, &output, 1));

  /* Deleting the graph needs the environment, so closing comes last. */
  CHECK(velkor_nn_delete(env, graph));
  return velkor_nn_close(env);
}
