/*
 * Reads the weights file into a Model in a single forward pass. The order of the read calls is the
 * file's format, so moving one shifts everything after it. Each read is checked for length, and
 * the file must end right after the last field.
 */
#include "examples/fashion/model.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "examples/fashion/network.h"

namespace fashion {
namespace {

using namespace vrek::testing;

class ModelReader {
 public:
  explicit ModelReader(const std::filesystem::path& path) : name_(path), file_(path, std::ios::binary) {
    if (!file_) throw std::runtime_error("cannot open " + name_);
  }

  Model read() {
    expect(read_array<char>(4) == std::vector{'F', 'M', 'N', '1'});
    // Braced initializers run in the order written, so the members must be listed as the file
    // stores them. The channels are passed separately because the depthwise filter ends in 1 yet
    // has 64 biases.
    Model model{.float_accuracy = read_array<float>(1).front(),
                .first = read_layer({3, 3, 1, 32}, 32),
                .second = read_layer({3, 3, 32, 64}, 64),
                .depthwise = read_layer({3, 3, 64, 1}, 64),
                .pointwise = read_layer({1, 1, 64, 64}, 64),
                .classifier = read_layer({1, 1, 7 * 7 * 64, kClassCount}, kClassCount),
                .sum = read_quantization()};
    expect(file_.peek() == EOF);
    return model;
  }

 private:
  Layer read_layer(const Dims& filter, size_t channels) {
    const TensorSpec weights{"fB", filter, read_quantization()};
    const Quantization output = read_quantization();
    return {HostTensor::from_storage(weights, read_array<uint8_t>(weights.element_count())),
            read_array<float>(channels), output};
  }

  Quantization read_quantization() {
    const auto quantization = read_array<Quantization>(1).front();
    // isnormal turns away zero, subnormals, infinities and NaN, which leaves only the sign to
    // check.
    expect(quantization.offset >= 0 && quantization.offset <= 255 && std::isnormal(quantization.step) &&
           quantization.step > 0);
    return quantization;
  }

  template <typename T>
  std::vector<T> read_array(size_t count) {
    std::vector<T> array(count);
    // A short read sets failbit, while one that stops exactly at the last byte leaves good() true.
    expect(file_.read(reinterpret_cast<char*>(array.data()), count * sizeof(T)).good());
    return array;
  }

  void expect(bool condition) const {
    if (!condition) throw std::runtime_error(name_ + " is damaged");
  }

  std::string name_;
  std::ifstream file_;
};

}  // namespace

Model read_model(const std::filesystem::path& path) { return ModelReader(path).read(); }

}  // namespace fashion
