// Transposes that the host has reduced to a control record: the record's loops move the bytes, whatever the element
// type. The output must already have the sizes that the record gives it.

#include <array>
#include <optional>

#include "ops/transpose/transpose.h"
#include "ops/transpose/transpose_engine.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/region.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// Runs a prepared control record over the raw bytes of two tensors. The plain and sliced forms
// read the record, compare its trailing sizes with the output and pass flat storage to
// execute_transpose, which bounds the moves before making them. The sliced form first narrows the
// record with share_of. Blocked tensors go to transpose_reference instead, or, when the input fits
// one block, to the engine confined to that block.
constexpr const char* kSource = "transpose";

// The engine's words, then the output sizes.
using RecordWords = std::array<int32_t, kTransposeEngineWords + 4>;

// Drops the four output sizes at words 21 to 24, which only has_record_dims reads.
TransposeWords engine_words(const RecordWords& words) {
  TransposeWords engine;
  std::copy_n(words.begin(), engine.size(), engine.begin());
  return engine;
}

bool has_record_dims(const Tensor& out, const RecordWords& words) {
  if (out.rank() != Index4::kAxes) return false;
  for (size_t k = 0; k < Index4::kAxes; ++k) {
    // The word widens through uint32_t, so -1 compares as 4294967295 and not as a negative size.
    if (int64_t{out.dim(k)} != int64_t{static_cast<uint32_t>(words[kTransposeEngineWords + k])}) return false;
  }
  return true;
}

// A flat tensor's storage, for reading or writing through the engine.
TransposeSide side_of(const Tensor& tensor, ptrdiff_t offset = 0) {
  // TransposeSide has one mutable span type for both directions; the engine reads its input side
  // through a const pointer.
  auto* const data = static_cast<std::byte*>(const_cast<void*>(tensor.raw_data()));
  // The offset moves only the start. The span still covers the whole storage, so a slice's moves
  // are bounded by the tensor and not by its share.
  return {{data, tensor.total_storage_bytes()}, offset};
}

void log_execute(int line, const Tensor& out, const Tensor& in) {
  KIVRA_DEBUG(kSource, line, "transpose_ctl execute... dims=%zdx%zdx%zdx%zd\n", ptrdiff_t(in.dim(0)),
              ptrdiff_t(in.dim(1)), ptrdiff_t(in.dim(2)), ptrdiff_t(in.dim(3)));
  KIVRA_DEBUG(kSource, line + 1, "in=%p out=%p\n", in.raw_data(), out.raw_data());
}

GraphStatus transpose_record(Tensor& out, const Tensor& in, const Tensor& record, const Tensor& /*permutation*/) {
  log_execute(215, out, in);
  const std::optional<RecordWords> words = try_read_record<RecordWords>(record);
  if (!words) return GraphStatus::BadParameter;
  // The engine checks bytes, not shapes, so a wrong shape with enough storage is caught only here.
  if (!has_record_dims(out, *words)) return GraphStatus::ShapeMismatch;
  return execute_transpose(engine_words(*words), side_of(out), side_of(in));
}

// Blocked tensors go by the permutation, element by element.
GraphStatus transpose_blocked(Tensor& out, const Tensor& in, const Tensor& /*record*/, const Tensor& permutation) {
  log_execute(215, out, in);
  // The reference compares the output with the permuted sizes itself, so the record's sizes are
  // not needed.
  return transpose_reference(out, in, permutation);
}

GraphStatus transpose_record_sliced(Tensor& out, const Tensor& in, const Tensor& record, const Tensor& /*permutation*/,
                                    OsS slice) {
  log_execute(235, out, in);
  const std::optional<RecordWords> words = try_read_record<RecordWords>(record);
  if (!words) return GraphStatus::BadParameter;
  if (!has_record_dims(out, *words)) return GraphStatus::ShapeMismatch;
  const uint32_t slices = slice.slice_count(), index = slice.slice_index();
  KIVRA_DEBUG(kSource, 153, "transpose_sliced: strat=%u n_slices=%u slice_idx=%u\n", uint32_t((*words)[0]), slices,
              index);
  if (slices <= 1) return execute_transpose(engine_words(*words), side_of(out), side_of(in));
  // If the largest row counts 12 and there are 4 slices, slice 1 takes iterations 3 to 5: its row
  // count becomes 3 and both sides start three strides further on.
  const TransposeShare share = share_of(engine_words(*words), index, slices);
  // At most 10 slices get work: with 12 slices and a row of 12, slices 10 and 11 are empty and
  // still succeed.
  if (share.empty) return GraphStatus::Ok;
  return execute_transpose(share.record, side_of(out, share.out_offset), side_of(in, share.in_offset));
}

// The input's elements all lie in the block that holds its first one, whose inner layout the record's strides follow.
GraphStatus single_crouton_transpose(Tensor& out, const Tensor& in, const Tensor& record) {
  const std::optional<TransposeWords> words = try_read_record<TransposeWords>(record);
  if (!words) return GraphStatus::BadParameter;
  const Region elements(in);
  // Without elements there is no first address to look up.
  if (Index4(elements.sizes()).empty()) return GraphStatus::Ok;
  std::byte* const first = elements.map().at(Index4(0, 0, 0, 0));
  const size_t block_bytes = in.blocktab_blocksize_bytes();
  for (void* const each : in.blocks()) {
    auto* const block = static_cast<std::byte*>(each);
    if (first >= block && first < block + block_bytes) {
      // The span is this one block, so a record that strays into another block is refused even if
      // the two are adjacent in memory. The start may lie past the block's first byte, which
      // leaves room for negative strides.
      return execute_transpose(*words, side_of(out), {{block, block_bytes}, first - block});
    }
  }
  return GraphStatus::Failed;
}

constexpr OpVariant kVariants[] = {
    {op<transpose_record>,
     {"Transpose_impl@{f,F}{f,B,b,H,h,s,e,g}*2.fi.t", "Transpose_impl@fi*3.t", "Transpose_impl@Fi*2.fi.t"},
     op_flags::kVector},
    {op<transpose_blocked>, {"Transpose_impl@{c,C}{B,H,e,g}*2.fi.t"}, op_flags::kVector},
    {op<transpose_record_sliced>,
     {"Transpose_impl^010@{f,F}{f,B,b,H,h,s,e,g}*2.fi.t", "Transpose_impl^010@fi*3.t", "Transpose_impl^010@Fi*2.fi.t"},
     op_flags::kVector},
    {op<single_crouton_transpose>,
     {},
     op_flags::kVector,
     {"Single_crouton_transpose@FB.CB.fi", "Single_crouton_transpose@FB.CB.Fi"}},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
