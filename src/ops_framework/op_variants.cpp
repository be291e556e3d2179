#include "ops_framework/op_variants.h"

#include <memory>

#include "ops_framework/bound_variant.h"

namespace kivra {
namespace {

bool is_registered(const BoundVariant& variant) {
  const auto entry = find_op_deserializer(variant.key());
  const BoundVariant* known = entry ? BoundVariant::of(entry->deserializer) : nullptr;
  return known && known->function().run == variant.function().run;
}

void register_signature(const OpVariant& row, std::string_view signature) {
  auto variant = std::make_unique<const BoundVariant>(row.function, signature, row.flags);
  if (is_registered(*variant)) return;
  deserialize_op_register(variant->key(), variant->deserializer());
  variant.release();  // The registry refers to it for good.
}

}  // namespace

OpRegistration::OpRegistration(std::span<const OpVariant> variants) {
  for (const OpVariant& row : variants) {
    for (const char* pattern : row.signatures) {
      for (const std::string& signature : expand_signature_pattern(pattern)) register_signature(row, signature);
    }
  }
}

}  // namespace kivra
