// The trained network, as train.py stores it in weights.bin, little-endian:
//
//   "FMN1"; the accuracy of the float network; the five layers; the quantization of the residual sum
//   layer:         quantization of the weights; of the output; 8-bit weights [rows, columns, inputs, outputs]; biases
//   quantization:  int32 zero offset; float step
#pragma once

#include <filesystem>
#include <vector>

#include "testing/writer/host_tensor.h"

namespace fashion {

struct Layer {
  vrek::testing::HostTensor weights;
  std::vector<float> biases;
  vrek::testing::Quantization output;
};

struct Model {
  float float_accuracy;
  Layer first;
  Layer second;
  Layer depthwise;
  Layer pointwise;
  Layer classifier;
  vrek::testing::Quantization sum;
};

// Throws std::runtime_error if the file is missing or damaged.
Model read_model(const std::filesystem::path& path);

}  // namespace fashion
