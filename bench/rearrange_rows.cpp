// Rearrangements of 56x56x128 activations: transposes that the host reduced to a record, and shuffles.

#include <dnnl.hpp>

#include "bench/onednn.h"
#include "bench/timed_ops.h"
#include "testing/records/host_records.h"

namespace vrek::bench {
namespace {

using namespace testing;

constexpr uint32_t kSide = 56, kChannels = 128;

// Channels innermost to channels outermost, as a blocked transpose of pixels against channels.
Contest pixels_to_planes() {
  const HostTensor in = HostTensor::random({"fB", {1, kSide, kSide, kChannels}}, 1);
  const Dims planes = {1, kChannels, kSide, kSide};
  GraphWriter graph;
  const TensorId record = graph.constant(TransposeRecord::matrix(kSide * kSide, kChannels, 1, 1, planes).record());
  const TensorId order = graph.constant(HostTensor::from_values({"fi", {1, 1, 1, 4}}, {0, 3, 1, 2}));
  const TensorId out = graph.op("Transpose_impl@fB*2.fi.t", {"fB", planes}, {graph.preset(in), record, order});
  const auto check = [&](const Inspection& run) {
    const HostTensor result = run[out];
    bool same = true;
    for_each_index(planes, [&](const Index& o) { same = same && result.code(o) == in.code({0, o[2], o[3], o[1]}); });
    require(same, "each channel becomes a plane");
  };
  using dnnl::memory;
  const memory source = dnnl_operand(dnnl_activations(kSide, kSide, kChannels));
  const memory destination =
      dnnl_operand({{1, kChannels, kSide, kSide}, memory::data_type::u8, memory::format_tag::nchw});
  const dnnl::reorder::primitive_desc chosen(source, destination);
  return {time_ops(graph, check),
          time_dnnl({{dnnl::reorder(chosen), {{DNNL_ARG_FROM, source}, {DNNL_ARG_TO, destination}}}})};
}

// Two groups of 64 channels woven together, in 8-bit blocks.
Contest channel_shuffle() {
  const HostTensor in = HostTensor::random({"CB", {1, kSide, kSide, kChannels}}, 1);
  GraphWriter graph;
  const TensorId groups = graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {2}));
  const TensorId out = graph.op("ChannelShuffle.opt@CB*2.t", in.spec(), {graph.preset(in), groups});
  const auto check = [&](const Inspection& run) {
    const HostTensor result = run[out];
    bool same = true;
    for_each_index(in.dims(), [&](const Index& o) {
      same = same && result.code(o) == in.code({0, o[1], o[2], (o[3] % 2) * 64 + o[3] / 2});
    });
    require(same, "the groups interleave");
  };
  return {time_ops(graph, check), time_memcpy(in.storage().size())};
}

// Each 2 x 2 block of output pixels from the four quarters of one input pixel's channels, in 8-bit blocks.
Contest depth_to_space() {
  const HostTensor in = HostTensor::random({"CB", {1, kSide, kSide, kChannels}}, 1);
  const Dims wide = {1, 2 * kSide, 2 * kSide, kChannels / 4};
  GraphWriter graph;
  const TensorId block = graph.constant(HostTensor::from_values({"fi", {1, 1, 1, 2}}, {2, 2}));
  const TensorId mode = graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 1}}, {0}));
  const TensorId out = graph.op("x2s_opt@CB*2.fi.t", {"CB", wide}, {graph.preset(in), block, mode});
  const auto check = [&](const Inspection& run) {
    const HostTensor result = run[out];
    bool same = true;
    for_each_index(wide, [&](const Index& o) {
      const int plane = (o[1] % 2) * 2 + o[2] % 2;
      same = same && result.code(o) == in.code({0, o[1] / 2, o[2] / 2, plane * int(kChannels / 4) + o[3]});
    });
    require(same, "each quarter of the channels fills one pixel of the block");
  };
  return {time_ops(graph, check), time_memcpy(in.storage().size())};
}

const RowGroup kRearrangeRows(
    42, {
            {"record transpose nhwc to nchw, 8-bit 56x56x128", "oneDNN u8 reorder", 0.6, pixels_to_planes},
            {"channel shuffle of 2 groups, 8-bit blocked 56x56x128", "memcpy", 3, channel_shuffle},
            {"depth to space 2x2, 8-bit blocked 56x56x128", "memcpy", 3, depth_to_space},
        });

}  // namespace
}  // namespace vrek::bench
