// GatherNd: slices of a data tensor picked by index tuples. Each position of the index tensor holds a tuple of K
// integers that names a point in the data's leading dimensions, after b0 batch dimensions whose coordinates come from
// the tuple's own position; the block below that point, the slice, goes to the output, slice after slice in the
// row-major order of the positions.
//
// Data and indices are seen in four dimensions (B, H, W, D), a tensor of lower rank filling the last ones. The typed
// forms move slices as bytes; the reference form goes element by element through the tensors' interfaces, so that data
// and output may differ in type and encoding. Every form checks each coordinate against its own dimension, so a bad
// tuple never reads its neighbour's data.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "kernels/arithmetic.h"
#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/foundation/row_mover.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "gather_nd.cc";

using Dims = std::array<int64_t, 4>;

// The four dimensions of a tensor of rank up to 4, its true dimensions last.
std::optional<Dims> view_dims(const Tensor& tensor) {
  if (tensor.rank() > 4 || tensor.rank() == 0) return std::nullopt;
  Dims dims{1, 1, 1, 1};
  const size_t lead = 4 - tensor.rank();
  for (size_t d = 0; d < tensor.rank(); ++d) dims[lead + d] = tensor.dim(d);
  return dims;
}

// A scalar operand as the op reads it: the first element, through single precision, cut toward zero.
std::optional<int64_t> scalar_through_float(const Tensor& tensor) {
  const std::optional<float> value = try_scalar<float>(tensor);
  if (!value) return std::nullopt;
  return truncate_to<int64_t>(*value);
}

int64_t product(const Dims& dims, size_t first, size_t end) {
  int64_t result = 1;
  for (size_t d = first; d < end; ++d) result *= dims[d];
  return result;
}

bool inside(const Dims& coordinate, const Dims& dims) {
  for (size_t d = 0; d < 4; ++d) {
    if (coordinate[d] < 0 || coordinate[d] >= dims[d]) return false;
  }
  return true;
}

int64_t flat_offset(const Dims& c, const Dims& dims) {
  return ((c[0] * dims[1] + c[1]) * dims[2] + c[2]) * dims[3] + c[3];
}

// The bytes of a flat tensor in one buffer, with its four-dimensional view.
struct FlatBytes {
  std::byte* base;
  size_t bytes;
  Dims dims;

  static std::optional<FlatBytes> of(const Tensor& tensor) {
    const std::optional<Dims> dims = view_dims(tensor);
    if (!dims || !tensor.layout().is_flat() || tensor.blocktab_len() != 1) return std::nullopt;
    return FlatBytes{static_cast<std::byte*>(const_cast<void*>(tensor.raw_data())), tensor.total_storage_bytes(),
                     *dims};
  }
};

// Where the slices go: `count` slices of `slice_bytes`, one after another from the output's start.
class SliceWriter {
 public:
  // Nothing unless the output holds `count` slices.
  static std::optional<SliceWriter> of(const FlatBytes& out, int64_t count, int64_t slice_bytes) {
    if (count < 0 || slice_bytes < 0) return std::nullopt;
    const auto needed = static_cast<unsigned __int128>(count) * static_cast<uint64_t>(slice_bytes);
    if (needed > out.bytes) return std::nullopt;
    return SliceWriter(out.base, static_cast<size_t>(slice_bytes));
  }

  // The output may lie over the data it gathers from, so a slice may overlap its source.
  void copy(size_t slot, const std::byte* from) const { std::memmove(out_ + slot * slice_bytes_, from, slice_bytes_); }
  void zero(size_t slot) const { std::memset(out_ + slot * slice_bytes_, 0, slice_bytes_); }

 private:
  SliceWriter(std::byte* out, size_t slice_bytes) : out_(out), slice_bytes_(slice_bytes) {}
  std::byte* out_;
  size_t slice_bytes_;
};

// The tuple values of an index tensor, K at a time, as stored (bytes of an 8-bit tensor stay 0 .. 255).
class Tuples {
 public:
  Tuples(const Tensor& indices, size_t width) : reader_(indices, IndexReader::Reading::kCodes), width_(width) {}

  size_t count() const { return reader_.size() / width_; }

  std::array<int64_t, 4> at(size_t tuple) const {
    std::array<int64_t, 4> values{};
    reader_.read(tuple * width_, {values.data(), width_});
    return values;
  }

 private:
  IndexReader reader_;
  size_t width_;
};

// The ranks that the ranked and transposed forms are told, checked so that every coordinate has its place in the
// four-dimensional view. Nothing if they do not fit together.
struct Ranks {
  int64_t batch_dims, data_rank, index_rank, tuple, slice_rank;

  static std::optional<Ranks> of(const Tensor& batch_dims, const Tensor& data_rank, const Tensor& index_rank,
                                 int64_t tuple) {
    const auto b0 = scalar_through_float(batch_dims), r = scalar_through_float(data_rank),
               q = scalar_through_float(index_rank);
    if (!b0 || !r || !q) return std::nullopt;
    const int64_t slice_rank = *r - (*b0 + tuple);
    if (*q < 1 || *q > 4 || *r < 1 || *r > 4 || *b0 < 0 || *b0 >= *q || tuple < 1 || tuple > 4) return std::nullopt;
    if (slice_rank < 0 || slice_rank > 3) return std::nullopt;
    return Ranks{*b0, *r, *q, tuple, slice_rank};
  }

  // The data dimension of tuple value j, and of batch coordinate i.
  size_t tuple_dimension(size_t j) const { return static_cast<size_t>(4 - data_rank + batch_dims) + j; }
  size_t batch_dimension(size_t i) const { return static_cast<size_t>(4 - data_rank) + i; }
};

// ---------------------------------------------------------------------------------------------------------------------
// The ranked form: told b0, r and q. A negative value counts once from the end of its dimension. The first tuple
// outside the data fails the execution with BadInput; the slices before it stay written.

GraphStatus gather_nd_ranked(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& batch_dims,
                             const Tensor& data_rank, const Tensor& index_rank) {
  const auto to = FlatBytes::of(out), from = FlatBytes::of(data), index = FlatBytes::of(indices);
  if (!to || !from || !index || indices.type().is_shape()) return GraphStatus::ShapeMismatch;
  const Dims& dims = from->dims;
  const Dims& positions = index->dims;
  const std::optional<Ranks> ranks = Ranks::of(batch_dims, data_rank, index_rank, positions[3]);
  if (!ranks) {
    KIVRA_ERROR(kSource, 434, "invalid combination of indices and input rank! Exiting...\n");
    return GraphStatus::ShapeMismatch;
  }
  const size_t element_bytes = out.element_bytes();
  const int64_t slice = product(dims, 4 - ranks->slice_rank, 4);
  const int64_t count = positions[0] * positions[1] * positions[2];
  const auto writer = SliceWriter::of(*to, count, slice * static_cast<int64_t>(element_bytes));
  if (!writer || data.element_bytes() != element_bytes) return GraphStatus::ShapeMismatch;
  const Tuples tuples(indices, static_cast<size_t>(ranks->tuple));
  const size_t true_positions = static_cast<size_t>(4 - ranks->index_rank);
  for (size_t t = 0; t < static_cast<size_t>(count); ++t) {
    const std::array<int64_t, 3> position = {static_cast<int64_t>(t) / (positions[1] * positions[2]),
                                             static_cast<int64_t>(t) / positions[2] % positions[1],
                                             static_cast<int64_t>(t) % positions[2]};
    Dims c{};
    for (size_t i = 0; i < static_cast<size_t>(ranks->batch_dims); ++i) {
      c[ranks->batch_dimension(i)] = position[true_positions + i];
    }
    const std::array<int64_t, 4> values = tuples.at(t);
    for (size_t j = 0; j < static_cast<size_t>(ranks->tuple); ++j) {
      const size_t along = ranks->tuple_dimension(j);
      c[along] = values[j] < 0 ? values[j] + dims[along] : values[j];
    }
    if (!inside(c, dims)) {
      KIVRA_ERROR(kSource, 258,
                  "Index set at b: %zu, h: %zu, w: %zu access data out-of-bound of input! Try to access [%d, %d, %d, "
                  "%d] with in_shape: [%d, %d, %d, %d]\n",
                  size_t(position[0]), size_t(position[1]), size_t(position[2]), int(c[0]), int(c[1]), int(c[2]),
                  int(c[3]), int(dims[0]), int(dims[1]), int(dims[2]), int(dims[3]));
      return GraphStatus::BadInput;
    }
    writer->copy(t, from->base + flat_offset(c, dims) * static_cast<int64_t>(element_bytes));
  }
  return GraphStatus::Ok;
}

// ---------------------------------------------------------------------------------------------------------------------
// The inferred form: told only b0, it finds how many of the data's leading dimensions stand before the batch and
// indexed ones (the lead p) from the output's size. A tuple outside the data gives a slice of zeros and a warning.

// The first lead p that makes tuples times slices fill the output, else 4 - s.
int64_t lead_from_sizes(const Dims& dims, int64_t s, int64_t tuples, int64_t out_elements) {
  if (s >= 4) return 0;
  for (int64_t p = 0; p <= 3 - s; ++p) {
    if (tuples * product(dims, static_cast<size_t>(s + p), 4) == out_elements) return p;
  }
  return 4 - s;
}

// How many of the index tensor's leading dimensions do not count, for tuples of two or three values.
int64_t tuple_alignment(const Dims& dims, const Dims& positions, int64_t batch_dims) {
  int64_t alignment = 0;
  while (alignment < 4 && positions[alignment] == 1) ++alignment;
  for (int64_t i = 0; i < batch_dims && i < 4; ++i) {
    if (dims[i] != 1 || positions[i] != 1) break;
    --alignment;
  }
  return alignment;
}

GraphStatus gather_nd_inferred(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& batch_dims) {
  const auto to = FlatBytes::of(out), from = FlatBytes::of(data), index = FlatBytes::of(indices);
  const std::optional<int64_t> b0 = scalar_through_float(batch_dims);
  if (!to || !from || !index || !b0 || indices.type().is_shape()) return GraphStatus::ShapeMismatch;
  const Dims& dims = from->dims;
  const Dims& positions = index->dims;
  const int64_t tuple = positions[3], s = *b0 + tuple;
  const int64_t count = positions[0] * positions[1] * positions[2];
  const int64_t lead = lead_from_sizes(dims, s, count, product(to->dims, 0, 4));
  const int64_t slice_rank = 4 - s - lead;
  if (*b0 < 0 || tuple < 1 || tuple > 4 || slice_rank < 0 || slice_rank > 3) {
    KIVRA_ERROR(kSource, 384, "invalid combination of indices and input rank! Exiting...\n");
    return GraphStatus::ShapeMismatch;
  }
  const size_t element_bytes = out.element_bytes();
  const int64_t slice = product(dims, static_cast<size_t>(4 - slice_rank), 4);
  const auto writer = SliceWriter::of(*to, count, slice * static_cast<int64_t>(element_bytes));
  if (!writer || data.element_bytes() != element_bytes) return GraphStatus::ShapeMismatch;
  const int64_t alignment = tuple_alignment(dims, positions, *b0);
  const Tuples tuples(indices, static_cast<size_t>(tuple));
  Dims c{};
  for (size_t t = 0; t < static_cast<size_t>(count); ++t) {
    const std::array<int64_t, 3> position = {static_cast<int64_t>(t) / (positions[1] * positions[2]),
                                             static_cast<int64_t>(t) / positions[2] % positions[1],
                                             static_cast<int64_t>(t) % positions[2]};
    // Batch coordinates from the position, as far as the tuple length lets them in.
    if (tuple == 1) {
      c = {position[0], position[1], position[2], c[3]};
    } else if (tuple == 2 && alignment <= 1) {
      c[0] = position[alignment], c[1] = position[alignment + 1];
    } else if (tuple == 3 && alignment <= 2) {
      c[0] = position[alignment];
    }
    const std::array<int64_t, 4> values = tuples.at(t);
    for (int64_t j = 0; j < tuple; ++j) c[*b0 + lead + j] = values[j];
    for (int64_t d = 0; d < lead; ++d) c[d] = 0;
    // The slice starts at its beginning, whatever the position wrote there.
    for (int64_t d = s + lead; d < 4; ++d) c[d] = 0;
    if (!inside(c, dims)) {
      KIVRA_WARNING(kSource, 200,
                    "Index set at b: %zu, h: %zu, w: %zu access data out-of-bound of input. gathering 0's for this bad "
                    "index set !\n",
                    size_t(position[0]), size_t(position[1]), size_t(position[2]));
      writer->zero(t);
      continue;
    }
    writer->copy(t, from->base + flat_offset(c, dims) * static_cast<int64_t>(element_bytes));
  }
  return GraphStatus::Ok;
}

// ---------------------------------------------------------------------------------------------------------------------
// The reference form, on tensors of any type and layout of rank 4 or 5: every element is read as a real value and
// written in the output's encoding, or moved as it is stored where the two encodings are the same. Tuple values count
// from the data's dimension 0; int32 values pass through single precision and 8-bit ones are dequantized. A tuple
// outside the data gives a slice of the output's zero and a warning.

using Coords = std::array<Coord, 5>;

// The batch coordinates that the tuple at `position` brings, and their number.
size_t batch_coordinates(const Tensor& data, const Dims& positions, int64_t batch_dims,
                         const std::array<int64_t, 3>& position, std::array<int64_t, 3>& taken) {
  size_t lead = 0;
  if (positions[0] == 1) {
    for (size_t i = 0; i < data.rank() && i < 3; ++i) {
      if (data.dim(i) == 1) break;
      ++lead;
      if (positions[i + 1] != 1) break;
    }
  }
  const size_t wanted = batch_dims == 3 ? 3 : batch_dims == 2 ? 2 : batch_dims == 1 ? 1 : 0;
  if (wanted == 3) lead = 0;
  if (wanted == 0 || lead + wanted > 3) return 0;
  for (size_t i = 0; i < wanted; ++i) taken[i] = position[lead + i];
  return wanted;
}

GraphStatus gather_nd_reference(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& batch_dims) {
  const std::optional<Dims> positions = view_dims(indices);
  const std::optional<int64_t> b0 = scalar_through_float(batch_dims);
  if (!positions || !b0 || indices.type().is_shape() || !hold_values({&out, &data}) || out.rank() != data.rank()) {
    return GraphStatus::ShapeMismatch;
  }
  const size_t rank = data.rank();
  if (rank != 4 && rank != 5) return GraphStatus::ShapeMismatch;
  const Dims& p = *positions;
  if (p[0] == 0) return GraphStatus::Ok;
  // A tuple may name every axis of the data, five of them at rank 5.
  const int64_t tuple = p[3], slice_rank = static_cast<int64_t>(rank) - (*b0 + tuple);
  if (*b0 < 0 || tuple < 1 || slice_rank < 0) return GraphStatus::ShapeMismatch;
  const size_t sr = static_cast<size_t>(slice_rank);
  // Output coordinates are the last `rank` of (0, 0, b, h, w, slice coordinates ...): check their largest values.
  std::array<int64_t, 10> largest{1, 1, p[0], p[1], p[2]};
  int64_t slice = 1;
  for (size_t k = 0; k < sr; ++k) {
    largest[5 + k] = data.dim(rank - sr + k);
    slice *= largest[5 + k];
  }
  const size_t sequence = 5 + sr;
  for (size_t d = 0; d < rank; ++d) {
    if (largest[sequence - rank + d] > out.dim(d)) return GraphStatus::ShapeMismatch;
  }
  const IndexReader reader(indices);
  const ElementCopy take(out, data);
  const bool exact_integers = indices.dtype() == DType::Int32;
  const int64_t count = p[0] * p[1] * p[2];
  for (int64_t t = 0; t < count; ++t) {
    const std::array<int64_t, 3> position = {t / (p[1] * p[2]), t / p[2] % p[1], t % p[2]};
    // The input coordinate, right-aligned: batch coordinates, tuple values, then the slice's own.
    std::array<int64_t, 3> taken{};
    const size_t batches = batch_coordinates(data, p, *b0, position, taken);
    std::array<int64_t, 5> c{};
    size_t at = rank - (batches + static_cast<size_t>(tuple) + sr);
    for (size_t i = 0; i < batches; ++i) c[at++] = taken[i];
    for (int64_t j = 0; j < tuple; ++j) {
      const int64_t value = reader[static_cast<size_t>(t * tuple + j)];
      c[at++] = exact_integers ? static_cast<int64_t>(static_cast<float>(value)) : value;
    }
    bool valid = true;
    for (size_t d = 0; d < rank - sr; ++d) valid = valid && c[d] >= 0 && c[d] < data.dim(d);
    if (!valid) {
      KIVRA_WARNING(kSource, 620, "Index set at b: %zu, h: %zu, w: %zu lies outside the input; gathering 0's for it\n",
                    size_t(position[0]), size_t(position[1]), size_t(position[2]));
    }
    for (int64_t e = 0; e < slice; ++e) {
      std::array<int64_t, 10> o{0, 0, position[0], position[1], position[2]};
      Coords from{}, to{};
      for (size_t d = 0; d < rank; ++d) from[d] = c[d];
      for (size_t k = sr, rest = static_cast<size_t>(e); k-- > 0; rest /= largest[5 + k]) {
        o[5 + k] = static_cast<int64_t>(rest % largest[5 + k]);
        from[rank - sr + k] = o[5 + k];
      }
      for (size_t d = 0; d < rank; ++d) to[d] = o[sequence - rank + d];
      void* target = out.element_addr(std::span<const Coord>(to.data(), rank));
      if (valid) {
        take.at(target, data.element_addr(std::span<const Coord>(from.data(), rank)));
      } else {
        out.interface().write(target, 0.0f);
      }
    }
  }
  return GraphStatus::Ok;
}

// The reference as the forms that are also told the ranks call it: it does not read them.
GraphStatus gather_nd_reference_ranked(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& batch_dims,
                                       const Tensor& /*data_rank*/, const Tensor& /*index_rank*/) {
  return gather_nd_reference(out, data, indices, batch_dims);
}

// ---------------------------------------------------------------------------------------------------------------------
// Transposed indices (Bi, Hi, K, N): coordinate j of the tuples of one row lies contiguous. Tuples go in blocks of 64,
// two halves of 32; within a full block the copies alternate between the halves, the rest go in order. A tuple
// outside the data fails the execution with BadInput, logged with the line of its block and half.

GraphStatus gather_nd_transposed(Tensor& out, const Tensor& data, const Tensor& indices, const Tensor& batch_dims,
                                 const Tensor& data_rank, const Tensor& index_rank) {
  const auto to = FlatBytes::of(out), from = FlatBytes::of(data), index = FlatBytes::of(indices);
  if (!to || !from || !index || indices.type().is_shape()) return GraphStatus::ShapeMismatch;
  const Dims& dims = from->dims;
  const Dims& positions = index->dims;
  const int64_t rows = positions[0] * positions[1], across = positions[3];
  const std::optional<Ranks> ranks = Ranks::of(batch_dims, data_rank, index_rank, positions[2]);
  if (!ranks) {
    KIVRA_ERROR(kSource, 485, "invalid combination of indices and input rank! Exiting...\n");
    return GraphStatus::ShapeMismatch;
  }
  if (positions[0] == 0) return GraphStatus::Ok;
  const size_t element_bytes = out.element_bytes();
  const int64_t slice = product(dims, 4 - ranks->slice_rank, 4), total = product(dims, 0, 4);
  const auto writer = SliceWriter::of(*to, rows * across, slice * static_cast<int64_t>(element_bytes));
  if (!writer || data.element_bytes() != element_bytes) return GraphStatus::ShapeMismatch;
  const IndexReader reader(indices, IndexReader::Reading::kCodes);
  const int64_t first_batch = 4 - ranks->index_rank, last_batch = first_batch + ranks->batch_dims;
  const int64_t shift = ranks->index_rank - ranks->data_rank;  // from a position coordinate to its data dimension

  // Whether tuple n of row (b, h) lies in the data, and where its slice starts.
  const auto locate = [&](int64_t b, int64_t h, int64_t n, Dims& c) {
    c = {};
    const std::array<int64_t, 3> position{b, h, n};
    for (int64_t k = first_batch; k < last_batch; ++k) c[k + shift] = position[k];
    const size_t row_start = static_cast<size_t>((b * positions[1] + h) * ranks->tuple * across + n);
    for (size_t j = 0; j < static_cast<size_t>(ranks->tuple); ++j) {
      const size_t along = ranks->tuple_dimension(j);
      const int64_t value = reader[row_start + j * static_cast<size_t>(across)];
      c[along] = value < 0 ? value + dims[along] : value;
    }
    return inside(c, dims);
  };
  const auto reach = [&](const Dims& c) {  // the offset as an unsigned 32-bit sum that saturates
    int64_t offset = 0;
    const int64_t strides[4] = {dims[1] * dims[2] * dims[3], dims[2] * dims[3], dims[3], 1};
    for (size_t d = 0; d < 4; ++d) {
      if (c[d] < 0) return size_t{UINT32_MAX};
      offset += c[d] * strides[d];
    }
    return static_cast<size_t>(std::min<int64_t>(offset, UINT32_MAX));
  };
  const auto move = [&](int64_t b, int64_t h, int64_t n, int line) {
    Dims c;
    if (!locate(b, h, n, c)) {
      KIVRA_ERROR(kSource, line,
                  "Index set at b: %zu, h: %zu, w: %zu access data out-of-bound of input! Try to access data with "
                  "(offset, length) = (%zu, %zu), max access bound: %zu\n",
                  size_t(b), size_t(h), size_t(n), reach(c), size_t(slice), size_t(total));
      return false;
    }
    writer->copy(static_cast<size_t>((b * positions[1] + h) * across + n),
                 from->base + flat_offset(c, dims) * static_cast<int64_t>(element_bytes));
    return true;
  };
  for (int64_t b = 0; b < positions[0]; ++b) {
    for (int64_t h = 0; h < positions[1]; ++h) {
      int64_t m = 0;
      for (; m + 64 <= across; m += 64) {
        for (int64_t i = 0; i < 32; ++i) {
          if (!move(b, h, m + i, 613) || !move(b, h, m + 32 + i, 620)) return GraphStatus::BadInput;
        }
      }
      for (int64_t n = m; n < across; ++n) {
        if (!move(b, h, n, n - m < 32 ? 710 : 719)) return GraphStatus::BadInput;
      }
    }
  }
  return GraphStatus::Ok;
}

// ---------------------------------------------------------------------------------------------------------------------
// Indices known when the graph was prepared.

// out slice i = the L elements of the data from element offsets[i] on. An offset whose slice leaves the data gives a
// slice of zeros and a warning.
GraphStatus gather_nd_offsets(Tensor& out, const Tensor& data, const Tensor& offsets, const Tensor& length) {
  const auto to = FlatBytes::of(out), from = FlatBytes::of(data);
  const std::optional<int64_t> slice = scalar_through_float(length);
  if (!to || !from || !slice || *slice < 0 || offsets.type().is_shape()) return GraphStatus::ShapeMismatch;
  const size_t element_bytes = out.element_bytes();
  const IndexReader reader(offsets, IndexReader::Reading::kCodes);
  const auto count = static_cast<int64_t>(reader.size());
  const auto writer = SliceWriter::of(*to, count, *slice * static_cast<int64_t>(element_bytes));
  if (!writer || data.element_bytes() != element_bytes) return GraphStatus::ShapeMismatch;
  const auto elements = static_cast<int64_t>(product(from->dims, 0, 4));
  for (size_t i = 0; i < reader.size(); ++i) {
    const int64_t first = reader[i];
    if (first < 0 || first > elements - *slice) {
      KIVRA_WARNING(kSource, 290, "Offset %d of slice %zu lies outside the input; gathering 0's for it\n",
                    static_cast<int>(first), i);
      writer->zero(i);
      continue;
    }
    writer->copy(i, from->base + first * static_cast<int64_t>(element_bytes));
  }
  return GraphStatus::Ok;
}

// Whole depth vectors of int32 data in blocks into a flat output, one for each index row (b, h, w, unused), in
// storage coordinates. The depth scalar must equal the data's depth. A row outside the data's storage gives zeros and
// a warning. (The aligned forms differ only in how the DSP stores full chunks.)
GraphStatus gather_nd_block_rows(Tensor& out, const Tensor& data, const Tensor& rows, const Tensor& depth_tensor) {
  const auto to = FlatBytes::of(out), index = FlatBytes::of(rows);
  const std::optional<float> depth = try_scalar<float>(depth_tensor);
  if (!to || !index || !depth || rows.type().is_shape() || data.rank() != 4 || index->dims[3] != 4) {
    return GraphStatus::ShapeMismatch;
  }
  const int64_t values = data.dim(kDepth);
  if (static_cast<int64_t>(static_cast<uint32_t>(truncate_to<int64_t>(*depth))) != values) {
    KIVRA_ERROR(kSource, 349, "Unsupported configuration for crouton2flat gatherND\n");
    return GraphStatus::Unsupported;
  }
  const int64_t count = index->dims[0] * index->dims[1] * index->dims[2];
  const auto writer = SliceWriter::of(*to, count, values * 4);
  if (!writer || values + data.pad(kDepth) > data.max_dim(kDepth)) return GraphStatus::ShapeMismatch;
  const IndexReader reader(rows, IndexReader::Reading::kCodes);
  for (size_t r = 0; r < static_cast<size_t>(count); ++r) {
    std::array<int64_t, 4> at;
    reader.read(r * 4, at);
    bool valid = true;
    for (size_t d = 0; d < 3; ++d) valid = valid && at[d] >= 0 && at[d] < data.max_dim(d);
    if (!valid) {
      KIVRA_WARNING(kSource, 360, "Row %zu names (%d, %d, %d) outside the input; gathering 0's for it\n", r,
                    static_cast<int>(at[0]), static_cast<int>(at[1]), static_cast<int>(at[2]));
      writer->zero(r);
      continue;
    }
    // Storage coordinates, so the padding is taken off before the tensor adds it back.
    const Coord b = at[0] - data.pad(0), h = at[1] - data.pad(1), w = at[2] - data.pad(2);
    auto* row = static_cast<std::byte*>(to->base) + r * static_cast<size_t>(values) * 4;
    for (int64_t d = 0; d < values; ++d) {
      std::memcpy(row + d * 4, data.element_addr(b, h, w, d - Coord(data.pad(kDepth))), 4);
    }
  }
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<gather_nd_ranked>,
     {"GatherNd@f{B,H,e,f,i}*2.fi*4", "GatherNd.tcm@F{B,H,e,f,i}*2.fi*4", "GatherNd@fB*3.fi*3",
      "GatherNd.tcm@FB*2.fB.fi*3"},
     op_flags::kVector},
    {op<gather_nd_transposed>,
     {"GatherNd.idxT@f{B,H,e,f,i}*2.fi*4", "GatherNd.idxT@F{B,H,e,f,i}*2.Fi.fi*3"},
     op_flags::kVector},
    {op<gather_nd_reference_ranked>, {"GatherNd@t*2.{fB,fi}.fi*3"}},
    {op<gather_nd_reference>, {"GatherNd@t*2.{f,F}{B,i}.fi"}},
    {op<gather_nd_inferred>,
     {"GatherNd@f{B,H,e,f,i}*2.{f,F}i.fi", "GatherNd@F{B,H,i}*2.{f,F}i.fi", "GatherNd.tcm@F{B,H,e,f,i}*2.{f,F}i.fi",
      "GatherNd@fB*3.fi", "GatherNd{@,.tcm@}FB*2.fB.fi"},
     op_flags::kVector},
    {op<gather_nd_offsets>,
     {"GatherNd.constIdx@f{B,H,e,f,i}*2.fi*2", "GatherNd.constIdx.tcm@F{B,H,e,f,i}*2.fi*2"},
     op_flags::kVector},
    {op<gather_nd_block_rows>,
     {"GatherNd.constIdx_crt2flat{@,.tcm@,.aligned@,.aligned.tcm@}{f,F}i.{c,C}i.fi*2"},
     op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
