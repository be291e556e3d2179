/*
 * Reads the tagged records of a serialized graph up to an end marker and stores what they say in
 * the graph's traits, its allocator's layout and the caller's AuxData. The loop at the end checks
 * each header and its tag, then reads the length. Three tags go straight to readers of the stream;
 * for every other one an AuxRecord first copies the whole payload, so the stream stands at the
 * next header whatever the handler makes of the words. A handler that answers false ends the loop,
 * and what earlier records stored stays.
 */
#include "graph/load/aux_data.h"

#include <array>
#include <vector>

#include "graph/graph.h"
#include "graph/load/aux_record.h"
#include "ops_framework/op_record.h"
#include "platform/log.h"
#include "tensors/serial/deserializer.h"
#include "tensors/serial/tensor_record.h"

namespace kivra {
namespace {

constexpr char kSource[] = "graph_auxdata";

constexpr uint64_t kMaxKernelVersion = 0x500000000;
constexpr uint32_t kMaxCachedWeightsBytes = 0x2000000;
constexpr uint32_t kCachedWeightsUnit = 1024;

// One record whose payload has been read. A handler answers false to fail the load.
class AuxRecord {
 public:
  AuxRecord(Deserializer& reader, uint32_t length, Graph& graph, AuxData& aux)
      : graph_(graph), traits_(graph.traits()), aux_(aux), stream_(reader), position_(reader.position()) {
    // The length is a word of the stream, so it is put to the reader before memory is sized by it:
    // 0xFFFFFFFF words would ask for nearly 16 GiB.
    reader.require_words(length);
    payload_.resize(length);
    reader.deserialize_uint32_arr(payload_.data(), length);
  }

  bool apply(AuxTag tag) {
    WeightCompression& compression = traits_.weight_compression;
    uint32_t ignored = 0;
    switch (tag) {
      case AuxTag::Segments:
        return segments();
      case AuxTag::MatrixListSize:
        // take_only_word is true only for a payload of exactly one word and stores nothing
        // otherwise, so the right side runs for a bad size alone. With bad_list_size that fails
        // the load; with skip_bad_size, as for the compression tags below, the error is logged and
        // the field keeps the value it had.
        return take_only_word(aux_.list_sizes.matrix_ops) || bad_list_size(77, "DULMAR");
      case AuxTag::FennorListSize:
        return take_only_word(aux_.list_sizes.fennor_ops) || bad_list_size(88, "FENNOR");
      case AuxTag::SliceSizes:
        return slice_sizes();
      case AuxTag::UsesConstExtents:
        // The record's presence is the whole message; its payload is not looked at.
        aux_.plan.weights.uses_const_extents = true;
        return true;
      case AuxTag::ConstExtentDescriptor:
        return const_extent_descriptor();
      case AuxTag::ExpertVaTable:
        return expert_va_table();
      case AuxTag::SwitchablePools:
        fa::deserialize_switchable_pool_info(payload_, aux_.plan);
        return true;
      case AuxTag::ApertureSizes:
        return aperture_sizes();
      case AuxTag::WeightCompressionMode:
        return take_only_word(compression.mode) || skip_bad_size(138, "if weights are compressed");
      case AuxTag::WeightCompressionFormat:
        return take_only_word(compression.format) || skip_bad_size(147, "weights compression format");
      case AuxTag::WeightCompressionSwizzle:
        return take_only_word(compression.swizzle) || skip_bad_size(156, "weights compression swizzle");
      case AuxTag::SwizzleDisabled:
        // The word is read only to check the payload's size, and then dropped.
        return take_only_word(ignored) || skip_bad_size(165, "if WURL RM Swizz is disabled");
      case AuxTag::CachedWeights:
        return cached_weights();
      case AuxTag::KernelVersion:
        return kernel_version();
      case AuxTag::Checksum:
        return take_first_word(traits_.checksum);
      case AuxTag::Modes:
        return take_first_word(traits_.modes);
      case AuxTag::PersistentState:
        // Needs two words although only the first is used; a shorter payload is logged and leaves
        // the count as it was.
        return payload_.size() >= 2 ? take_first_word(traits_.persistent_state_count)
                                    : skip_bad_size(215, "if graph has persistent state tensors.");
      case AuxTag::UsedInputs:
        // Several records of this tag add up, in stream order, where the single-word tags
        // overwrite.
        return append_to(traits_.used_inputs);
      case AuxTag::UsedOutputs:
        return append_to(traits_.used_outputs);
      case AuxTag::SharedDoorbells:
        traits_.uses_shared_doorbells = true;
        return true;
      default:
        // An acceptable tag without a case here is passed over; its payload has already been taken
        // from the stream.
        return true;
    }
  }

 private:
  uint32_t word_or_zero(size_t index) const { return index < payload_.size() ? payload_[index] : 0; }

  bool take_only_word(uint32_t& word) const { return payload_.size() == 1 && take_first_word(word); }

  bool take_first_word(uint32_t& word) const {
    if (!payload_.empty()) word = payload_.front();
    return true;
  }

  bool append_to(std::vector<uint32_t>& words) const {
    words.insert(words.end(), payload_.begin(), payload_.end());
    return true;
  }

  static bool bad_list_size(int line, const char* unit) {
    return KIVRA_FAIL(false, kSource, line, "incorrect payload size when decoding size of %s runlist.\n", unit);
  }

  static bool skip_bad_size(int line, const char* subject) {
    KIVRA_ERROR(kSource, line, "Incorrect payload size when decoding %s\n", subject);
    return true;
  }

  // Without a usable table the graph is loaded in one piece.
  bool segments() {
    // A second record is not even parsed: it ends in the warning below, and the first table stays.
    std::optional<SegmentTable> table = aux_.segments ? std::nullopt : SegmentTable::parse(payload_);
    if (table) {
      aux_.segments = std::move(table);
    } else {
      KIVRA_WARNING("deser_concurrent", 153, "Bad AuxTag_deserializeSegments(Ds) found!\n");
    }
    return true;
  }

  bool slice_sizes() {
    const uint32_t vector = word_or_zero(0);
    const uint32_t fennor = word_or_zero(5);
    const uint32_t exclusive = word_or_zero(10);
    // Words that a short payload lacks count as zero, so six words give the first two sizes and
    // leave the third 0. A record in which all three are 0 is refused.
    const bool valid = payload_.size() >= 2 && payload_.size() <= 11 && (vector | fennor | exclusive) != 0;
    // The stream is already past this payload, so words_left counts what follows the record; an
    // exclusive count above that is refused.
    if (!valid || exclusive > stream_.words_left()) {
      return KIVRA_FAIL(false, kSource, 128, "invalid payload for AuxData Ss\n");
    }
    aux_.list_sizes.extra_vector_entries = vector;
    aux_.list_sizes.extra_fennor_entries = fennor;
    traits_.exclusive_op_count = exclusive;
    return true;
  }

  bool bad_descriptor(int line, const char* detail) const {
    return KIVRA_FAIL(false, "deserializer", line,
                      "KS deserialization failed, check const_extent_descriptor format, %s %zu \n\n", detail,
                      position_);
  }

  bool const_extent_descriptor() {
    const std::span<const std::byte> bytes = std::as_bytes(std::span(payload_));
    const std::vector<uint32_t> table = ConstExtentDesc::extract_table(bytes);
    if (table.empty()) return bad_descriptor(932, "posn");
    const std::optional<ConstExtentDesc> descriptor = ConstExtentDesc::load_words(table);
    if (!descriptor) return bad_descriptor(939, "posn");
    const std::optional<std::string> name = const_extent_name(bytes);
    if (!name) {
      bad_descriptor(971, "no hash present, posn");
      return bad_descriptor(945, "failed to extract name. Posn");
    }

    auto& descriptors = aux_.plan.weights.descriptors;
    // A later record of the same name replaces the earlier descriptor.
    descriptors.insert_or_assign(*name, *descriptor);
    // Only the first extent's kind is tested. Such a descriptor is filed a second time under a
    // fixed key, where the last one read wins.
    if (!descriptor->extents().empty() && (descriptor->extents().front().kind & ConstExtentDesc::kDemandPaged)) {
      descriptors.insert_or_assign(fa::WeightSources::kDemandPaged, *descriptor);
    }
    KIVRA_DEBUG("deserializer", 960, "g[%u] %s\n", graph_.id(), name->c_str());
    return true;
  }

  bool expert_va_table() {
    std::optional<MoeVaTable>& table = graph_.allocator().layout().moe_va_table;
    // The table is a reference into the layout, so the parse below stores its result there
    // directly, and a failed parse leaves it empty and fails the load.
    if (table) return KIVRA_FAIL(false, kSource, 252, "AuxTag_moeVaTable seen twice for graph\n");
    table = MoeVaTable::parse(payload_);
    return table.has_value();
  }

  // The regions lie back to back, each followed by a gap, and must all fit in 32 bits of address space.
  bool aperture_sizes() {
    constexpr uint32_t kUnitBytes = 256;
    constexpr uint32_t kGapUnits = 256;
    // The gap after the last region counts too: 0xFFFF00 units and a gap of 0x100 make 0x1000000
    // units of 256 bytes, which is exactly 4 GiB.
    constexpr uint32_t kMaxUnits = 0xFFFF00;

    fa::ApertureSizes sizes = {};
    if (payload_.size() != sizes.size()) return skip_bad_size(100, "aperture sizes, defaulting to single aperture");
    uint32_t total = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (payload_[i] % kUnitBytes != 0) throw deser_error("Bad AS aux data payload");
      sizes[i] = payload_[i] / kUnitBytes;
      // An empty region takes no gap either. Sizes of 0x10000, 0 and 0x20000 bytes become 256, 0
      // and 512 units, and the total after them is 256 + 256 + 512 + 256 = 1280.
      if (sizes[i] == 0) continue;
      if (total + sizes[i] > kMaxUnits) throw deser_error("AS aux data payload codes >= 4GB");
      total += sizes[i] + kGapUnits;
    }
    // Stored only once every size has passed, so a throw above leaves the layout as it was.
    graph_.allocator().layout().aperture_sizes = sizes;
    return true;
  }

  bool cached_weights() {
    if (payload_.empty()) return true;
    const uint32_t bytes = payload_.front();
    // Zero is reported as bad, like a size over the limit or one that is no multiple of 1024:
    // 0x600 is refused, 0x800 taken. A refused size does not fail the load, and the trait keeps
    // its value.
    if (bytes != 0 && bytes <= kMaxCachedWeightsBytes && bytes % kCachedWeightsUnit == 0) {
      traits_.cached_weights_bytes = bytes;
    } else {
      KIVRA_ERROR("graph", 4247, "bad Wc payload 0x%X\n", bytes);
    }
    return true;
  }

  bool kernel_version() const {
    if (payload_.size() != 2) return skip_bad_size(274, "if graph has global kernel version.");
    // The low word comes first, and the high one is widened before the shift, which 32 bits could
    // not hold. The words 0 and 5 give 0x500000000, the highest version accepted; 1 and 5 are
    // refused.
    const uint64_t version = uint64_t{payload_[1]} << 32 | payload_[0];
    KIVRA_INFO(kSource, 280, "Pickle global kernel version encoded=%" PRIu64 " auxtag\n", version);
    if (version <= kMaxKernelVersion) return true;
    return KIVRA_FAIL(false, kSource, 282, "Unsupported Global Kernel Version %" PRIu64 " \n", version);
  }

  Graph& graph_;
  GraphTraits& traits_;
  AuxData& aux_;
  const WordStream& stream_;
  // Where the payload starts, taken before it is read, so that a descriptor's error message points
  // at its own record.
  size_t position_;
  std::vector<uint32_t> payload_;
};

}  // namespace

bool handle_auxdata_deser(Deserializer& reader, uint32_t end_marker, Graph& graph, AuxData& aux) {
  // The end marker is compared before the header is checked, so it need not look like a header
  // itself.
  for (uint32_t header = reader.read_u32(); header != end_marker; header = reader.read_u32()) {
    if (!may_be_aux_header(header)) {
      return KIVRA_FAIL(false, kSource, 40, "unexpected aux data header 0x%08x\n", header);
    }
    const std::optional<AuxTag> tag = tag_of_aux_header(header);
    if (!tag) return KIVRA_FAIL(false, kSource, 31, "bad aux header format, header word = 0x%08x\n", header);
    const uint32_t length = reader.read_u32();
    if (!is_acceptable(*tag)) {
      return KIVRA_FAIL(false, kSource, 300, "unrecognized aux data tag 0x%04X\n", header >> 16);
    }

    // These three readers get the length and must consume the payload themselves, since no
    // AuxRecord does it for them; the next header is read from wherever they leave the stream.
    if (tag == AuxTag::OpClasses) {
      read_op_class_index(reader, length);
    } else if (tag == AuxTag::TensorClasses) {
      read_tensor_class_index(reader, length);
    } else if (tag == AuxTag::TableSizes) {
      reader.auxdata_temparr_sizes(length);
    } else if (!AuxRecord(reader, length, graph, aux).apply(*tag)) {
      return false;
    }
  }
  return true;
}

}  // namespace kivra
