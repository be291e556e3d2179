#include "testing/api/api_client.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace vrek::testing {
namespace {

void check(Vrek_ErrorHandle_t status) {
  if (status != VREK_SUCCESS) throw std::runtime_error("the backend answers " + std::to_string(status));
}

const VrekInterface_Functions_t& firstProvider() {
  const VrekInterface_t** providers = nullptr;
  uint32_t count = 0;
  check(VrekInterface_getProviders(&providers, &count));
  return providers[0]->functions;
}

Vrek_Tensor_t describe(ClientTensor& tensor, uint32_t id, Vrek_TensorType_t role) {
  return {.version = VREK_TENSOR_VERSION_1,
          .id = id,
          .type = role,
          .dataType = tensor.type,
          .rank = static_cast<uint32_t>(tensor.dims.size()),
          .dimensions = tensor.dims.data(),
          .clientBuf = {tensor.data.data(), static_cast<uint32_t>(tensor.data.size())}};
}

}  // namespace

ApiClient::ApiClient(std::chrono::microseconds limit, Vrek_LogHandle_t log) : api_(firstProvider()) {
  check(api_.backendCreate(log, nullptr, &backend_));
  if (limit.count() == 0) return;
  const VrekSignal_Config_t timeout{.option = VREK_SIGNAL_CONFIG_OPTION_TIMEOUT,
                                    .timeoutUs = static_cast<uint64_t>(limit.count())};
  const VrekSignal_Config_t* configs[] = {&timeout, nullptr};
  check(api_.signalCreate(backend_, configs, &signal_));
}

ApiClient::~ApiClient() { api_.backendFree(backend_); }

Vrek_ErrorHandle_t ApiClient::load(std::span<const uint8_t> binary, const char* graphName) {
  unload();
  Vrek_ContextHandle_t context = {};
  const Vrek_ErrorHandle_t status =
      api_.contextCreateFromBinary(backend_, {}, nullptr, binary.data(), binary.size(), &context, {});
  if (status != VREK_SUCCESS) return status;
  context_ = context;
  return api_.graphRetrieve(context_, graphName, &graph_);
}

void ApiClient::unload() {
  if (context_) check(api_.contextFree(std::exchange(context_, {}), {}));
}

Vrek_ErrorHandle_t ApiClient::execute(ClientTensor& input, ClientTensor& output) const {
  const Vrek_Tensor_t in = describe(input, 1, VREK_TENSOR_TYPE_APP_WRITE);
  Vrek_Tensor_t out = describe(output, 2, VREK_TENSOR_TYPE_APP_READ);
  return api_.graphExecute(graph_, &in, 1, &out, 1, {}, signal_);
}

}  // namespace vrek::testing
