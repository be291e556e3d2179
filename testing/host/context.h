// Plays the application processor: loads a context binary onto the DSP and executes its graphs, through nothing but
// the skeleton and shared memory.
//
//   const host::Context context(binary);
//   const host::Execution execution = context.prepare("classifier");
//   std::ranges::copy(image, execution.input<float>().begin());
//   host::require(execution.execute(), "the execution");
//   use(execution.output<float>());
#pragma once

#include <string_view>

#include "formats/context_blob/context_metadata.h"
#include "testing/host/execution.h"

namespace vrek::testing::host {

class Context {
 public:
  // Throws std::runtime_error if the binary is damaged or the DSP refuses it. The binary is not needed afterwards.
  explicit Context(std::span<const uint8_t> binary);
  Context(const Context&) = delete;
  ~Context();

  // What the host's requests name it by.
  uint64_t id() const { return id_; }

  // An empty name stands for the first graph.
  ExecutionPlan plan(std::string_view graphName = {}, uint32_t batches = 1) const;
  Execution prepare(std::string_view graphName = {}, uint32_t batches = 1) const {
    return Execution(plan(graphName, batches));
  }

 private:
  uint64_t id_;
  daxel::blob::ContextMetadata metadata_;
  std::vector<MappedBuffer> buffers_;
};

}  // namespace vrek::testing::host
