#include "ops_framework/op_variants.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ops_framework/bound_variant.h"

namespace kivra {
namespace {

// The file's path from the root of the tree, which this file's own path shows.
std::string_view tree_path(std::string_view file) {
  constexpr std::string_view kThisFile = "src/ops_framework/op_variants.cpp";
  const std::string_view own = std::source_location::current().file_name();
  const std::string_view root = own.ends_with(kThisFile) ? own.substr(0, own.size() - kThisFile.size()) : "";
  return file.starts_with(root) ? file.substr(root.size()) : file;
}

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
  const std::string table = std::string(tree_path(where.file_name())) + ':' + std::to_string(where.line());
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
