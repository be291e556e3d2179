/*
 * Builds two callables that share one ApiClient, made once beforehand so that its set-up stays out
 * of both runs. Each run creates a context and frees it again, so that contexts do not pile up
 * over repeats, and requires success of both calls.
 */
#include "bench/context_load.h"

#include <memory>
#include <utility>

#include "testing/api/api_client.h"

namespace vrek::bench {

Contest context_load(std::vector<uint8_t> binary) {
  // Shared ownership keeps the bytes alive after this function returns, for as long as a copy of
  // the callable exists.
  const auto loaded = std::make_shared<std::vector<uint8_t>>(std::move(binary));
  const auto client = std::make_shared<testing::ApiClient>();
  const auto load = [loaded, client] {
    const VrekInterface_Functions_t& api = client->api();
    Vrek_ContextHandle_t context = nullptr;
    require(api.contextCreateFromBinary(client->backend(), nullptr, nullptr, loaded->data(), loaded->size(), &context,
                                        nullptr) == VREK_SUCCESS,
            "the binary to load");
    require(api.contextFree(context, nullptr) == VREK_SUCCESS, "the context to go");
  };
  const auto create = [client] {
    const VrekInterface_Functions_t& api = client->api();
    Vrek_ContextHandle_t context = nullptr;
    require(api.contextCreate(client->backend(), nullptr, nullptr, &context) == VREK_SUCCESS, "a context to be made");
    require(api.contextFree(context, nullptr) == VREK_SUCCESS, "the context to go");
  };
  return {.ours = {.run = load}, .yardstick = {.run = create}};
}

}  // namespace vrek::bench
