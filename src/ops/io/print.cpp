// Debugging ops that write a tensor's values to the log. Dimensions before the last four count towards the batch.
#include <algorithm>
#include <cstdio>

#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"
#include "tensors/tensor_map.h"

namespace kivra {
namespace {

constexpr char kSource[] = "pprint";

// A shape has no elements, whatever the sizes that it lists, and those may run to billions.
Index4 printed_sizes(const Tensor& in) { return in.type().is_shape() ? Index4() : sizes_of(in); }

void pprint(const Tensor& in) {
  KIVRA_DEBUG(kSource, 20, "pprint execute\n");
  KIVRA_DEBUG(kSource, 21, "in addr=%p\n", address_of(in));
  KIVRA_DEBUG(kSource, 22, "in rank=%zu %s\n", in.rank(), dims_text(sizes_of(in)).c_str());
  size_t next = 0;
  for_each_index(printed_sizes(in), [&](Coord b, Coord h, Coord w, Coord d) {
    const float value = in.get_float(next++);
    KIVRA_LOG(VELKOR_LOG_WARNING, kSource, 28, "[%s]: %f\n", dims_text(Index4{b, h, w, d}).c_str(), value);
  });
}

struct PrintControl {
  int32_t label;
  int32_t level;
  uint32_t wrap;  // Channels on one line, or 0 for all.
  int32_t precision;
};

PrintControl read_control(const Tensor& control) {
  constexpr int32_t kMostDecimals = 149;  // No float has more, and a graph could ask for billions.
  const auto word = [&](size_t index) { return truncate_to<int32_t>(scalar<float>(control, index)); };
  return {word(0), word(1), static_cast<uint32_t>(word(2)), std::min(word(3), kMostDecimals)};
}

// Prints nested brackets in fragments, all of which reach the log whatever its level.
class MatrixPrinter {
 public:
  MatrixPrinter(const Tensor& in, const PrintControl& control)
      : in_(in), control_(control), sizes_(printed_sizes(in)), field_width_(longest_value() + kGapBetweenValues) {}

  void print() {
    // An empty tensor may claim any number of rows, since they take no memory.
    const Coord batches = sizes_.volume() == 0 ? 0 : sizes_.batch;
    for (Coord b = 0; b < batches; ++b) {
      put("\n[");
      for (Coord h = 0; h < sizes_.height; ++h) {
        put("\n  [");
        for (Coord w = 0; w < sizes_.width; ++w) print_pixel();
        put("\n  ]");
      }
      put("\n]");
    }
    put("\n\n");
  }

 private:
  static constexpr int kGapBetweenValues = 2;

  int longest_value() const {
    int longest = 0;
    for (size_t i = 0; i < sizes_.volume(); ++i) {
      longest = std::max(longest, std::snprintf(nullptr, 0, "%.*f", control_.precision, in_.get_float(i)));
    }
    return longest;
  }

  void print_pixel() {
    const bool wraps = control_.wrap != 0 && sizes_.depth > control_.wrap;
    put(wraps ? "\n    [" : "\n    ");
    for (Coord d = 0; d < sizes_.depth; ++d) {
      if (wraps && d % control_.wrap == 0) put("\n      ");
      vrekdsp_log(control_.level, "%*.*f", field_width_, control_.precision, in_.get_float(next_++));
    }
    if (wraps) put("\n    ]");
  }

  void put(const char* fragment) const { vrekdsp_log(control_.level, "%s", fragment); }

  const Tensor& in_;
  PrintControl control_;
  Index4 sizes_;
  int field_width_;
  size_t next_ = 0;
};

void pprint_id(const Tensor& in, const Tensor& control_words) {
  const PrintControl control = read_control(control_words);
  KIVRA_LOG(control.level, kSource, 50, "printing #%d (rank=%zu %s)\n", control.label, in.rank(),
            dims_text(sizes_of(in)).c_str());
  MatrixPrinter(in, control).print();
}

// The lower bit means something to the host only.
constexpr uint32_t kPrintFlags = op_flags::kVector | 0x2;

constexpr OpVariant kVariants[] = {
    {op<pprint>, {"PPrint@t"}, kPrintFlags},
    {op<pprint_id>, {"PPrint_id@t.fi"}, kPrintFlags},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
