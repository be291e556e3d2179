#include "kernels/matrix/engine.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kernels/matrix/output_stage.h"
#include "kernels/simd.h"

namespace kivra::matrix {
namespace {

constexpr size_t kBlockRows = 8;
constexpr size_t kBlockRowBytes = 256;

// So many rows of products cannot overflow a 32-bit sum.
constexpr size_t kSafeRows = INT32_MAX / kLargestRowSum;

// The widened codes of the rows that every group of columns sums in turn, through one tap: a quarter of a core's
// second-level cache, which then holds them together with the weights of all groups.
constexpr size_t kBandCodes = 65536;

EntryFormat entry_format(KernelKind kind, const ConvGeometry& geometry) {
  if (!kind.has_16_bit_input() || kind.generation == Generation::Gen1) return EntryFormat::Words12;
  if (geometry.table_width == kPairedEntryWords) {
    return kind.weight_format() == WeightFormat::Int16 ? EntryFormat::OrderedPairs : EntryFormat::EvenOddPairs;
  }
  return geometry.has_20_bit_scales ? EntryFormat::Words20 : EntryFormat::Words12;
}

// Adds the planes of a tile of 16-bit pixels to their sums, or starts them: for each pixel its low plane and 256 times
// its high one.
void add_planes(WideLines<4>& sums, const TileSums& tile, bool is_first) {
  for (size_t pixel = 0; pixel < sums.size(); ++pixel) {
    for (size_t c = 0; c < kGroupColumns; c += simd::kLanes<int64_t>) {
      const auto planes = simd::load_as<int64_t>(&tile[2 * pixel][c]) +
                          simd::ShiftLeft<8>(simd::load_as<int64_t>(&tile[2 * pixel + 1][c]));
      simd::store_as(is_first ? planes : planes + simd::load(&sums[pixel][c]), &sums[pixel][c]);
    }
  }
}

// The work of one group of 32 output channels.
class GroupConvolution {
 public:
  GroupConvolution(const Reduction& reduction, const crouton_desc& out, const crouton_desc& in, const int8_t* weights,
                   const uint32_t* table, const dulmar_cvt_controls& controls, size_t group, const WideWeights* wide,
                   const WideImage* image, const ByteImage* bytes, const ByteImage* planes, SumScratch& scratch,
                   size_t first_row, size_t end_row)
      : reduction_(reduction),
        out_(out),
        first_row_(first_row),
        end_row_(end_row),
        controls_(controls),
        entries_(table + group * reduction.geometry.table_rows * reduction.geometry.table_width),
        group_(group),
        summer_(planes ? TileSummer(reduction, in, *planes, weights, has_16_bit_weights() ? 2 * group : group, scratch)
                       : TileSummer(reduction, in, weights, has_16_bit_weights() ? 2 * group : group, wide,
                                    out.width == 1 && !reduction.kind.has_16_bit_input(), image, bytes,
                                    has_16_bit_weights() ? kGroupColumns : channels(), &scratch)) {
    if (has_16_bit_weights() && channels() > kGroupColumns / 2) {
      if (planes) {
        upper_summer_.emplace(reduction, in, *planes, weights, 2 * group + 1, scratch);
      } else {
        upper_summer_.emplace(reduction, in, weights, 2 * group + 1, wide, false, nullptr, nullptr, kGroupColumns,
                              &scratch);
      }
    }
  }

  void run() {
    if (reduction_.kind.chunks_per_scale() != 0) return run_with_block_scales();
    if (reduction_.kind.has_16_bit_input()) return run_16_bit();
    run_8_bit_with([this](auto finish, const int32_t* starts) { sum_each_tile(finish, starts); },
                   summer_.starts_tiles());
  }

  // Whether this group and `next` can sum their tiles together, each then finishing its own.
  bool pairs_with(const GroupConvolution& next) const {
    return reduction_.kind.chunks_per_scale() == 0 && !upper_summer_ && !next.upper_summer_ &&
           first_row_ == next.first_row_ && end_row_ == next.end_row_ && summer_.pairs_with(next.summer_);
  }

  // Both groups' tiles, summed in one pass over the codes, each through its own output stage.
  static void run_pair(GroupConvolution& near, GroupConvolution& far) {
    if (near.reduction_.kind.has_16_bit_input()) {
      if (run_short_16_bit_pair(near, far)) return;
      near.run();
      return far.run();
    }
    // Where the sums come out as summed, those of a group with the short stage start from its biases.
    const bool takes_starts = near.summer_.takes_starts() && far.summer_.takes_starts();
    near.run_8_bit_with(
        [&](auto near_finish, const int32_t* near_starts) {
          far.run_8_bit_with(
              [&](auto far_finish, const int32_t* far_starts) {
                near.sum_each_tile_pair(far, near_finish, far_finish, kCrouton8.columns, near_starts, far_starts);
              },
              takes_starts);
        },
        takes_starts);
  }

 private:
  bool has_16_bit_weights() const { return reduction_.kind.weight_format() == WeightFormat::Int16; }
  size_t channels() const { return std::min(kGroupColumns, out_.depth - group_ * kGroupColumns); }

  // Calls visit(y, x, rows) for the first output of every block, or of its part among this convolution's rows.
  template <typename Visit>
  void for_each_block(size_t block_columns, Visit visit) const {
    for (size_t y = first_row_; y < end_row_; y = round_up(y + 1, kBlockRows)) {
      const size_t rows = std::min(round_up(y + 1, kBlockRows), end_row_) - y;
      for (size_t x = 0; x < out_.width; x += block_columns) visit(y, x, rows);
    }
  }

  template <typename Visit>
  void for_each_tile(size_t block_columns, Visit visit) const {
    for_each_block(block_columns, [&](size_t y, size_t x, size_t rows) {
      for (size_t row = 0; row < rows; ++row) visit(y + row, x);
    });
  }

  // Finishes the tiles of 8-bit activations that sum(finish, starts) sums, the sums of each column starting from its
  // entry of `starts` if that is given, or else from 0. `takes_starts` says whether such a sum can start elsewhere.
  template <typename Sum>
  void run_8_bit_with(Sum sum, bool takes_starts) {
    if (!run_short_8_bit(sum, takes_starts)) run_8_bit(sum);
  }

  // Calls sum(places, count) for every tile in batches of up to kTogether places, in the order of for_each_tile.
  template <size_t kTogether, typename Sum>
  void for_tile_batches(size_t block_columns, Sum sum) const {
    std::array<TilePlace, kTogether> places;
    size_t count = 0;
    for_each_tile(block_columns, [&](size_t y, size_t x) {
      places[count++] = {y, x};
      if (count == kTogether) sum(places.data(), std::exchange(count, 0));
    });
    if (count != 0) sum(places.data(), count);
  }

  // The same as sum_each_tile for this group and `far`, whose tiles are summed together, a few places at a time.
  template <typename Finish, typename FarFinish>
  void sum_each_tile_pair(const GroupConvolution& far, Finish finish, FarFinish far_finish, size_t block_columns,
                          const int32_t* starts = nullptr, const int32_t* far_starts = nullptr) const {
    constexpr size_t kTogether = 3;
    for_tile_batches<kTogether>(block_columns, [&](const TilePlace* places, size_t count) {
      std::array<TileSums, kTogether> sums, far_sums;
      summer_.sum_tile_pairs(far.summer_, sums.data(), far_sums.data(), places, count, 0, reduction_.chunks(), starts,
                             far_starts);
      for (size_t i = 0; i < count; ++i) {
        finish(sums[i], places[i].y, places[i].x);
        far_finish(far_sums[i], places[i].y, places[i].x);
      }
    });
  }

  // Calls finish(sums, y, x) for every tile of 8-bit activations, after summing it together with the next one. The
  // sums of each column start from its entry of `starts` if that is given.
  template <typename Finish>
  void sum_each_tile(Finish finish, const int32_t* starts = nullptr) const {
    constexpr size_t kTogether = 2;
    for_tile_batches<kTogether>(kCrouton8.columns, [&](const TilePlace* places, size_t count) {
      std::array<TileSums, kTogether> sums;
      summer_.sum_tiles(sums.data(), places, count, 0, reduction_.chunks(), starts);
      for (size_t i = 0; i < count; ++i) finish(sums[i], places[i].y, places[i].x);
    });
  }

  template <typename Code>
  Code* output_row(size_t y, size_t x) const {
    constexpr size_t kRowCodes = kBlockRowBytes / sizeof(Code);
    return out_.block<Code>(y / kBlockRows, x / (kRowCodes / kGroupColumns), group_) + y % kBlockRows * kRowCodes;
  }

  Stage read_stage(size_t row, StageMode mode) const {
    return {entries_ + row * reduction_.geometry.table_width, entry_format(reduction_.kind, reduction_.geometry), mode,
            reduction_.kind.has_16_bit_input()};
  }

  void read_stages() {
    const uint32_t step = control_words_per_stage(reduction_.kind, reduction_.geometry);
    for (size_t i = 0; i < controls_.stages; ++i) stages_[i] = read_stage(i, stage_mode(controls_.words[i * step]));
  }

  template <size_t kLines>
  void apply_stages(WideLines<kLines>& buffer, const WideLines<kLines>& sums) const {
    if (controls_.stages == 0 || stage_mode(controls_.words[0]) != StageMode::Plain) buffer = {};
    for (size_t i = 0; i < controls_.stages; ++i) stages_[i].apply(buffer, sums);
  }

  template <typename Sum>
  bool run_short_8_bit(Sum sum, bool takes_starts) const {
    if (reduction_.kind.writes_planes() || controls_.stages != 1) return false;
    if (stage_mode(controls_.words[0]) != StageMode::Plain) return false;
    const ShortStage stage(entries_, channels(), reduction_.largest_sum());
    if (!stage.is_exact()) return false;

    sum([&](const TileSums& sums, size_t y, size_t x) { stage.store(output_row<uint8_t>(y, x), sums, takes_starts); },
        takes_starts ? stage.biases() : nullptr);
    return true;
  }

  template <typename Sum>
  void run_8_bit(Sum sum) {
    read_stages();
    sum(
        [&](const TileSums& tile, size_t y, size_t x) {
          WideLines<8> sums, buffer;
          for (size_t line = 0; line < kTileLines; ++line) std::ranges::copy(tile[line], sums[line].begin());
          apply_stages(buffer, sums);

          if (!reduction_.kind.writes_planes()) return store_bytes(output_row<uint8_t>(y, x), buffer);
          const size_t plane_rows = round_up<size_t>(out_.height, kBlockRows);
          store_planes(output_row<uint8_t>(y, x), output_row<uint8_t>(plane_rows + y, x), buffer);
        },
        nullptr);
  }

  // The exact sums of four pixels for 32 columns of weights, gathered in as many pieces as keep 32 bits from wrapping.
  void sum_pixels(WideLines<4>& sums, const TileSummer& summer, size_t y, size_t x, size_t first, size_t count) const {
    TileSums tile;
    const size_t word_chunks = summer.word_chunks();
    const size_t step = word_chunks != 0 ? word_chunks : safe_chunks_;
    for (size_t done = 0; done == 0 || done < count; done += step) {
      const size_t pieces = std::min(step, count - done);
      summer.sum(tile, y, x, first + done, pieces);
      if (word_chunks != 0) {
        std::array<int64_t, kGroupColumns> offsets = {};
        summer.add_word_offsets(offsets, first + done, pieces);
        for (size_t pixel = 0; pixel < sums.size(); ++pixel) {
          for (size_t c = 0; c < kGroupColumns; ++c) {
            sums[pixel][c] = (done != 0 ? sums[pixel][c] : 0) + tile[pixel][c] + offsets[c];
          }
        }
        continue;
      }
      add_planes(sums, tile, done == 0);
    }
  }

  // The sums of four pixels in the unit of the bias, which drops a byte for the activations and one for wide weights.
  void sum_16_bit(WideLines<4>& sums, size_t y, size_t x, size_t first_chunk, size_t chunk_count) const {
    if (!has_16_bit_weights()) {
      sum_pixels(sums, summer_, y, x, first_chunk, chunk_count);
      for (auto& pixel : sums) {
        for (size_t c = 0; c < kGroupColumns; c += simd::kLanes<int64_t>) {
          simd::store_as(simd::ShiftRight<8>(simd::load(&pixel[c])), &pixel[c]);
        }
      }
      return;
    }
    std::array<WideLines<4>, 2> halves = {};
    sum_pixels(halves[0], summer_, y, x, first_chunk, chunk_count);
    if (upper_summer_) sum_pixels(halves[1], *upper_summer_, y, x, first_chunk, chunk_count);
    for (size_t pixel = 0; pixel < sums.size(); ++pixel) {
      for (size_t c = 0; c < kGroupColumns; ++c) {
        const int64_t* bytes = &halves[2 * c / kGroupColumns][pixel][2 * c % kGroupColumns];
        sums[pixel][c] = (bytes[0] + bytes[1] * 256) >> 16;
      }
    }
  }

  // The short stage of 16-bit activations, where it gives the codes of the general one. Their sums are summed planes
  // of bytes, the high one's 256 times, less the low byte.
  std::optional<WordStage> word_stage() const {
    if (has_16_bit_weights() || controls_.stages != 1) return std::nullopt;
    if (stage_mode(controls_.words[0]) != StageMode::Plain) return std::nullopt;
    const int64_t largest_plane_sum = reduction_.largest_sum();
    const WordStage stage(entries_, entry_format(reduction_.kind, reduction_.geometry),
                          largest_plane_sum + largest_plane_sum / 256 + 1);
    if (!stage.is_exact()) return std::nullopt;
    return stage;
  }

  // Whether one pass sums a tile's planes, which then go to the stage as they are.
  bool sums_planes_at_once() const { return summer_.word_chunks() == 0 && reduction_.chunks() <= safe_chunks_; }

  // Both groups' tiles of 16-bit activations, summed in one pass where both take the short stage.
  static bool run_short_16_bit_pair(const GroupConvolution& near, const GroupConvolution& far) {
    const std::optional<WordStage> near_stage = near.word_stage(), far_stage = far.word_stage();
    if (!near_stage || !far_stage || !near.sums_planes_at_once() || !far.sums_planes_at_once()) return false;
    const auto finish_with = [](const GroupConvolution& group, const WordStage& stage) {
      return [&](const TileSums& planes, size_t y, size_t x) {
        stage.store_planes(group.output_row<uint16_t>(y, x), planes);
      };
    };
    near.sum_each_tile_pair(far, finish_with(near, *near_stage), finish_with(far, *far_stage), kCrouton16.columns);
    return true;
  }

  bool run_short_16_bit() const {
    const std::optional<WordStage> stage = word_stage();
    if (!stage) return false;
    const bool at_once = sums_planes_at_once();
    for_each_tile(kCrouton16.columns, [&](size_t y, size_t x) {
      if (at_once) {
        TileSums planes;
        summer_.sum(planes, y, x, 0, reduction_.chunks());
        return stage->store_planes(output_row<uint16_t>(y, x), planes);
      }
      WideLines<4> sums;
      sum_16_bit(sums, y, x, 0, reduction_.chunks());
      stage->store(output_row<uint16_t>(y, x), sums);
    });
    return true;
  }

  void run_16_bit() {
    if (run_short_16_bit()) return;
    read_stages();
    for_each_tile(kCrouton16.columns, [&](size_t y, size_t x) {
      WideLines<4> sums, buffer;
      sum_16_bit(sums, y, x, 0, reduction_.chunks());
      apply_stages(buffer, sums);
      store_words(output_row<uint16_t>(y, x), buffer);
    });
  }

  // Every block of input channels has a row of the table, and adds its scaled sums to the buffer.
  void run_with_block_scales() const {
    const size_t step = reduction_.kind.chunks_per_scale();
    for_each_block(kCrouton16.columns, [&](size_t y, size_t x, size_t rows) {
      std::array<WideLines<4>, kBlockRows> buffers = {};
      for (size_t chunk = 0; chunk < reduction_.chunks(); chunk += step) {
        const Stage stage = read_stage(chunk / step, chunk == 0 ? StageMode::Plain : StageMode::Accumulate);
        for (size_t row = 0; row < rows; ++row) {
          WideLines<4> sums;
          sum_16_bit(sums, y + row, x, chunk, std::min(step, reduction_.chunks() - chunk));
          stage.apply(buffers[row], sums);
        }
      }
      for (size_t row = 0; row < rows; ++row) store_words(output_row<uint16_t>(y + row, x), buffers[row]);
    });
  }

  const Reduction& reduction_;
  const crouton_desc& out_;
  size_t first_row_;
  size_t end_row_;
  const dulmar_cvt_controls& controls_;
  const uint32_t* entries_;
  size_t group_;
  size_t safe_chunks_ = std::max<size_t>(kSafeRows / kChunkRows / reduction_.taps.count(), 1);
  TileSummer summer_;
  std::optional<TileSummer> upper_summer_;  // 16-bit weights have 64 columns for 32 channels.
  std::array<Stage, dulmar_cvt_controls::kMaxStages> stages_;
};

}  // namespace

struct ConvRoom::Parts {
  WideImage image;
  ByteImage bytes;
  ByteImage planes;
  SumScratch sums;
};

namespace {

// The rooms of the convolutions that are given none, one for each that runs at once. A convolution takes the room
// that was given back last, which for convolutions that run one after another is always the same, grown to the
// largest of them, and finds it in the cache where the last one left it.
class Rooms {
 public:
  ConvRoom& take() {
    const std::lock_guard lock(mutex_);
    if (free_.empty()) {
      made_.push_back(std::make_unique<ConvRoom>());
      free_.reserve(made_.size());  // so that giving a room back allocates nothing
      return *made_.back();
    }
    ConvRoom& room = *free_.back();
    free_.pop_back();
    return room;
  }

  void give_back(ConvRoom& room) {
    const std::lock_guard lock(mutex_);
    free_.push_back(&room);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<ConvRoom>> made_;
  std::vector<ConvRoom*> free_;
};

// A room of `rooms`, for as long as this lives.
class TakenRoom {
 public:
  explicit TakenRoom(Rooms& rooms) : rooms_(rooms), room_(rooms.take()) {}
  ~TakenRoom() { rooms_.give_back(room_); }
  TakenRoom(const TakenRoom&) = delete;
  TakenRoom& operator=(const TakenRoom&) = delete;

  ConvRoom::Parts& operator*() const { return room_.parts(); }

 private:
  Rooms& rooms_;
  ConvRoom& room_;
};

void convolve_in(ConvRoom::Parts& room, KernelKind kind, const crouton_desc& out, const crouton_desc& in,
                 const int8_t* weights, const uint32_t* table, const dulmar_params& params,
                 const dulmar_cvt_controls* controls, const WideWeights* wide) {
  static constexpr dulmar_cvt_controls kOnePlainStage;
  WideImage& image = room.image;
  ByteImage& bytes = room.bytes;
  ByteImage& planes = room.planes;
  if (controls == nullptr || kind.generation == Generation::Gen1 || kind.writes_planes()) controls = &kOnePlainStage;

  const Reduction reduction(kind, params, out, in);
  const size_t groups = ceil_div<size_t>(out.depth, kGroupColumns);
  const bool has_one_tap = reduction.taps.count() == 1;
  const bool has_image =
      WideImage::fits(reduction, wide) && out.width > 1 && out.height > 0 && (!has_one_tap || groups > 1);
  // Through one tap each code is read once for each group of columns. Widened for the whole image, such codes would
  // fall out of the cache before the next group reads them; so they are widened a few rows at a time, and every group
  // sums those rows while they are in the cache.
  // Where the byte dot product is exact, each tile reads its codes as they lie, from a copy in which all its lines
  // follow one another; of an input of a few channels, such as a picture, only those that its weights meet.
  const bool has_bytes = ByteImage::fits(reduction) && out.width > 1 && out.height > 0;
  if (has_bytes && !bytes.copy_folded(reduction, in, out.height, out.width, weights, groups) &&
      !bytes.refer(reduction, in, out.height, out.width)) {
    bytes.copy(reduction, in, out.height, out.width);
  }
  const size_t row_codes = round_up(out.width, kTileLines) * reduction.chunks() * kChunkChannels;
  const size_t band_rows = has_image && has_one_tap ? std::max<size_t>(kBandCodes / row_codes, 1) : out.height;
  // 16-bit codes read more than once, through several taps or by several groups of columns, are copied as planes, so
  // that a tile finds the lines of each tap and chunk in one run.
  const bool has_planes =
      wide == nullptr && out.height > 0 && ByteImage::fits_planes(reduction, summed_groups(kind, out));
  if (has_planes) planes.copy_planes(reduction, in, out.height, out.width);
  for (size_t first_row = 0; first_row < out.height; first_row += band_rows) {
    const size_t end_row = std::min<size_t>(out.height, first_row + band_rows);
    if (has_image) image.widen(reduction, in, first_row, end_row, out.width, *wide);
    const auto group_convolution = [&](size_t group) {
      return GroupConvolution(reduction, out, in, weights, table, *controls, group, wide, has_image ? &image : nullptr,
                              has_bytes ? &bytes : nullptr, has_planes ? &planes : nullptr, room.sums, first_row,
                              end_row);
    };
    // Where two groups of columns read the same copy of the codes, each code read serves both.
    for (size_t group = 0; group < groups; ++group) {
      GroupConvolution near = group_convolution(group);
      if ((has_bytes || has_planes) && group + 1 < groups) {
        GroupConvolution far = group_convolution(group + 1);
        if (near.pairs_with(far)) {
          GroupConvolution::run_pair(near, far);
          ++group;
          continue;
        }
      }
      near.run();
    }
  }
}

}  // namespace

ConvRoom::ConvRoom() : parts_(std::make_unique<Parts>()) {}

ConvRoom::ConvRoom(KernelKind kind, const dulmar_params& params, const crouton_desc& out, const crouton_desc& in)
    : ConvRoom() {
  const Reduction reduction(kind, params, out, in);
  const size_t groups = summed_groups(kind, out);
  if (WideWeights::pays() && !kind.has_16_bit_input() && !reduction.is_grouped) {
    parts_->image.reserve(reduction, out.height, out.width);
  }
  if (ByteImage::fits(reduction)) parts_->bytes.reserve_copies(reduction, out.height, out.width, groups);
  if (ByteImage::fits_planes(reduction, groups)) parts_->planes.reserve_planes(reduction, out.height, out.width);
  parts_->sums.reserve(reduction, groups);
}

ConvRoom::~ConvRoom() = default;

uint32_t control_words_per_stage(KernelKind kind, const ConvGeometry& geometry) {
  return entry_format(kind, geometry) == EntryFormat::EvenOddPairs ? 2 : 1;
}

// A 16-bit weight takes two columns, so that the last group of channels may fill half a group of columns.
size_t summed_groups(KernelKind kind, const crouton_desc& out) {
  const size_t columns_per_channel = kind.weight_format() == WeightFormat::Int16 ? 2 : 1;
  return ceil_div<size_t>(columns_per_channel * out.depth, kGroupColumns);
}

void convolve(KernelKind kind, const crouton_desc& out, const crouton_desc& in, const int8_t* weights,
              const uint32_t* table, const dulmar_params& params, const dulmar_cvt_controls* controls,
              const WideWeights* wide, ConvRoom* room) {
  if (room != nullptr) return convolve_in(room->parts(), kind, out, in, weights, table, params, controls, wide);
  static Rooms rooms;
  const TakenRoom taken(rooms);
  convolve_in(*taken, kind, out, in, weights, table, params, controls, wide);
}

}  // namespace kivra::matrix
