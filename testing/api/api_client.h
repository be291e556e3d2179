// A backend of its own, and in it one context binary at a time with one graph of one input and one output.
#pragma once

#include <vrek/interface.h>

#include <chrono>
#include <span>
#include <vector>

namespace vrek::testing {

// For a tensor of a context that ContextContents::addGraph has described.
struct ClientTensor {
  Vrek_DataType_t type;
  std::vector<uint32_t> dims;
  std::span<std::byte> data;
};

class ApiClient {
 public:
  // With a limit, every execution is bounded by a timed signal. The backend logs to `log`, or with none only errors.
  // Throws std::runtime_error if there is no backend.
  explicit ApiClient(std::chrono::microseconds limit = {}, Vrek_LogHandle_t log = {});
  ApiClient(const ApiClient&) = delete;
  ~ApiClient();

  // Frees the context that was loaded before. The binary must stay for as long as its context does.
  Vrek_ErrorHandle_t load(std::span<const uint8_t> binary, const char* graphName);
  void unload();

  Vrek_ErrorHandle_t execute(ClientTensor& input, ClientTensor& output) const;

  const VrekInterface_Functions_t& api() const { return api_; }
  Vrek_BackendHandle_t backend() const { return backend_; }
  Vrek_ContextHandle_t context() const { return context_; }
  Vrek_GraphHandle_t graph() const { return graph_; }

 private:
  const VrekInterface_Functions_t& api_;
  Vrek_BackendHandle_t backend_ = {};
  Vrek_SignalHandle_t signal_ = {};
  Vrek_ContextHandle_t context_ = {};
  Vrek_GraphHandle_t graph_ = {};
};

}  // namespace vrek::testing
