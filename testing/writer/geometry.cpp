/*
 * Turns a tensor's type code and sizes into the place of each element in storage. The code's last
 * letter picks the element type, and the letters before it, with the element's size, pick a layout
 * string. The constructor parses that string into digits, from which come the padded extents, the
 * block size and the byte offsets. Shapes and scalars return early and have no digits.
 */
#include "testing/writer/geometry.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <numeric>
#include <sstream>
#include <stdexcept>

namespace vrek::testing {
namespace {

// The order of a layout lists the digits of an element's position, most significant first. A digit is an axis (a to f)
// and how many values it takes; without a number it takes all that the lower digits of its axis leave. In a blocked
// layout a bar separates the block's index from the position inside the block.
struct Layout {
  std::string_view family;  // The type code in lower case, less its element letter.
  size_t element_bytes;     // 0 for any.
  std::string_view order;
};

// The first entry that fits both family and element size wins, so a family may appear several
// times. Digits after a bar all carry a number, which makes the block size independent of the
// tensor's sizes.
constexpr Layout kLayouts[] = {
    {"f", 0, "a b c d"},
    {"f5", 0, "a b c d e"},
    {"f6", 0, "a b c d e f"},
    {"q", 0, "a b c d"},
    {"c", 1, "a b c d | b8 c8 d32"},
    {"ch", 1, "a b c d | b8 c2 d32 c4"},
    {"c", 2, "a b c d | b8 c2 d32 c2"},
    {"c", 4, "a b c d | b8 c2 d32"},
    {"c4#", 1, "a b c d | b8 c2 d32 c4"},
    {"c#", 1, "a b c d | b4 c4 d32 b2 c2"},
    {"w", 1, "a b c d | b2 c32 d32"},
    {"w", 4, "a b c d | b2 c8 d32"},
    {"w#", 1, "a b c d | c16 d32 b2 c2"},
    {"w1", 2, "a b c d | c16 d32 c2"},
    {"a;4", 2, "a b c | d c2 d32 c2"},
    {"a;8", 2, "a b c | d c4 d32 c2"},
    {"xw", 1, "d c a b c8 d32 c4"},
    {"xs", 1, "c d a b c8 d32 c4"},
    {"xp", 1, "d a b c d32 c4"},
    {"xd", 1, "d a b c d2 c8 d32 c4"},
    {"xw", 2, "d c a b c16 d32 c2"},
    {"xp", 2, "d a b c d32 c2"},
};
// Compared with its case intact, before the table: "xdB" takes this order, while "xdb" falls
// through to the "xd" entry.
constexpr std::string_view kDepthwiseWeightsType = "xdB";
constexpr std::string_view kDepthwiseWeightsOrder = "d c a b c32 b4";

Element element_of(std::string_view type) {
  const bool is_weights = std::tolower(type.front()) == 'x';
  switch (type.back()) {
    case 'B':
      return Element::kUint8;
    case 'b':
      return Element::kInt8;
    case 'H':
      return Element::kUint16;
    case 'h':
      return Element::kInt16;
    case 'i':
    case 's':
    case 't':
      return Element::kInt32;
    case 'l':
      return Element::kInt64;
    case 'e':
    case 'w':
      return Element::kFloat16;
    case 'g':
      return Element::kBFloat16;
    case 'f':
      return is_weights ? Element::kBFloat16 : Element::kFloat32;
  }
  throw std::invalid_argument("no element type in the code " + std::string(type));
}

std::string_view order_of(std::string_view type, size_t element_bytes) {
  if (type == kDepthwiseWeightsType) return kDepthwiseWeightsOrder;
  std::string family(type.substr(0, type.size() - 1));
  for (char& letter : family) letter = static_cast<char>(std::tolower(letter));
  for (const Layout& layout : kLayouts) {
    if (layout.family == family && (layout.element_bytes == 0 || layout.element_bytes == element_bytes)) {
      return layout.order;
    }
  }
  throw std::invalid_argument("no layout in the code " + std::string(type));
}

size_t product(const Dims& dims) { return std::accumulate(dims.begin(), dims.end(), size_t{1}, std::multiplies()); }

}  // namespace

// Padding, extent and shape flags are not carried over and return to their defaults.
TensorSpec TensorSpec::as(std::string other_type) const { return {std::move(other_type), dims, quant}; }

size_t TensorSpec::element_count() const { return product(dims); }

Geometry::Geometry(const TensorSpec& spec) {
  if (spec.type.size() < 2) throw std::invalid_argument("not a tensor type: " + spec.type);
  if (spec.type.front() == 's') {
    kind_ = Kind::kShape;
    return;
  }
  element_ = element_of(spec.type);
  if (spec.type.front() == 'n') {
    kind_ = Kind::kScalar;
    return;
  }
  // Of the codes stored as kInt32, 's' counts as quantized, while 'i' and 't' do not.
  quantized_ = std::string_view("BbHhs").find(spec.type.back()) != std::string_view::npos;
  in_vtcm_ = std::isupper(spec.type.front());
  kind_ = Kind::kContiguous;
  // Needs element_ to be set, since element_bytes() reads it to choose among layouts of one
  // family.
  lay_out(spec, order_of(spec.type, element_bytes()));
}

// Digits are read most significant first but sized from the last one back, because a digit's unit
// is the product of the lower radices of its axis. For "CB" with sizes 1, 8, 16, 64, the block
// takes 8 x 8 x 32 = 2048 elements; the digits before the bar then get radices 1, 1, 2, 2, so
// there are 4 blocks.
void Geometry::lay_out(const TensorSpec& spec, std::string_view order) {
  size_t rank = 0;
  size_t first_digit_in_block = 0;
  std::istringstream words{std::string(order)};
  for (std::string word; words >> word;) {
    if (word == "|") {
      kind_ = Kind::kBlocked;
      first_digit_in_block = digits_.size();
      continue;
    }
    digits_.push_back({size_t(word[0] - 'a'), 1, word.size() > 1 ? uint32_t(std::stoul(word.substr(1))) : 0});
    rank = std::max(rank, digits_.back().axis + 1);
  }
  if (spec.dims.size() != rank) throw std::invalid_argument("wrong rank for a tensor of type " + spec.type);

  pad_ = spec.pad;
  pad_.resize(rank);
  extent_.assign(rank, 1);
  for (auto digit = digits_.rbegin(); digit != digits_.rend(); ++digit) {
    const size_t axis = digit->axis;
    digit->unit = extent_[axis];
    if (digit->radix == 0) {
      // An explicit extent replaces padding plus size, and is rounded up in the same way: 40 over
      // a unit of 32 gives radix 2 and a final extent of 64.
      const uint32_t least = spec.extent.empty() ? pad_[axis] + spec.dims[axis] : spec.extent.at(axis);
      digit->radix = (least + digit->unit - 1) / digit->unit;
    }
    extent_[axis] *= digit->radix;
  }

  block_elements_ = 1;
  for (size_t i = first_digit_in_block; i < digits_.size(); ++i) block_elements_ *= digits_[i].radix;
}

size_t Geometry::element_bytes() const {
  switch (element_) {
    case Element::kUint8:
    case Element::kInt8:
      return 1;
    case Element::kInt32:
    case Element::kFloat32:
      return 4;
    case Element::kInt64:
      return 8;
    default:
      return 2;
  }
}

size_t Geometry::storage_bytes() const { return kind_ == Kind::kShape ? 0 : product(extent_) * element_bytes(); }

size_t Geometry::block_bytes() const { return block_elements_ * element_bytes(); }

size_t Geometry::block_count() const {
  if (kind_ != Kind::kBlocked) return 1;
  return block_elements_ == 0 ? 0 : product(extent_) / block_elements_;
}

// For "CB" with sizes 1, 8, 16, 64, index (0, 3, 9, 40) lies in block 1 * 2 + 1 = 3, at 3 * 256 +
// 1 * 32 + 8 = 808 inside it, so at byte 6952.
size_t Geometry::byte_offset(const Index& index) const {
  size_t position = 0;
  for (const auto& [axis, unit, radix] : digits_) {
    // The sum is unsigned: a coordinate that reaches below the padding wraps to a huge number, and
    // the one check catches both ends.
    const uint32_t coordinate = index[axis] + pad_[axis];
    if (coordinate >= extent_[axis]) throw std::out_of_range("index outside the tensor's storage");
    position = position * radix + coordinate / unit % radix;
  }
  return position * element_bytes();
}

}  // namespace vrek::testing
