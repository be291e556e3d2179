// Small operands of the ops that only move, select or rearrange their data, and where each element of an output comes
// from. Each row names a signature and small sizes; an input given as sizes holds data that the caller fills, any
// other is given whole (indices, shapes, records). Tests of the moves run each row on words that any passage through
// arithmetic would change, and walks of every variant of a type take a row's operands where its name has one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "testing/harness/inspector.h"

namespace vrek::testing::moves {

// Element `at` of input `input` of the op.
struct Source {
  size_t input;
  Index at;
};

// Where the output element at an index comes from, given the inputs. Nothing means a word of zeros: the output's
// zero, a pad or a row that an index misses.
using Origin = std::function<std::optional<Source>(const Index&, const std::vector<HostTensor>&)>;

// An input that holds data of these sizes, or one given whole, such as indices or a record.
using Input = std::variant<Dims, HostTensor>;

struct Move {
  std::string signature;
  std::vector<Dims> outputs;
  std::vector<Input> inputs;
  Origin origin;
  OpOptions options = {};
  size_t checked = 0;  // the output whose elements the origin names
};

// Row-major number of an index, and the index of a number.
size_t number_of(const Dims& dims, const Index& at);
Index index_of(const Dims& dims, size_t number);

// The input element that an output element of a permutation comes from: input axis perm[k] is output axis k.
Index permuted(const Index& at, const std::vector<int>& perm);

// The element of input 0 with the output's row-major number, as a reshape takes it.
Origin same_element(Dims out, Dims in);

// The bits of one element, in the low bytes of a word.
uint32_t word_at(const HostTensor& tensor, const Index& at);

// The input position of output element o of a space rearrangement in groups of k columns, or nothing where none
// lands.
std::optional<Index> rearranged_source(const Index& o, const Dims& in, const Dims& out, int k);

// Every row. The records that count bytes (a gather's rows, a transpose's strides) count elements of
// `element_bytes`.
std::vector<Move> move_rows(size_t element_bytes = 4);

}  // namespace vrek::testing::moves
