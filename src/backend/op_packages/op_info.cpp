/*
 * Builds the set of operations of the default package from a fixed table of names. The order of
 * the table has no effect on the result, because the set sorts its entries and drops repeated
 * ones. Names are compared exactly, with their case, so "UnPack" and "Unpack" would be two
 * operations.
 */
#include "backend/op_packages/op_info.h"

#include <vrek/op_package.h>

namespace vrek::daxel {
namespace {

// clang-format off
constexpr const char* kBuiltInOperations[] = {
    "Argmax", "Argmin", "BatchToSpace", "Batchnorm", "Buffer", "Cast", "ChannelShuffle", "Concat", "Conv2d", "Conv3d",
    "Convert", "CreateSparse", "CumulativeSum", "DepthToSpace", "DepthWiseConv2d", "Dequantize", "DetectionOutput",
    "ElementWiseAbs", "ElementWiseAdd", "ElementWiseAnd", "ElementWiseAsin", "ElementWiseAtan", "ElementWiseBinary",
    "ElementWiseCeil", "ElementWiseCos", "ElementWiseDivide", "ElementWiseEqual", "ElementWiseExp", "ElementWiseFloor",
    "ElementWiseFloorDiv", "ElementWiseGreater", "ElementWiseGreaterEqual", "ElementWiseLess", "ElementWiseLessEqual",
    "ElementWiseLog", "ElementWiseMaximum", "ElementWiseMinimum", "ElementWiseMod", "ElementWiseMultiply",
    "ElementWiseMux", "ElementWiseNeg", "ElementWiseNeuron", "ElementWiseNot", "ElementWiseNotEqual", "ElementWiseOr",
    "ElementWisePower", "ElementWiseRound", "ElementWiseRsqrt", "ElementWiseSelect", "ElementWiseSign",
    "ElementWiseSin", "ElementWiseSquareRoot", "ElementWiseSquaredDifference", "ElementWiseSubtract",
    "ElementWiseUnary", "ElementWiseXor", "Elu", "ExpandDims", "ExtractGlimpse", "ExtractPatches", "FullyConnected",
    "Gather", "GatherElements", "GatherNd", "Gelu", "GetSparseIndices", "GetSparseValues", "GridSample", "GroupNorm",
    "GroupQueryAttention", "Gru", "HadamardTransform", "HardSwish", "InstanceNorm", "IsInf", "IsNan", "L2Norm",
    "LayerNorm", "LogSoftmax", "Logit", "Lrn", "Lstm", "MatMul", "MultiClassNms", "NonMaxSuppression", "NonZero",
    "Nv12ToRgb", "OneHot", "Pack", "Pad", "PoolAvg2d", "PoolAvg3d", "PoolMax2d", "Prelu", "Quantize",
    "RandomNormalLike", "RandomUniformLike", "ReduceMax", "ReduceMean", "ReduceMin", "ReduceSum", "Relu", "Relu1",
    "Relu6", "ReluMinMax", "Reshape", "Resize", "ResizeBilinear", "ResizeNearestNeighbor", "RmsNorm", "RoiAlign",
    "RotaryEmbedding", "ScatterElements", "ScatterNd", "Sigmoid", "Softmax", "SpaceToBatch", "SpaceToDepth",
    "SparseToDense", "Split", "Squeeze", "Stft", "StridedSlice", "Tanh", "Tile", "TopK", "Transpose", "TransposeConv2d",
    "TransposeConv3d", "UnPack",
};
// clang-format on

}  // namespace

// Each call builds a new set that belongs to the caller, who may add to it:
// vrekOpPackageManager::getOpInfoSet starts from it and inserts the operations of the registered
// packages.
OpInfoSet getBuiltInOperations() {
  OpInfoSet operations;
  // The entry's backend is left to its default member value. Package and backend are thus the same
  // throughout, and the operation name alone decides the order: "Relu", "Relu1", "Relu6",
  // "ReluMinMax", as digits sort before letters.
  for (const char* operation : kBuiltInOperations) operations.insert({VREK_DEFAULT_OP_PACKAGE_NAME, operation});
  return operations;
}

}  // namespace vrek::daxel
