/*
 * Turns a coded record into an entry that picks one of several calls by a selector in memory.
 * SwitchedOpConfig::load reads the record, the constructor marks which alternatives are aliases or
 * do nothing, and attach_to_op fills the rest in ascending order. Only then can compile give every
 * alternative its call, and exec_switched_op reads the selector afresh on each run. Malformed
 * input throws while loading, whereas a bad selector fails the execution.
 */
#include "graph/runtime_ops/switched_op.h"

#include <stdexcept>

#include "platform/align.h"
#include "platform/log.h"
#include "platform/unaligned.h"
#include "tensors/serial/deserz.h"

namespace kivra {
namespace {

constexpr const char* kSource = "switched_op";

constexpr uint32_t kMoreWords = 1u << 31;
// A word with any of these bits set is no alias word, and so ends the alias words.
constexpr uint32_t kAttributeTypeBits = 0x7F000000;
constexpr uint32_t kHasAliasCount = 1u << 23;
constexpr uint32_t kCountMask = 0xFFFF;
constexpr uint32_t kSelectorIndexMask = 0xFFFFFF;
constexpr uint32_t kSelectorModeShift = 16;
constexpr uint32_t kSelectorModeMask = 7;
// Keeps every position within the 16 bits of the selector and of Alternative::original.
constexpr uint32_t kMaxAlternatives = 32768;
constexpr size_t kMaxAliasWords = 1024;

[[noreturn]] void throw_bad_record() { throw std::runtime_error("bad SwitchedOp"); }
[[noreturn]] void throw_bad_coding() { throw std::runtime_error("bad alias coding"); }

// The values of the alias coding. Each is made of 6-bit tokens, four to a word and the lowest first: five bits of the
// value, most significant first, and a bit that says whether more follow. Past the words, every value is 0.
class AliasValues {
 public:
  explicit AliasValues(std::span<const uint32_t> words) : words_(words) {}

  // Tokens 33 and 2 give 1 * 32 + 2 = 34. A first token of 32 would be a leading zero, and is
  // refused.
  uint32_t next() {
    uint32_t token = next_token();
    if (token == kContinues) throw_bad_coding();
    uint32_t value = token % kContinues;
    // Stopping at the limit keeps the value below 2^25, so it cannot overflow. A value that
    // reaches 2^20 is too large for 32768 alternatives in either meaning, and load_alias_info
    // throws.
    while (token >= kContinues && value < kValueLimit) {
      token = next_token();
      value = value * kContinues + token % kContinues;
    }
    return value;
  }

 private:
  static constexpr uint32_t kTokenBits = 6;
  static constexpr uint32_t kTokensPerWord = 4;
  static constexpr uint32_t kContinues = 32;
  static constexpr uint32_t kValueLimit = 1u << 20;

  uint32_t next_token() {
    const size_t word = position_ / kTokensPerWord;
    // Token 5 lies in word 1 at bit 6. The top 8 bits of a word are never read, so its flag for
    // more words does no harm.
    const size_t shift = position_++ % kTokensPerWord * kTokenBits;
    return word < words_.size() ? (words_[word] >> shift) % (1u << kTokenBits) : 0;
  }

  std::span<const uint32_t> words_;
  size_t position_ = 0;
};

}  // namespace

uint32_t SwitchedOpConfig::load(WordStream& stream, uint32_t first_word) {
  uint32_t word = first_word;
  // `word` is the latest word read, and its bit 31 must be set before another may be taken from
  // the stream.
  const auto read_announced_word = [&] {
    if (!(word & kMoreWords)) throw_bad_record();
    return word = stream.read_u32();
  };

  const uint32_t selector_mode = (first_word >> kSelectorModeShift) & kSelectorModeMask;
  if (selector_mode > 1) throw_bad_record();
  op_count = first_word & kCountMask;
  // The selector word comes before the alias count, so the order of these two reads matters. For
  // example, 0x80810002, 0x80000005, 0x80000001 mean two ops, selector 5 and a total of 3.
  selector_index = selector_mode == 1 ? read_announced_word() & kSelectorIndexMask : 0;
  total = op_count + (first_word & kHasAliasCount ? read_announced_word() & kCountMask : 0);
  if (op_count == 0 || total < 2 || total > kMaxAlternatives) throw_bad_record();

  // A config that is loaded again must not keep the words of the last record.
  alias_words.clear();
  // Without aliases, a further word already belongs to the next attribute and goes back to the
  // caller.
  if (total == op_count) return word & kMoreWords ? stream.read_u32() : 0;

  if (read_announced_word() & kAttributeTypeBits) throw_bad_coding();
  while (!(word & kAttributeTypeBits)) {
    if (alias_words.size() == kMaxAliasWords) throw_bad_coding();
    alias_words.push_back(word);
    if (!(word & kMoreWords)) return 0;
    word = stream.read_u32();
  }
  return word;
}

SwitchedOp::SwitchedOp(Deserz& reader, const SwitchedOpConfig& config, std::span<const std::byte> selectors)
    : alternatives_(reader.allocate_array<Alternative>(config.total)) {
  const size_t offset = size_t{config.selector_index} * sizeof(uint16_t);
  // Both bytes of the selector must lie inside the memory. Only a pointer is kept, so that memory
  // must outlive the op.
  if (!range_fits(offset, sizeof(uint16_t), selectors.size())) throw_bad_record();
  selector_ = selectors.data() + offset;

  load_alias_info(config.alias_words);
  skip_to_empty();
}

// An odd value 2n - 1 leaves the next n alternatives to real ops. An even value 2k makes the next one the same as the
// one k places before it; reaching just before the first means that it does nothing. 0 ends the coding.
void SwitchedOp::load_alias_info(std::span<const uint32_t> words) {
  AliasValues values(words);
  // With three alternatives, the values 3 and 2 leave positions 0 and 1 to ops and make position 2
  // an alias of 1.
  for (size_t position = 0; position < alternatives_.size();) {
    const uint32_t value = values.next();
    // The alternatives not reached keep the kind Op, and wait for real ops.
    if (value == 0) return;
    if (value % 2 == 1) {
      position += (value + 1) / 2;
      if (position > alternatives_.size()) throw_bad_coding();
      continue;
    }

    const size_t distance = value / 2;
    if (distance > position + 1) throw_bad_coding();
    // At position 2, the value 4 names alternative 0, 6 means nothing to do, and 8 throws.
    if (distance == position + 1) {
      alternatives_[position].kind = Alternative::Kind::Nothing;
    } else {
      alternatives_[position] = {.kind = Alternative::Kind::Alias,
                                 .original = static_cast<uint16_t>(position - distance)};
    }
    ++position;
  }
}

// Keeps next_empty_ on a place that waits for an op or at the end, so trailing aliases do not hold
// up is_complete.
void SwitchedOp::skip_to_empty() {
  while (!is_complete() && alternatives_[next_empty_].kind != Alternative::Kind::Op) ++next_empty_;
}

void SwitchedOp::attach_to_op(const Op& op) {
  if (is_complete()) throw deser_error("SwitchedOp::attach_to_op");
  alternatives_[next_empty_++].op = &op;
  skip_to_empty();
}

GraphStatus SwitchedOp::execute(GraphHandle&, OsS) const {
  return KIVRA_FAIL(GraphStatus::Failed, kSource, 149, "SwitchedOp::execute called\n");
}

CompiledOp SwitchedOp::compile(GraphHandle& graph) const {
  // Past this check each alternative of kind Op has its pointer.
  if (!is_complete()) throw_bad_record();
  for (Alternative& alternative : alternatives_) {
    switch (alternative.kind) {
      case Alternative::Kind::Op:
        alternative.call = alternative.op->compile(graph);
        break;
      case Alternative::Kind::Alias:
        // An alias always points backwards, so in this ascending order its original already has a
        // call, even if that is an alias too. The op is not compiled again.
        alternative.call = alternatives_[alternative.original].call;
        break;
      case Alternative::Kind::Nothing:
        alternative.call = kNoOp;
        break;
    }
  }
  return {exec_switched_op, this};
}

GraphStatus SwitchedOp::exec_switched_op(const void* self, GraphHandle& graph, OsS word) {
  const auto& op = *static_cast<const SwitchedOp*>(self);
  // The selector lies in plain bytes that need not be aligned for a 16-bit load.
  const auto which = load_unaligned<uint16_t>(op.selector_);
  // The value is known only now: with three alternatives, 0 to 2 run and anything higher fails.
  if (which >= op.alternatives_.size()) {
    return KIVRA_FAIL(GraphStatus::BadInput, kSource, 160, "SwitchedOp selector %u is not below %zu\n", which,
                      op.alternatives_.size());
  }
  return op.alternatives_[which].call(graph, word);
}

}  // namespace kivra
