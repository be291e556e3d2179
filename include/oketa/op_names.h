// Op names, and the registry that answers whether a name is known.
//
// Loading a graph needs neither, since it finds ops by their signatures. Only packages enter names here, and only
// `velkor_nn_query_op` and the like look at them.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>

namespace kivra {

// An interned text. Equal texts have the same tag, which stays valid for the life of the process. Thread-safe.
class string_tag_t {
 public:
  static constexpr size_t kMaxLength = 4087;

  // The empty text.
  string_tag_t();

  // Throws std::length_error for a text that is too long.
  static string_tag_t map_str(std::string_view text);
  // The empty tag if the text has not been interned.
  static string_tag_t map_str_checked(std::string_view text);

  const char* c_str() const { return entry_->first.data(); }
  // Sixteen bits.
  unsigned hash() const { return entry_->second; }

  bool operator==(std::string_view text) const { return entry_->first == text; }
  bool operator==(const string_tag_t&) const = default;
  // The order of the tags' addresses, not of their texts.
  std::strong_ordering operator<=>(const string_tag_t&) const = default;

 private:
  using Entry = std::pair<const std::string_view, unsigned>;

  explicit string_tag_t(const Entry* entry) : entry_(entry) {}

  const Entry* entry_;
};

// "package::name", unless the name has a package already or starts with "$". The empty tag if a needed text is null.
string_tag_t make_opname(const char* name, const char* package);

class Op;
struct OpIoPtrs;

// Would make an op while a graph is prepared. This runtime never calls one.
using OpFactory = Op* (*)(const OpIoPtrs& operands, uint64_t id);

struct RegisteredOp {
  OpFactory factory;
  bool from_package;
};

using OpMap = std::multimap<string_tag_t, RegisteredOp>;

inline constexpr std::string_view kCorePackage = "core";

// Adds to whatever the name has already, and answers the factory.
OpFactory register_op(string_tag_t name, OpFactory factory, bool from_package, std::string_view package = kCorePackage);
// A copy, since other threads may change the registry.
OpMap get_registered_ops(std::string_view package = kCorePackage);
bool is_op_registered(std::string_view name);

// Logs an error and answers null.
Op* op_factory_generate(const OpIoPtrs& operands, uint64_t id);

// Removes all that packages have registered: core names, op classes and op info. The packages stay loaded.
void clear_pkg_ops_in_op_maps();

}  // namespace kivra
