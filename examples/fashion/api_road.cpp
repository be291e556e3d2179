// Running a context binary through the Vrek API. This is the file to copy: it needs only the public headers, and
// fashion.bin, which `./dev example --save FOLDER` writes, is a binary to run.
#include <vrek/interface.h>

#include <array>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

namespace fashion {
namespace {

// What the context binary gives its graph: a picture of 28 × 28 floats as tensor 1, the scores of 10 classes as
// tensor 2 (network.h says the same to the rest of the example).
constexpr char kGraphName[] = "fashion";
constexpr uint32_t kImageSide = 28;
constexpr uint32_t kClassCount = 10;
using Image = std::array<float, kImageSide * kImageSide>;
using Scores = std::array<float, kClassCount>;
using OnScores = std::function<void(const Scores&)>;

void check(Vrek_ErrorHandle_t status, const std::string& what) {
  if (status != VREK_SUCCESS) throw std::runtime_error(what + " failed with status " + std::to_string(status));
}

// The id and the dimensions are those that the context binary gives the tensor. The fields left alone keep their zeros,
// which mean none: no name, the flat format, no quantization.
Vrek_Tensor_t float_tensor(uint32_t id, Vrek_TensorType_t role, std::span<uint32_t> dimensions, std::span<float> data) {
  Vrek_Tensor_t tensor{};
  tensor.version = VREK_TENSOR_VERSION_1;
  tensor.id = id;
  tensor.type = role;
  tensor.dataType = VREK_DATATYPE_FLOAT_32;
  tensor.rank = static_cast<uint32_t>(dimensions.size());
  tensor.dimensions = dimensions.data();
  tensor.memType = VREK_TENSORMEMTYPE_RAW;
  tensor.clientBuf = {data.data(), static_cast<uint32_t>(data.size_bytes())};
  return tensor;
}

}  // namespace

// Classifies the images one at a time, and throws std::runtime_error when a call fails.
void classify_through_api(std::span<const uint8_t> binary, std::span<const Image> images, const OnScores& on_scores) {
  const VrekInterface_t** providers = nullptr;
  uint32_t provider_count = 0;
  check(VrekInterface_getProviders(&providers, &provider_count), "getProviders");
  const VrekInterface_Functions_t& api = providers[0]->functions;

  Vrek_BackendHandle_t backend = {};
  Vrek_ContextHandle_t context = {};
  Vrek_GraphHandle_t graph = {};
  check(api.backendCreate(/*log*/ {}, /*configs*/ nullptr, &backend), "backendCreate");
  check(api.contextCreateFromBinary(backend, /*device*/ {}, /*configs*/ nullptr, binary.data(), binary.size(), &context,
                                    /*profile*/ {}),
        "contextCreateFromBinary");
  check(api.graphRetrieve(context, kGraphName, &graph), "graphRetrieve");

  uint32_t image_dimensions[] = {1, kImageSide, kImageSide, 1};
  uint32_t score_dimensions[] = {1, 1, 1, kClassCount};
  for (Image image : images) {
    Scores scores;
    const Vrek_Tensor_t input = float_tensor(1, VREK_TENSOR_TYPE_APP_WRITE, image_dimensions, image);
    Vrek_Tensor_t output = float_tensor(2, VREK_TENSOR_TYPE_APP_READ, score_dimensions, scores);
    check(api.graphExecute(graph, &input, 1, &output, 1, /*profile*/ {}, /*signal*/ {}), "graphExecute");
    on_scores(scores);
  }

  check(api.contextFree(context, /*profile*/ {}), "contextFree");
  check(api.backendFree(backend), "backendFree");
}

}  // namespace fashion
