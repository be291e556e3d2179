#include "tensors/tensor_type.h"

#include <algorithm>
#include <utility>

namespace kivra {
namespace {

// The top digit of both identity words.
constexpr uint32_t kConcreteClass = 0x10000000;
constexpr uint32_t kShapeClass = 0x20000000;
constexpr uint32_t kScalarClass = 0x30000000;

uint32_t class_bits(const TensorType& type) {
  if (type.layout.has_storage()) return kConcreteClass;
  if (type.is_shape()) return kShapeClass;
  return type.is_scalar() ? kScalarClass : 0;
}

uint32_t placement_bits(const TensorType& type) {
  return static_cast<uint32_t>(type.memory_class) << 16 | type.layout.rank << 8 | static_cast<uint32_t>(type.dtype);
}

uint32_t layout_category(const Layout& layout) {
  constexpr uint32_t kWeights = 6;
  constexpr uint32_t kCrouton = 7;
  constexpr uint32_t kSingular = 12;
  if (layout.is_indirect()) return kCrouton;
  if (layout.is_singular()) return kSingular;
  return layout.kind == LayoutKind::Weights ? kWeights : 0;
}

using CodeEntry = std::pair<std::string_view, Tdefs>;

constexpr auto kTypesByCode = [] {
  std::array<CodeEntry, kTensorTypes.size()> entries;
  std::ranges::transform(kTensorTypes, entries.begin(), [](const auto& type) { return CodeEntry{type.code, type.id}; });
  std::ranges::sort(entries);
  return entries;
}();
static_assert(std::ranges::adjacent_find(kTypesByCode, {}, &CodeEntry::first) == kTypesByCode.end());

// Codes that only occur in signatures, or are reserved for types that do not exist.
constexpr std::pair<std::string_view, const char*> kOtherCodes[] = {
    {"t", "Tensor"},
    {"t*", "Vector<Tensor *>"},
    {"nl", "TensorScalar<NN_INT64_T>"},
    {"xwB", "ConcreteTensor<Tdefs::UWeights>"},
    {"XdB", "ConcreteTensor<Tdefs::dwUWeights_TCM>"},
};

std::string full_name(std::string_view code) {
  if (const TensorType* type = find_tensor_type(code)) {
    return type->layout.has_storage() ? std::string("ConcreteTensor<Tdefs::") + type->name + ">" : type->name;
  }
  if (const Layout* layout = find_generic_layout(code)) return std::string("LayoutTensor<Ldefs::") + layout->name + ">";
  for (const auto& [other_code, name] : kOtherCodes) {
    if (other_code == code) return name;
  }
  return {};
}

}  // namespace

uint32_t TensorType::tensor_info() const {
  constexpr uint32_t kHasStorage = 0x10;
  return class_bits(*this) | (layout.has_storage() ? placement_bits(*this) | kHasStorage : 0);
}

uint32_t TensorType::format_code() const {
  if (layout.is_fake()) return 0;
  const uint32_t size_log2 = is_shape() ? 0 : std::countr_zero(layout.element_bytes);
  return class_bits(*this) | layout_category(layout) << 18 | uint32_t{is_quantized(dtype)} << 17 | size_log2 << 6 |
         placement_bits(*this);
}

const TensorType* find_tensor_type(std::string_view code) {
  const auto found = std::ranges::lower_bound(kTypesByCode, code, {}, &CodeEntry::first);
  return found != kTypesByCode.end() && found->first == code ? &tensor_type(found->second) : nullptr;
}

const Layout* find_generic_layout(std::string_view code) {
  for (const Layout& layout : kLayouts) {
    if (layout.generic_code && layout.generic_code == code) return &layout;
  }
  return nullptr;
}

std::string code_to_type_name(std::string_view code) {
  const std::string name = full_name(code);
  return name.empty() ? name : "CODE_TO_TENSORTYPE:" + std::string(code) + " " + name;
}

}  // namespace kivra
