// A job is all that a matrix-unit convolution works out before it runs: its kernel, and the record for that kernel.
#pragma once

#include <memory>

#include "kernels/matrix/conv_kernels.h"
#include "ops/conv/conv_flags.h"
#include "platform/graph_status.h"

namespace kivra {

namespace matrix {
class ConvRoom;
class WideWeightCache;
}  // namespace matrix

enum class ConvForm : uint8_t { Stride1, Stride2, Dilated, LowPower };

struct ConvRequest {
  ConvForm form;
  matrix::Generation generation;
  const Tensor& out;
  const Tensor& in;
  const Tensor& weights;
  const Tensor& table;
  ConvFlags flags = {};
  uint32_t dilation_height = 1;
  uint32_t dilation_width = 1;
};

class ConvJob {
 public:
  // A request that cannot be met makes a job that says so whenever it is run. A job that is `kept` for many executions
  // may widen its weights once, where that makes the sums faster, and holds the room that its sums work in, so that
  // its runs allocate nothing.
  explicit ConvJob(const ConvRequest& request, bool kept = false);

  // Whether the job was made for what `request` reads from its operands' values, the flags and the dilation. A job
  // made when the graph is compiled read them then, from operands that an execution may find holding other words.
  bool serves(const ConvRequest& request) const;

  // Computes the output rows from `first_row`, a multiple of 8, up to `end_row` of every image. `controls` may be null.
  GraphStatus run(Tensor& out, const Tensor& in, const Tensor& weights, const Tensor& table, const Tensor* controls,
                  uint32_t first_row = 0, uint32_t end_row = UINT32_MAX) const;

 private:
  void check(const ConvRequest& request, bool kept);
  void refuse(GraphStatus status, const char* reason);

  ConvFlags flags_;
  uint32_t dilation_height_, dilation_width_;
  matrix::KernelKind kind_;
  ConvKernel* kernel_;
  dulmar_params params_ = {};
  GraphStatus status_ = GraphStatus::Ok;
  const char* refusal_ = nullptr;
  std::shared_ptr<matrix::WideWeightCache> wide_;
  std::shared_ptr<matrix::ConvRoom> room_;
};

}  // namespace kivra
