// One run-list entry that stands for several alternatives and runs one of them, chosen anew each time by a 16-bit value
// in the graph's memory. An alternative is an op, or the same as an earlier alternative, or does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ops_framework/op.h"

namespace kivra {

class Deserz;
class WordStream;

// The attribute words that announce a switched op. In each, bit 31 says that another word follows.
//
//   first word      bits 0-15 the number of real ops; bits 16-18 are 1 if a selector word follows; bit 23 is set if an
//                   alias count follows
//   selector word   bits 0-23 the index of the selector in the selector array
//   alias count     bits 0-15 the number of alternatives that are no ops of their own
//   alias words     bits 0-23 four tokens of the alias coding; bits 24-30 are 0
struct SwitchedOpConfig {
  uint32_t op_count = 0;
  uint32_t total = 0;
  uint32_t selector_index = 0;
  std::vector<uint32_t> alias_words;

  // Answers the attribute word that follows the record, or 0 when the attributes end with it. Throws if malformed.
  uint32_t load(WordStream& stream, uint32_t first_word);
};

class SwitchedOp final : public MetaOpBase {
 public:
  // `selectors` is the memory that holds the selector array. Throws if the selector lies outside it.
  SwitchedOp(Deserz& reader, const SwitchedOpConfig& config, std::span<const std::byte> selectors);

  // Fills the first alternative that is waiting for an op, and throws if there is none.
  void attach_to_op(const Op& op);
  bool is_complete() const { return next_empty_ == alternatives_.size(); }

  GraphStatus execute(GraphHandle& graph, OsS word) const override;
  // Throws unless every alternative has been filled.
  CompiledOp compile(GraphHandle& graph) const override;

 private:
  struct Alternative {
    enum class Kind : uint8_t { Op, Alias, Nothing };

    Kind kind = Kind::Op;
    uint16_t original = 0;  // of an alias
    const Op* op = nullptr;
    CompiledOp call{};
  };

  void load_alias_info(std::span<const uint32_t> words);
  void skip_to_empty();
  static GraphStatus exec_switched_op(const void* self, GraphHandle& graph, OsS word);

  std::span<Alternative> alternatives_;
  size_t next_empty_ = 0;
  const std::byte* selector_;
};

}  // namespace kivra
