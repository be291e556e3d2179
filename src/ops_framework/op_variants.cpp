#include "ops_framework/op_variants.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ops_framework/bound_variant.h"

namespace kivra {
namespace {

// Every variant that the registry has held. One that gave way to a firm claim may still serve graphs that use it.
void keep(std::unique_ptr<const BoundVariant> variant) {
  static std::mutex& mutex = *new std::mutex;
  static auto& variants = *new std::vector<std::unique_ptr<const BoundVariant>>;
  const std::lock_guard lock(mutex);
  variants.push_back(std::move(variant));
}

void register_signature(const OpVariant& row, std::string_view signature, const OpClaim& claim) {
  auto variant = std::make_unique<const BoundVariant>(row.function, signature, row.flags);
  const auto entry = find_op_deserializer(variant->key());
  const BoundVariant* known = entry ? BoundVariant::of(entry->deserializer) : nullptr;
  if (known && known->function().run == variant->function().run && (claim.fallback || !entry->fallback)) return;
  if (deserialize_op_register(variant->key(), variant->deserializer(), nullptr, claim)) keep(std::move(variant));
}

}  // namespace

OpRegistration::OpRegistration(std::span<const OpVariant> variants, std::source_location where) {
  const std::string table = source_text(where);
  for (size_t index = 0; index < variants.size(); ++index) {
    const OpVariant& row = variants[index];
    const std::string source = table + " row " + std::to_string(index);
    for (const bool fallback : {false, true}) {
      for (const char* pattern : fallback ? row.fallbacks : row.signatures) {
        for (const std::string& signature : expand_signature_pattern(pattern)) {
          register_signature(row, signature, {.source = source, .fallback = fallback});
        }
      }
    }
  }
}

}  // namespace kivra
