// The inner loop of every quantized convolution: the sums of one tile, which is one row of an output block.
//
// A tile has eight lines of 32 sums. With 8-bit activations a line is a pixel; with 16-bit ones it is the low or the
// high byte of one of four pixels. A row of weights is the operand of a dot product as it lies, so nothing is repacked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kernels/matrix/reduction.h"

namespace kivra::matrix {

inline constexpr size_t kTileLines = 8;

template <typename Sum, size_t kLines>
struct alignas(64) Lines : std::array<std::array<Sum, kGroupColumns>, kLines> {};

using TileSums = Lines<int32_t, kTileLines>;

class TileSummer;

// How to get the eight rows of a chunk out of weights that do not lie there as plain bytes: each is a stored row,
// shifted left and masked. That leaves a narrow weight in the top bits of its byte.
struct RowRecipe {
  std::array<uint16_t, kChunkRows> offsets;
  std::array<uint8_t, kChunkRows> shifts;
  alignas(64) std::array<std::array<int8_t, kRowBytes>, kChunkRows> masks;
  int surplus_bits;  // By so many bits the sums then come out too large.
};

// Every row of weights of every group of columns, turned into pairs of 16-bit words: the operand of a multiply that
// adds two products of words and cannot saturate. Where the byte multiply saturates, as it does without VNNI, this is
// the fastest exact sum, so weights that many tiles read are worth widening once.
class WideWeights {
 public:
  // Whether the sums of this build read widened weights at all.
  static bool pays();

  WideWeights() = default;
  // Widens these weights in room of their own. `groups` counts the columns in 32s, as TileSummer does; `in` is any
  // input that the reduction fits.
  WideWeights(const Reduction& reduction, const crouton_desc& in, const int8_t* weights, size_t groups);

  // Room for the widened weights of such a reduction, so that making them allocates nothing.
  void reserve(const Reduction& reduction, size_t groups);
  // Widens these weights, in the room of any earlier ones.
  void make(const Reduction& reduction, const crouton_desc& in, const int8_t* weights, size_t groups);

  const int16_t* group(size_t group) const { return words_.data() + group * group_words_; }
  // From the weights of one pass over a group's columns to those of the next.
  size_t pass_words() const;

  // For each column of a group, and each chunk from the first on, 32768 times the sum of its weights in all chunks
  // before that one, over all taps and rows: what sums of whole 16-bit codes less 32768 leave out. Empty if folded.
  const int64_t* word_offsets(size_t group) const {
    return word_offsets_.data() + group * (chunks_ + 1) * kGroupColumns;
  }

  // An input of one row of channels, with several taps, has those channels whose weights are not all zero folded
  // together with its taps: each row of weights then holds four (tap, channel) pairs. Empty if nothing is folded.
  const std::vector<uint8_t>& folded_channels() const { return folded_channels_; }
  size_t folded_rows() const { return folded_rows_; }

  // Whether the folded pairs of each row of taps start a row of weights of their own, and so many rows does each row
  // of taps then take. Undilated taps along a row read neighbouring pixels, so that the sums read those pairs straight
  // from a widened image of the folded channels, with nothing gathered for each tile.
  bool folds_tap_rows() const { return tap_row_rows_ != 0; }
  size_t tap_row_rows() const { return tap_row_rows_; }

  // How many chunks the sums of whole 16-bit codes may take at once, as TileSummer::word_chunks says; 0 for none.
  size_t word_chunks() const { return word_chunks_; }

  // The same rows as bytes, for 8-bit codes: each weight at the place of its word, so that the runs of a pass and of
  // its steps have the lengths of the words'. A row of bytes is summed by a byte multiply of pairs, which cannot
  // saturate where the magnitudes of each pair of weights add up to at most 128, times codes of at most 255. A row with
  // a larger pair keeps half of each weight and adds a row of what is left, kept apart. Empty if not made, as where
  // rows with large pairs are common enough to cost more than words.
  bool has_bytes() const { return !bytes_.empty(); }
  const int8_t* group_bytes(size_t group) const { return bytes_.data() + group * group_words_; }
  struct ExtraRow {
    size_t at;                       // Where the row lies among the group's words.
    std::array<int8_t, 64> weights;  // The columns of one pass, which 256-bit vectors make half a group.
  };
  std::span<const ExtraRow> extra_rows(size_t group) const {
    return {extra_rows_.data() + extra_starts_[group], extra_starts_[group + 1] - extra_starts_[group]};
  }

 private:
  void make_bytes(const Reduction& reduction, const crouton_desc& in, const int8_t* weights, size_t groups);

  size_t chunks_ = 0;
  size_t word_chunks_ = 0;
  std::vector<int64_t> word_offsets_;
  std::vector<uint8_t> folded_channels_;
  size_t folded_rows_ = 0;
  size_t tap_row_rows_ = 0;
  size_t group_words_ = 0;
  std::vector<int16_t> words_;
  std::vector<int32_t> column_sums_;  // While widening: each column's sums of weights and of their magnitudes.
  std::vector<int32_t> magnitudes_;
  std::vector<int8_t> bytes_;
  std::vector<ExtraRow> extra_rows_;
  std::vector<size_t> extra_starts_;
};

// The codes of an ungrouped input of bytes, widened to words once for all tiles and groups of columns that read them:
// for each block of depth, row and column, its 32 channels, or only the folded ones of weights that fold rows of taps.
// Read through one tap, it holds some of the rows at a time, and each pixel's blocks of depth lie together. A column
// beyond the last block holds what the tiles read there, the column a block before it.
class WideImage {
 public:
  // Whether sums of these widened weights read widened codes.
  static bool fits(const Reduction& reduction, const WideWeights* wide);

  // Room for widening the codes of any rows of an output of these sizes, so that widening allocates nothing.
  void reserve(const Reduction& reduction, size_t out_height, size_t out_width);

  // The rows and columns that the tiles of the output rows from `first_row` to `end_row` read, of an output this wide.
  void widen(const Reduction& reduction, const crouton_desc& in, size_t first_row, size_t end_row, size_t out_width,
             const WideWeights& wide);

  // Whether the codes of a pixel's blocks of depth follow one another, and from one pixel to the next.
  bool keeps_pixels_whole() const { return keeps_pixels_whole_; }
  size_t pixel_codes() const { return depth_blocks_ * pixel_codes_; }

  // `row` is the input's.
  const uint16_t* at(size_t depth_block, size_t row, size_t column) const {
    return codes_.data() + first_code_ + offset(depth_block, row, column);
  }
  // Where weights have bytes, the image holds its codes as bytes alone, each at the place of its word.
  bool has_bytes() const { return has_bytes_; }
  const uint8_t* bytes_at(const uint16_t* code) const {
    return bytes_.data() + first_byte_ + (code - (codes_.data() + first_code_));
  }

 private:
  size_t offset(size_t depth_block, size_t row, size_t column) const {
    if (keeps_pixels_whole_)
      return (((row - first_row_) * columns_ + column) * depth_blocks_ + depth_block) * pixel_codes_;
    return ((depth_block * rows_ + row - first_row_) * columns_ + column) * pixel_codes_;
  }

  // Through one tap, so that a tile reads the codes of all its chunks as one run.
  bool keeps_pixels_whole_ = false;
  size_t depth_blocks_ = 0;
  size_t first_row_ = 0;
  size_t rows_ = 0;
  size_t columns_ = 0;
  size_t pixel_codes_ = kChunkChannels;
  // The first code, and the first byte, start a line of the cache, as the input's blocks do.
  std::vector<uint16_t> codes_;
  size_t first_code_ = 0;
  bool has_bytes_ = false;
  std::vector<uint8_t> bytes_;
  size_t first_byte_ = 0;
};

// The codes of an ungrouped input of bytes, copied once for all tiles and groups of columns that read them: for each
// block of depth and row, its columns one after another, 32 channels each. Where the byte dot product is exact, the
// sums read the codes as they lie, and a tile then finds the codes of all its lines at each tap and chunk in one run.
// A column beyond the last block holds what the tiles read there, the column a block before it.
class ByteImage {
 public:
  // Whether the sums of this build read such copies, and of this reduction.
  static bool fits(const Reduction& reduction);

  // Room for what copy and copy_folded make of an output of these sizes with `groups` groups of columns, or for what
  // copy_planes makes, so that copying allocates nothing.
  void reserve_copies(const Reduction& reduction, size_t out_height, size_t out_width, size_t groups);
  void reserve_planes(const Reduction& reduction, size_t out_height, size_t out_width);

  // The rows and columns that the tiles of an output of these sizes read.
  void copy(const Reduction& reduction, const crouton_desc& in, size_t out_height, size_t out_width);

  // Where the tiles read the input through one tap from the first column of its blocks, each tile a row of a block,
  // and the blocks that they read lie at regular distances from one another, as they do one after another, they read
  // the codes where they lie and nothing is copied. Answers whether that is so; if not, nothing is changed.
  bool refer(const Reduction& reduction, const crouton_desc& in, size_t out_height, size_t out_width);

  // Whether the sums of an ungrouped input of 16-bit codes read each code often enough, through several taps or by
  // several groups of columns, to copy them as planes.
  static bool fits_planes(const Reduction& reduction, size_t groups);
  // The same rows and columns of 16-bit codes, each pixel as two lines of bytes, the planes that a tile sums: the
  // four bytes of every row of a chunk's channels, one plane and then the other. A tile's lines, two to a pixel, then
  // follow one another as those of bytes do.
  void copy_planes(const Reduction& reduction, const crouton_desc& in, size_t out_height, size_t out_width);

  // An input of a few channels, such as a picture, read through several taps along its rows: where the weights of all
  // groups of columns meet so few of its channels that a row of taps holds fewer rows of weights for them alone than
  // for all four, copies only those channels, each pixel's right after the last's, and folds the weights to match.
  // Each row of taps then starts a row of weights of its own, whose inputs are its (tap, channel) pairs in order, and a
  // line reads them as neighbouring bytes of the image; the pairs that pad the last row of weights are zero. Answers
  // whether it did so; if not, nothing is copied. The weights are those of every group, `groups` of them.
  bool copy_folded(const Reduction& reduction, const crouton_desc& in, size_t out_height, size_t out_width,
                   const int8_t* weights, size_t groups);

  // After copy_folded: the bytes from one line of a tile to the next, the rows of weights of a row of taps, and the
  // weights of one group of columns, a row of taps after another.
  bool is_folded() const { return tap_row_rows_ != 0; }
  size_t pixel_bytes() const { return pixel_bytes_; }
  size_t tap_row_rows() const { return tap_row_rows_; }
  const int8_t* folded_weights(size_t group) const {
    return folded_weights_.data() + folded_first_ + group * folded_group_rows_ * kRowBytes;
  }

  // `row` is the input's.
  const uint8_t* at(size_t depth_block, size_t row, size_t column) const {
    if (refers_) {
      constexpr BlockFormat kBlock = kCrouton8;
      return first_ + static_cast<ptrdiff_t>(row / kBlock.rows - first_row_ / kBlock.rows) * block_strides_[0] +
             static_cast<ptrdiff_t>(column / kBlock.columns) * block_strides_[1] +
             static_cast<ptrdiff_t>(depth_block) * block_strides_[2] + row % kBlock.rows * kBlock.row_bytes() +
             column % kBlock.columns * kChunkChannels;
    }
    return first_ + ((depth_block * rows_ + row - first_row_) * columns_ + column) * pixel_bytes_;
  }

 private:
  template <size_t kPixelBytes, size_t kBlockColumns, typename CopyRow>
  void copy_with(const Reduction& reduction, const crouton_desc& in, size_t out_height, size_t out_width,
                 CopyRow copy_row);
  // Resizes the codes for a copy of these sizes, and finds the first line of the cache in them.
  void reserve(size_t bytes);
  // first_, writable, where the image holds a copy of its own rather than reading the input in place.
  uint8_t* copied_first();

  size_t pixel_bytes_ = kChunkChannels;
  size_t first_row_ = 0;
  size_t rows_ = 0;
  size_t columns_ = 0;
  std::vector<uint8_t> codes_;
  // The first code in codes_ that starts a line of the cache, as the input's blocks do; or, where the tiles read the
  // input, the first code of the block of its first row.
  const uint8_t* first_ = nullptr;
  bool refers_ = false;
  std::array<ptrdiff_t, 3> block_strides_ = {};  // From one block to the next along the rows, columns and depth.
  size_t tap_row_rows_ = 0;                      // 0 unless folded.
  size_t folded_group_rows_ = 0;
  std::vector<int8_t> folded_weights_;
  // Where the first group's weights start in folded_weights_: on a line of the cache, as every row of them then does,
  // so that no load of a row spans two lines.
  size_t folded_first_ = 0;
};

// A tap and chunk of a tile whose codes lie in a ByteImage: its weights as they lie, and the codes of its first line.
struct ByteStep {
  const int8_t* weights;
  const uint8_t* codes;
  size_t rows;
};

struct WideScratch;
struct ByteSteps;

// What the summers of a convolution keep besides its images: the steps of their tiles, and the codes that they widen
// for a tile. It outlives them, so that its room, once reserved or grown, serves every later convolution that it is
// given to.
class SumScratch {
 public:
  SumScratch();
  ~SumScratch();
  SumScratch(const SumScratch&) = delete;
  SumScratch& operator=(const SumScratch&) = delete;

  // Room for the steps of the summers of such a reduction, so that making them allocates nothing.
  void reserve(const Reduction& reduction, size_t groups);

  WideScratch& wide() const { return *wide_; }
  ByteSteps& byte_steps() const { return *byte_steps_; }

 private:
  std::unique_ptr<WideScratch> wide_;
  std::unique_ptr<ByteSteps> byte_steps_;
};

// A tap and chunk of a tile, a row of folded taps, or all taps folded together: its widened weights, and its codes as
// 16-bit words.
struct WideStep {
  const int16_t* weights;
  const uint16_t* codes;
  size_t rows;
  size_t line_codes;  // From one line's codes to the next.
  size_t pass_words;  // From one pass's weights to the next.
};

// A step of a tile whose weights and codes lie as bytes: where its rows start in each, how many there are, and from
// one line's codes to the next. A row of what is left of large pairs serves the one pass `pass` names; the weights of
// every other step serve all passes, `pass_bytes` apart.
struct ByteRowStep {
  static constexpr size_t kEveryPass = SIZE_MAX;

  const int8_t* weights;
  const uint8_t* codes;
  size_t rows;
  size_t line_codes;
  size_t pass_bytes;
  size_t pass;
};

// Where a tile's first output lies.
struct TilePlace {
  size_t y;
  size_t x;
};

// Sums tiles for 32 columns of weights, on the thread that made it.
class TileSummer {
 public:
  // `group` counts the columns in 32s, as if every weight had a byte. `wide` are the same weights widened, if any.
  // For an output one pixel wide, a tile of 8-bit activations has one line to sum; the others repeat it.
  // `image` holds the input's codes widened, if they are, and stays as it is while this summer sums.
  // `bytes` holds the input's codes copied, if they are, and stays as it is while this summer sums.
  // The columns from `real_columns` on are an output's padding, whose weights are usually all 0.
  // `scratch` is where the summer keeps its steps, and is needed where it reads `wide` weights or `bytes`.
  TileSummer(const Reduction& reduction, const crouton_desc& in, const int8_t* weights, size_t group,
             const WideWeights* wide = nullptr, bool is_one_pixel_wide = false, const WideImage* image = nullptr,
             const ByteImage* bytes = nullptr, size_t real_columns = kGroupColumns, SumScratch* scratch = nullptr);
  // 16-bit codes summed in planes of bytes from an image that holds them copied as planes, which stays as it is
  // while this summer sums.
  TileSummer(const Reduction& reduction, const crouton_desc& in, const ByteImage& planes, const int8_t* weights,
             size_t group, SumScratch& scratch);

  // The tile whose first output is (y, x), over `chunk_count` chunks from `first_chunk` on. Sums wrap at 32 bits.
  void sum(TileSums& sums, size_t y, size_t x, size_t first_chunk, size_t chunk_count) const {
    (this->*sum_)(sums, y, x, first_chunk, first_chunk + chunk_count);
  }

  // The same for `count` tiles. Where the sums read widened codes, each pass over the columns serves all of them while
  // its weights are in the cache. The sums of each column start from its entry of `starts` where that is given, as
  // starts_tiles() allows, and from 0 elsewhere.
  void sum_tiles(TileSums* sums, const TilePlace* places, size_t count, size_t first_chunk, size_t chunk_count,
                 const int32_t* starts = nullptr) const;
  // Whether sum_tiles takes starts: where it sums widened codes of the image that come out as summed.
  bool starts_tiles() const;

  // Whether this summer and `far`, of other columns of the same convolution, can sum their tiles together: both read
  // the codes of bytes as the same ByteImage holds them, and this build's vectors take the columns of both in one pass.
  bool pairs_with(const TileSummer& far) const;
  // The tiles of this summer's columns in `tiles` and those of `far`'s in `far_tiles`, for the same `count` places:
  // every code read serves the columns of both. The sums of each column start from its entry of `starts` or of
  // `far_starts` where that is given, as takes_starts() allows, and from 0 elsewhere.
  void sum_tile_pairs(const TileSummer& far, TileSums* tiles, TileSums* far_tiles, const TilePlace* places,
                      size_t count, size_t first_chunk, size_t chunk_count, const int32_t* starts = nullptr,
                      const int32_t* far_starts = nullptr) const;
  // Whether the sums come out as they were summed, so that they can start from other values than 0.
  bool takes_starts() const { return surplus_bits_ == 0; }

  // With 16-bit activations and widened weights, a tile of up to so many chunks may sum its four pixels whole, each
  // code less 32768, in its first four lines, instead of the planes of their bytes: half the products. Such tiles then
  // leave out what add_word_offsets adds back. 0 where the tile sums planes.
  size_t word_chunks() const { return word_chunks_; }
  void add_word_offsets(std::array<int64_t, kGroupColumns>& sums, size_t first_chunk, size_t chunk_count) const;

 private:
  friend class WideWeights;

  template <typename Pixels, bool kHasRecipe>
  void sum_with(TileSums& sums, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const;
  template <bool kHasRecipe>
  void sum_planes(TileSums& sums, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const;
  template <typename Pixels>
  Pixels pixels_at(size_t row, size_t column, size_t depth_block, size_t last_block_column) const;
  template <typename Pixels>
  size_t last_block_column() const;
  template <typename Pixels, typename Visit>
  void visit_steps(size_t y, size_t x, size_t first_chunk, size_t end_chunk, Visit visit) const;
  template <bool kHasRecipe>
  void sum_line(TileSums& sums, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const;
  template <bool kHasRecipe, size_t kLive>
  bool sum_live_line(TileSums& sums, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const;
  template <size_t kLive>
  void sum_padded_line(TileSums& sums, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const;
  template <typename Visit>
  void visit_places(size_t y, size_t x, size_t first_chunk, size_t end_chunk, Visit visit) const;
  template <typename Pixels>
  void sum_wide(TileSums& sums, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const;
  size_t add_image_steps(std::vector<WideStep>& steps, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const;
  void add_byte_steps(std::vector<ByteRowStep>& byte_steps, std::span<const WideStep> steps) const;
  void sum_image_tiles(TileSums* tiles, const TilePlace* places, size_t count, size_t first_chunk, size_t end_chunk,
                       const int32_t* starts = nullptr) const;
  void sum_bytes(TileSums& sums, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const;
  void sum_folded(TileSums& sums, size_t y, size_t x, size_t first_chunk, size_t end_chunk) const;
  void sum_byte_tiles(TileSums* tiles, const TilePlace* places, size_t count, size_t first_chunk,
                      size_t end_chunk) const;
  const ByteSteps& byte_plan(const TilePlace& first, size_t first_chunk, size_t end_chunk) const;
  const uint8_t* byte_codes_at(const TilePlace& place) const;
  template <bool kHasRecipe>
  void recipe_row(int8_t* bytes, size_t slot, size_t chunk, size_t row) const;
  void row_bytes(int8_t* bytes, size_t slot, size_t chunk, size_t row) const;
  void widen(int16_t* to, int32_t* column_sums, int32_t* magnitudes) const;
  void widen_folded(int16_t* to, const std::vector<uint8_t>& channels, size_t tap_row_rows) const;

  const Reduction& reduction_;
  crouton_desc in_;
  const int8_t* weights_;
  const WideWeights* wide_weights_;
  const int16_t* wide_ = nullptr;
  const WideImage* image_;
  WideScratch* scratch_ = nullptr;
  RowRecipe recipe_;
  int surplus_bits_ = 0;
  size_t word_chunks_ = 0;
  const int64_t* word_offsets_ = nullptr;
  bool has_recipe_ = true;
  void (TileSummer::*sum_)(TileSums&, size_t, size_t, size_t, size_t) const;

  uint64_t image_serial_ = 0;  // Which summer's steps over the widened image the scratch holds.

  // The same for the tiles that read a ByteImage, of bytes or of planes, kept by the scratch for the summer that made
  // them last.
  const ByteImage* bytes_ = nullptr;
  const int8_t* folded_weights_ = nullptr;  // Where `bytes_` is folded.
  ByteSteps* byte_steps_ = nullptr;
  uint64_t byte_serial_ = 0;  // Which summer's steps these are: its copies sum the same.
};

}  // namespace kivra::matrix
