// Ops that pick elements out of a tensor: the best k of every row, the coordinates of the non-zero elements, and the
// regions of interest of a feature map, in their forms for tensors of any type.
//
//   GraphWriter graph;
//   const TopK best = top_k(graph, graph.input(spec), 5);
//   check_bit_exact(graph, best.indices, graph.constant(expected));
#pragma once

#include <array>
#include <string>
#include <vector>

#include "testing/writer/graph_writer.h"

namespace vrek::testing {

struct TopK {
  TensorId values;   // in the input's type, k a row
  TensorId indices;  // 32-bit, k a row
};

// The k largest (or smallest) elements of every row along depth, best first, with their depth indices.
inline TopK top_k(GraphWriter& graph, TensorId in, int32_t k, bool smallest = false) {
  TensorSpec values = graph.spec(in);
  values.dims.resize(4, 1);
  values.dims[3] = static_cast<uint32_t>(k);
  values.pad = {}, values.extent = {};
  TensorSpec indices{"fi", values.dims};
  const std::vector<TensorId> outputs =
      graph.op_with_outputs(smallest ? "TopK_smallest@t.fi.t.fi" : "TopK@t.fi.t.fi", {values, indices},
                            {in, graph.constant(HostTensor::from_values({"fi", {1, 1, 1, 1}}, {double(k)}))});
  return {outputs[0], outputs[1]};
}

// The last `columns` coordinates of each non-zero element, a row each, -1 in the rows left over.
inline TensorId non_zero(GraphWriter& graph, TensorId in, uint32_t rows, uint32_t columns) {
  return graph.op("NonZero.ref@t*2", {"fi", {1, 1, rows, columns}}, {in});
}

struct RegionsOfInterest {
  std::vector<std::array<float, 4>> boxes;  // x1, y1, x2, y2 in image units
  std::vector<int32_t> batches;             // of each box
  float height_ratio = 1, width_ratio = 1;  // image units a cell of the map
  int32_t samples = 0;                      // a bin's along each axis, or 0 for as many as its size asks
};

// Every box of a feature map resampled to a grid of `bins` cells, each the average of its bilinear samples: `out`
// gives the type and the grid, [boxes, rows, columns, channels].
inline TensorId roi_align(GraphWriter& graph, TensorId map, const RegionsOfInterest& rois, const TensorSpec& out) {
  std::vector<double> corners, batches(rois.batches.begin(), rois.batches.end());
  for (const auto& box : rois.boxes) corners.insert(corners.end(), box.begin(), box.end());
  const auto words = [&](std::vector<double> values) {
    return graph.constant(HostTensor::from_values({"fi", {1, 1, 1, static_cast<uint32_t>(values.size())}}, values));
  };
  const TensorId boxes =
      graph.constant(HostTensor::from_values({"ff", {1, 1, static_cast<uint32_t>(rois.boxes.size()), 4}}, corners));
  const TensorId ratios =
      graph.constant(HostTensor::from_values({"ff", {1, 1, 1, 2}}, {rois.height_ratio, rois.width_ratio}));
  return graph.op("RoiAlign@t*3.fi.t.fi*2", out,
                  {map, boxes, words(batches), ratios, words({double(rois.samples)}), words({double(rois.samples)})});
}

}  // namespace vrek::testing
