#include "kernels/matrix/tile_sums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "kernels/matrix/output_stage.h"

namespace kivra::matrix {
namespace {

constexpr size_t kBlockBytes = 2048;
constexpr size_t kBlockSide = 8;

// An input of 8-bit codes in blocks, every byte random, padding included, each block apart from its neighbours.
class BlockedInput {
 public:
  BlockedInput(size_t top, size_t left, size_t height, size_t width, size_t depth, std::mt19937& random)
      : rows_(ceil_div(top + height, kBlockSide)),
        columns_(ceil_div(left + width, kBlockSide)),
        depth_blocks_(ceil_div<size_t>(depth, kChunkChannels)),
        bytes_(rows_ * columns_ * depth_blocks_ * 2 * kBlockBytes),
        desc_{nullptr,
              static_cast<uint32_t>(depth_blocks_),
              static_cast<uint32_t>(columns_ * depth_blocks_),
              static_cast<uint32_t>(width),
              static_cast<uint32_t>(height),
              static_cast<uint32_t>(depth)} {
    for (uint8_t& byte : bytes_) byte = static_cast<uint8_t>(random());
    for (size_t i = 0; i < rows_ * columns_ * depth_blocks_; ++i) table_.push_back(bytes_.data() + 2 * i * kBlockBytes);
    desc_.block_table = table_.data();
  }

  const crouton_desc& desc() const { return desc_; }

  // Exchanges where two blocks lie, so that they no longer lie at regular distances.
  void swap_blocks(size_t first, size_t second) {
    std::swap(table_[first], table_[second]);
    desc_.block_table = table_.data();
  }

  // Every byte 0 or, more often, 255.
  void take_extremes(std::mt19937& random) {
    for (uint8_t& byte : bytes_) byte = random() % 4 != 0 ? 255 : 0;
  }

 private:
  size_t rows_, columns_, depth_blocks_;
  std::vector<uint8_t> bytes_;
  std::vector<void*> table_;
  crouton_desc desc_;
};

// The record of a filter over an input whose data starts at (top, left) of its first block.
dulmar_params params_of(size_t filter_height, size_t filter_width, size_t filter_depth, size_t dilation_height,
                        size_t dilation_width, size_t top, size_t left) {
  dulmar_params params{};
  params.geometry = {.filter_height = static_cast<uint32_t>(filter_height),
                     .filter_width = static_cast<uint32_t>(filter_width),
                     .filter_depth = static_cast<uint32_t>(filter_depth),
                     .dilation_height = static_cast<uint32_t>(dilation_height),
                     .dilation_width = static_cast<uint32_t>(dilation_width),
                     .top = static_cast<uint32_t>(top),
                     .left = static_cast<uint32_t>(left)};
  return params;
}

// The reduction of an output of these sizes, which fits its input, and weights and a table of its own sizes.
Reduction fitting_reduction(KernelKind kind, const dulmar_params& params, const crouton_desc& in,
                            const crouton_desc& out) {
  const Reduction reduction(kind, params, out, in);
  EXPECT_TRUE(reduction.fits(out, in, reduction.layout.bytes(), out.depth / kGroupColumns * kEntryWords));
  return reduction;
}

// How many of the tiles that `summer` sums two at a time, both of each row of an output 16 wide, differ from those that
// `from_blocks` sums alone, or from those plus `starts` if `summer` starts from them, wrapping at 32 bits.
size_t wrong_tile_pairs(const TileSummer& summer, const TileSummer& from_blocks, const Reduction& reduction,
                        size_t out_height, const int32_t* starts = nullptr) {
  size_t wrong = 0;
  for (size_t y = 0; y < out_height; ++y) {
    std::array<TilePlace, 2> places = {TilePlace{y, 0}, TilePlace{y, kTileLines}};
    std::array<TileSums, 2> sums;
    summer.sum_tiles(sums.data(), places.data(), places.size(), 0, reduction.chunks(), starts);
    for (size_t i = 0; i < places.size(); ++i) {
      TileSums expected;
      from_blocks.sum(expected, places[i].y, places[i].x, 0, reduction.chunks());
      for (auto& line : expected) {
        for (size_t c = 0; starts != nullptr && c < kGroupColumns; ++c) {
          line[c] = static_cast<int32_t>(static_cast<uint32_t>(line[c]) + static_cast<uint32_t>(starts[c]));
        }
      }
      wrong += expected != sums[i];
    }
  }
  return wrong;
}

struct SumCase {
  const char* name;
  Elements elements;
  Window window;
  size_t filter_height, filter_width, filter_depth;  // the depth of a folded input counts each phase
  size_t dilation_height = 1, dilation_width = 1;
  size_t top = 0, left = 0;
};

// Where the codes of the input are copied so that each tile's lines follow one another, or read in place where each
// tile is a row of a block, every tile gives the sums of the tile that reads the blocks as they lie, in its lines
// beyond the output's width as well; so does every tile of two groups summed together, one to three tiles at a time,
// and the odd group left alone. Paired sums that start from given words, for one group or both, come out that much
// larger, wrapping at 32 bits.
TEST(TileSums, TilesOfCopiedCodesSumAsThoseOfTheBlocks) {
  const SumCase cases[] = {
      {"3x3", Elements::bbb, Window::General, 3, 3, 64},
      {"3x3 of a depth in fours, behind padding", Elements::bbb, Window::General, 3, 3, 44, 1, 1, 5, 3},
      {"1x1 of eight chunks", Elements::bbb, Window::Pointwise, 1, 1, 256, 1, 1, 0, 7},
      {"1x1 of eight chunks from a block's first column", Elements::bbb, Window::Pointwise, 1, 1, 256, 1, 1, 3, 0},
      {"2x5 dilated", Elements::bbb, Window::Dilated, 2, 5, 40, 3, 2, 2, 6},
      {"3x3 of 4-bit weights", Elements::bnb, Window::General, 3, 3, 64, 1, 1, 7, 1},
      {"1x1 of 2-bit weights", Elements::bcb, Window::Pointwise, 1, 1, 96},
      {"3x3 at stride 2", Elements::bbb, Window::Stride2, 3, 3, 40},
      {"1x5 at stride 2", Elements::bbb, Window::RowStride2, 1, 5, 64, 1, 1, 2, 4},
  };
  std::mt19937 random(7);
  for (const SumCase& c : cases) {
    SCOPED_TRACE(c.name);
    const KernelKind kind{Generation::Gen3, c.elements, c.window};
    const size_t phases = size_t{1} << (kind.folds_rows() + kind.folds_columns());
    const size_t out_height = 9, out_width = 13, out_depth = 96;
    const size_t in_height = out_height + ((c.filter_height - 1) >> kind.folds_rows()) * c.dilation_height;
    const size_t in_width = out_width + ((c.filter_width - 1) >> kind.folds_columns()) * c.dilation_width;
    const size_t in_depth = round_up(c.filter_depth, kChunkChannels) * phases;
    const BlockedInput in(c.top, c.left, in_height, in_width, in_depth, random);

    const Reduction reduction = fitting_reduction(
        kind,
        params_of(c.filter_height, c.filter_width, c.filter_depth, c.dilation_height, c.dilation_width, c.top, c.left),
        in.desc(), {nullptr, 2, 4, out_width, out_height, out_depth});
    std::vector<int8_t> weights(reduction.layout.bytes());
    for (int8_t& weight : weights) weight = static_cast<int8_t>(random());

    // Tiles that read whole rows of blocks through one tap read the blocks in place, which lie at regular distances.
    const bool reads_in_place = c.filter_height * c.filter_width == 1 && phases == 1 && c.left == 0;
    for (const bool in_place : {false, true}) {
      ByteImage image;
      SumScratch scratch;
      if (in_place) {
        ASSERT_EQ(image.refer(reduction, in.desc(), out_height, out_width), reads_in_place);
        if (!reads_in_place) continue;
      } else {
        image.copy(reduction, in.desc(), out_height, out_width);
      }
      SCOPED_TRACE(in_place ? "in place" : "copied");
      for (size_t group = 0; group < out_depth / kGroupColumns; ++group) {
        const TileSummer from_blocks(reduction, in.desc(), weights.data(), group);
        const TileSummer from_copy(reduction, in.desc(), weights.data(), group, nullptr, false, nullptr, &image,
                                   kGroupColumns, &scratch);
        size_t wrong = 0;
        for (size_t y = 0; y < out_height; ++y) {
          for (size_t x = 0; x < out_width; x += kTileLines) {
            TileSums expected, sums;
            from_blocks.sum(expected, y, x, 0, reduction.chunks());
            from_copy.sum(sums, y, x, 0, reduction.chunks());
            wrong += expected != sums;
          }
        }
        EXPECT_EQ(wrong, 0u) << "group " << group;
      }

      std::vector<TilePlace> places;
      for (size_t y = 0; y < out_height; ++y) {
        for (size_t x = 0; x < out_width; x += kTileLines) places.push_back({y, x});
      }
      alignas(64) std::array<int32_t, kGroupColumns> starts, far_starts;
      for (size_t c = 0; c < kGroupColumns; ++c) {
        starts[c] = static_cast<int32_t>(random());
        far_starts[c] = static_cast<int32_t>(random());
      }
      const auto started = [](TileSums tile, const int32_t* from) {
        for (auto& line : tile) {
          for (size_t c = 0; c < kGroupColumns && from; ++c) {
            line[c] = static_cast<int32_t>(static_cast<uint32_t>(line[c]) + static_cast<uint32_t>(from[c]));
          }
        }
        return tile;
      };
      for (size_t group = 0; group + 1 < out_depth / kGroupColumns; group += 2) {
        const TileSummer near(reduction, in.desc(), weights.data(), group, nullptr, false, nullptr, &image,
                              kGroupColumns, &scratch);
        const TileSummer far(reduction, in.desc(), weights.data(), group + 1, nullptr, false, nullptr, &image,
                             kGroupColumns, &scratch);
        if (!near.pairs_with(far)) continue;
        const TileSummer near_blocks(reduction, in.desc(), weights.data(), group);
        const TileSummer far_blocks(reduction, in.desc(), weights.data(), group + 1);
        size_t wrong = 0;
        for (size_t first = 0, count = 3, batch = 0; first < places.size(); first += count, count = count % 3 + 1) {
          count = std::min(count, places.size() - first);
          // Batches take turns: no starts, both, the near group's alone, the far group's alone.
          const size_t turn = batch++ % 4;
          const bool starts_near = near.takes_starts() && (turn == 1 || turn == 2);
          const bool starts_far = near.takes_starts() && (turn == 1 || turn == 3);
          const int32_t* const near_from = starts_near ? starts.data() : nullptr;
          const int32_t* const far_from = starts_far ? far_starts.data() : nullptr;
          std::array<TileSums, 3> sums, far_sums;
          near.sum_tile_pairs(far, sums.data(), far_sums.data(), &places[first], count, 0, reduction.chunks(),
                              near_from, far_from);
          for (size_t i = 0; i < count; ++i) {
            TileSums expected, far_expected;
            near_blocks.sum(expected, places[first + i].y, places[first + i].x, 0, reduction.chunks());
            far_blocks.sum(far_expected, places[first + i].y, places[first + i].x, 0, reduction.chunks());
            wrong += (started(expected, near_from) != sums[i]) + (started(far_expected, far_from) != far_sums[i]);
          }
        }
        EXPECT_EQ(wrong, 0u) << "groups " << group << " and " << group + 1 << " together";
      }
    }
  }
}

// Blocks that do not lie at regular distances, whichever two are exchanged, are copied, not read in place.
TEST(TileSums, BlocksAreReadInPlaceOnlyAtRegularDistances) {
  std::mt19937 random(11);
  const KernelKind kind{Generation::Gen3, Elements::bbb, Window::Pointwise};
  const size_t out_height = 9, out_width = 13;
  BlockedInput in(0, 0, out_height, out_width, 64, random);
  const Reduction reduction =
      fitting_reduction(kind, params_of(1, 1, 64, 1, 1, 0, 0), in.desc(), {nullptr, 2, 4, out_width, out_height, 64});
  ByteImage image;
  EXPECT_TRUE(image.refer(reduction, in.desc(), out_height, out_width));
  const size_t blocks = 2 * 2 * 2;  // rows, columns and depth
  for (size_t first = 0; first < blocks; ++first) {
    for (size_t second = first + 1; second < blocks; ++second) {
      in.swap_blocks(first, second);
      EXPECT_FALSE(image.refer(reduction, in.desc(), out_height, out_width)) << first << " and " << second;
      in.swap_blocks(first, second);
    }
  }
}

struct FoldCase {
  const char* name;
  size_t filter_height, filter_width, depth;
  std::vector<size_t> zero_channels;  // of the first row of weights, in every tap and group
  bool folds;
  size_t dilation_height = 1, dilation_width = 1;
  size_t top = 0, left = 0;
};

// An input of a few channels whose weights meet fewer than four of them is copied as those channels alone, and its
// tiles, lines beyond the output's width included, give the sums of the tiles that read the blocks as they lie. Only
// what the codes of the other channels meet is zero; they and the padding are random.
TEST(TileSums, TilesOfFoldedCodesSumAsThoseOfTheBlocks) {
  const FoldCase cases[] = {
      {"3x3 of one channel", 3, 3, 1, {1, 2, 3}, true},
      {"3x3 of one channel, behind padding", 3, 3, 1, {1, 2, 3}, true, 1, 1, 5, 3},
      {"3x3 of two channels, one unmet", 3, 3, 2, {0, 2, 3}, true},
      {"5x5 of two channels", 5, 5, 2, {2, 3}, true, 1, 1, 2, 7},
      {"2x7 of three channels, the second unmet, dilated rows", 2, 7, 3, {1, 3}, true, 3, 1, 1, 1},
      {"3x3 of no channel met", 3, 3, 1, {0, 1, 2, 3}, true},
      {"3x3 of three channels", 3, 3, 3, {3}, false},
      {"3x3 of one channel, dilated columns", 3, 3, 1, {1, 2, 3}, false, 1, 2},
      {"3x1 of one channel", 3, 1, 1, {1, 2, 3}, false},
  };
  std::mt19937 random(11);
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    const KernelKind kind{Generation::Gen3, Elements::bbb,
                          c.dilation_height * c.dilation_width > 1 ? Window::Dilated : Window::General};
    const size_t out_height = 10, out_width = 13, out_depth = 96;
    const size_t in_height = out_height + (c.filter_height - 1) * c.dilation_height;
    const size_t in_width = out_width + (c.filter_width - 1) * c.dilation_width;
    const BlockedInput in(c.top, c.left, in_height, in_width, c.depth, random);

    const Reduction reduction = fitting_reduction(
        kind, params_of(c.filter_height, c.filter_width, c.depth, c.dilation_height, c.dilation_width, c.top, c.left),
        in.desc(), {nullptr, 2, 4, out_width, out_height, out_depth});
    std::vector<int8_t> weights(reduction.layout.bytes());
    for (size_t i = 0; i < weights.size(); ++i) {
      const bool is_unmet = std::ranges::find(c.zero_channels, i % kRowChannels) != c.zero_channels.end();
      weights[i] = is_unmet ? 0 : static_cast<int8_t>(random());
    }

    ByteImage image;
    SumScratch scratch;
    const size_t groups = out_depth / kGroupColumns;
    // Builds whose byte products saturate read no copies at all.
    const bool folds = c.folds && ByteImage::fits(reduction);
    ASSERT_EQ(image.copy_folded(reduction, in.desc(), out_height, out_width, weights.data(), groups), folds);
    if (!folds) continue;
    for (size_t group = 0; group < groups; ++group) {
      const TileSummer from_blocks(reduction, in.desc(), weights.data(), group);
      const TileSummer from_copy(reduction, in.desc(), weights.data(), group, nullptr, false, nullptr, &image,
                                 kGroupColumns, &scratch);
      EXPECT_EQ(wrong_tile_pairs(from_copy, from_blocks, reduction, out_height), 0u) << "group " << group;
    }
  }
}

struct WideCase {
  const char* name;
  Elements elements;
  Window window;
  size_t filter_height, filter_width, filter_depth;
  size_t large_every;  // one weight in so many takes an extreme value, the others at most 64 in magnitude; 0: random
  bool has_bytes;      // where the build widens weights at all
  size_t dilation_height = 1, dilation_width = 1;
  size_t top = 0, left = 0;
};

// Where the sums widen weights and codes once, every tile gives the sums of the tile that reads the blocks as they
// lie, in its lines beyond the output's width as well, whether the weights also lie as bytes or not: small pairs with
// a few large ones among them, against codes mostly at the top of their range, where a byte multiply of pairs would
// saturate on the large pairs. Tiles may start from given words, and then come out that much larger.
TEST(TileSums, TilesOfWidenedCodesSumAsThoseOfTheBlocks) {
  const WideCase cases[] = {
      {"3x3 of small weights", Elements::bbb, Window::General, 3, 3, 32, SIZE_MAX, true},
      {"3x3 with a few large weights", Elements::bbb, Window::General, 3, 3, 64, 1500, true},
      {"3x3 of a depth in fours, behind padding", Elements::bbb, Window::General, 3, 3, 44, 1100, true, 1, 1, 5, 3},
      {"1x1 of eight chunks", Elements::bbb, Window::Pointwise, 1, 1, 256, 900, true, 1, 1, 0, 7},
      {"2x5 dilated", Elements::bbb, Window::Dilated, 2, 5, 40, 1300, true, 3, 2, 2, 6},
      {"3x3 of 4-bit weights, whose pairs are large", Elements::bnb, Window::General, 3, 3, 64, 0, false, 1, 1, 7, 1},
      {"3x3 of random weights", Elements::bbb, Window::General, 3, 3, 64, 0, false},
  };
  std::mt19937 random(13);
  for (const WideCase& c : cases) {
    SCOPED_TRACE(c.name);
    const KernelKind kind{Generation::Gen3, c.elements, c.window};
    const size_t out_height = 9, out_width = 13, out_depth = 96;
    const size_t in_height = out_height + (c.filter_height - 1) * c.dilation_height;
    const size_t in_width = out_width + (c.filter_width - 1) * c.dilation_width;
    BlockedInput in(c.top, c.left, in_height, in_width, round_up(c.filter_depth, kChunkChannels), random);
    in.take_extremes(random);
    const Reduction reduction = fitting_reduction(
        kind,
        params_of(c.filter_height, c.filter_width, c.filter_depth, c.dilation_height, c.dilation_width, c.top, c.left),
        in.desc(), {nullptr, 2, 4, out_width, out_height, out_depth});
    std::vector<int8_t> weights(reduction.layout.bytes());
    for (size_t i = 0; i < weights.size(); ++i) {
      const auto any = static_cast<int8_t>(random());
      if (c.large_every == 0) {
        weights[i] = any;
      } else if (i % c.large_every == c.large_every - 1) {
        weights[i] = i / c.large_every % 2 ? int8_t{-128} : int8_t{127};
      } else {
        // Stretches of smaller weights, where pairs of rows may add up their products before they widen.
        weights[i] = static_cast<int8_t>(any / static_cast<int>(2 + i / 1024 % 3));
      }
    }

    const size_t groups = out_depth / kGroupColumns;
    const WideWeights wide(reduction, in.desc(), weights.data(), groups);
    EXPECT_EQ(wide.has_bytes(), WideWeights::pays() && c.has_bytes);
    WideImage image;
    SumScratch scratch;
    image.widen(reduction, in.desc(), 0, out_height, out_width, wide);
    alignas(64) std::array<int32_t, kGroupColumns> starts;
    for (size_t c = 0; c < kGroupColumns; ++c) starts[c] = c % 5 == 0 ? INT32_MAX - int32_t(c) : int32_t(random());
    for (size_t group = 0; group < groups; ++group) {
      const TileSummer from_blocks(reduction, in.desc(), weights.data(), group);
      const TileSummer widened(reduction, in.desc(), weights.data(), group, &wide, false, &image, nullptr,
                               kGroupColumns, &scratch);
      EXPECT_EQ(wrong_tile_pairs(widened, from_blocks, reduction, out_height), 0u) << "group " << group;
      // A summer that reads a widened image of 8-bit codes takes starts on every build, whether or not the
      // build widens weights for its own convolutions.
      EXPECT_TRUE(widened.starts_tiles());
      EXPECT_EQ(wrong_tile_pairs(widened, from_blocks, reduction, out_height, starts.data()), 0u) << "group " << group;
    }
  }
}

struct LineCase {
  const char* name;
  size_t depth, real_columns;
  bool pads_with_zeros = true;  // whether the weights of the columns from real_columns on are all 0
};

// A pixel summed as one line, its padding columns left out, gives the sums of the same line with every column summed,
// and in its first line those of the tile that reads the blocks as they lie; where the weights of the padding are not
// all 0, it sums them after all.
TEST(TileSums, LinesWithoutTheirPaddingColumnsSumAsWholeLines) {
  const LineCase cases[] = {
      {"a deep pixel of 10 columns", 3136, 10},
      {"one column", 64, 1},
      {"one vector of columns", 96, 8},
      {"just over one vector", 40, 9},
      {"just over half the columns", 256, 17},
      {"one column short", 128, 31},
      {"every column", 72, 32},
      {"a depth in fours", 44, 12},
      {"a weight in the padding", 256, 10, false},
      {"a weight in the padding, one column", 64, 1, false},
  };
  std::mt19937 random(11);
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const KernelKind kind{Generation::Gen3, Elements::bbb, Window::Pointwise};
    const size_t out_height = 3;
    BlockedInput in(0, 0, out_height, 1, round_up(c.depth, kChunkChannels), random);
    if (c.depth % 3 == 0) in.take_extremes(random);
    const Reduction reduction = fitting_reduction(kind, params_of(1, 1, c.depth, 1, 1, 0, 0), in.desc(),
                                                  {nullptr, 1, 1, 1, static_cast<uint32_t>(out_height), kGroupColumns});
    std::vector<int8_t> weights(reduction.layout.bytes());
    for (size_t i = 0; i < weights.size(); ++i) {
      const bool is_padding = i % kRowBytes / kRowChannels >= c.real_columns;
      weights[i] = is_padding ? 0 : static_cast<int8_t>(random());
    }
    if (!c.pads_with_zeros) weights[weights.size() / 2 / kRowBytes * kRowBytes + kRowBytes - 1] = -3;

    const TileSummer from_blocks(reduction, in.desc(), weights.data(), 0);
    const TileSummer whole(reduction, in.desc(), weights.data(), 0, nullptr, true);
    const TileSummer without_padding(reduction, in.desc(), weights.data(), 0, nullptr, true, nullptr, nullptr,
                                     c.real_columns);
    for (size_t y = 0; y < out_height; ++y) {
      TileSums expected, whole_sums, sums;
      from_blocks.sum(expected, y, 0, 0, reduction.chunks());
      whole.sum(whole_sums, y, 0, 0, reduction.chunks());
      without_padding.sum(sums, y, 0, 0, reduction.chunks());
      EXPECT_EQ(whole_sums[0], expected[0]) << "row " << y;
      EXPECT_EQ(sums, whole_sums) << "row " << y;
    }
  }
}

}  // namespace
}  // namespace kivra::matrix
