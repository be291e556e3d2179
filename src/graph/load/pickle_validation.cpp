/*
 * Judges a serialized graph without building it. The header is compared with the device first,
 * then the aux records that follow it are scanned for unknown classes and for run lists that need
 * optional threads. In a barrel each graph is judged by itself and the results are merged: one
 * that does not fit decides the answer at once, and an inexact one lowers an otherwise exact
 * answer.
 */
#include "graph/load/pickle_validation.h"

#include <optional>
#include <stdexcept>

#include "graph/load/aux_record.h"
#include "ops_framework/op_record.h"
#include "platform/barrel.h"
#include "platform/log.h"
#include "tensors/serial/deserializer.h"
#include "tensors/serial/tensor_record.h"

namespace kivra {
namespace {

constexpr char kSource[] = "pickle_validator";

// The header counts VTCM in units of 256 bytes, the device in kilobytes.
constexpr uint32_t kVtcmUnitsPerKb = 4;

// Which optional units the graph has a run list for, as told by the presence of their list-size
// records.
struct UnitLists {
  bool matrix = false;
  bool fennor = false;
};

bool header_fits(const velkor_nn_device_info_t& device, std::span<const uint8_t> pickle, PickleHeader& header) {
  if (const int code = read_pickle_header(pickle, header); code != kHeaderOk) {
    return KIVRA_FAIL(false, kSource, 58, "Bad header, code = %d\n", code);
  }
  if (header.content_type != kGraphContentType) {
    return KIVRA_FAIL(false, kSource, 63, "Expected content type %d, got %d\n", kGraphContentType, header.content_type);
  }
  // For example, 32768 units are 8192 KB, which a device with a `vtcm_size` of 8192 just meets.
  if (const uint32_t needed = header.vtcm_units / kVtcmUnitsPerKb; needed > device.vtcm_size) {
    return KIVRA_FAIL(false, kSource, 71, "Pickle requires %u vtcm, available %u\n", needed, device.vtcm_size);
  }
  if (header.min_architecture > device.arch) {
    return KIVRA_FAIL(false, kSource, 76, "Pickle requires min_arch %d, got %u\n", header.min_architecture,
                      device.arch);
  }
  return true;
}

// Reads the class index to see whether it can be resolved. Failure shows in two ways, as a thrown
// runtime error or as an error left with the reader, and both are logged and answered with false.
bool knows_classes(Deserializer& reader, AuxTag tag, uint32_t length) {
  const bool ops = tag == AuxTag::OpClasses;
  const int line = ops ? 109 : 118;
  try {
    (ops ? read_op_class_index : read_tensor_class_index)(reader, length);
  } catch (const std::runtime_error& failure) {
    return KIVRA_FAIL(false, kSource, line, "%s\n", failure.what());
  }
  return reader.error() == nullptr || KIVRA_FAIL(false, kSource, line, "%s\n", reader.error());
}

std::optional<UnitLists> scan_aux_records(Deserializer& reader) {
  UnitLists lists;
  // The scan ends without complaint at the end marker or at the first word that cannot be an aux
  // header. A word that may be one but yields no tag is a failure.
  for (uint32_t word = reader.read_u32(); word != kAuxBlockEnd && may_be_aux_header(word); word = reader.read_u32()) {
    const std::optional<AuxTag> tag = tag_of_aux_header(word);
    if (!tag) return KIVRA_FAIL(std::nullopt, kSource, 92, "Bad aux header format, header word = 0x%08x\n", word);
    if (!is_acceptable(*tag)) {
      return KIVRA_FAIL(std::nullopt, kSource, 98, "Aux Record not recognized, tag = 0x%08x\n", word >> 16);
    }
    const uint32_t length = reader.read_u32();
    if (tag != AuxTag::OpClasses && tag != AuxTag::TensorClasses) {
      // The length counts words, and skipping exactly that many puts the reader on the next
      // header.
      reader.deserialize_skip_words(length);
    } else if (!knows_classes(reader, *tag, length)) {
      return std::nullopt;
    }
    lists.matrix |= tag == AuxTag::MatrixListSize;
    lists.fennor |= tag == AuxTag::FennorListSize;
  }
  return lists;
}

PickleFit validatePickle(const velkor_nn_device_info_t& device, std::span<const uint8_t> pickle) {
  PickleHeader header;
  if (!header_fits(device, pickle, header)) return PickleFit::None;

  Crate crate;
  Deserializer reader(std::as_bytes(pickle), crate);
  // The reader starts at the front of the pickle again, so the header that was parsed above has to
  // be passed over.
  reader.deserialize_skip_words(header.header_words);
  const std::optional<UnitLists> lists = scan_aux_records(reader);
  if (!lists || (lists->fennor && device.fennor_threads == 0)) return PickleFit::None;
  if (lists->matrix && device.dulmar_threads == 0) {
    return KIVRA_FAIL(PickleFit::None, kSource, 153,
                      "No DULMAR threads were specified but the pickle has DULMAR runlist\n");
  }
  // A single idle matrix thread still counts as exact; from two on, a graph without a matrix list
  // is inexact. A minimum architecture below the device's is inexact too, and one above it was
  // already refused with the header.
  const bool leaves_matrix_threads_idle = !lists->matrix && device.dulmar_threads > 1;
  return leaves_matrix_threads_idle || header.min_architecture < device.arch ? PickleFit::Inexact : PickleFit::Exact;
}

}  // namespace

PickleFit validatePickleBarrel(const velkor_nn_device_info_t& device, std::span<const uint8_t> blob) {
  if (starts_with_magic(blob, kPickleMagic)) return validatePickle(device, blob);
  if (!starts_with_magic(blob, kBarrelMagic)) return PickleFit::None;

  // An inexact fit must not hide a later graph that does not load at all.
  PickleFit result = PickleFit::Exact;
  uint32_t graph_count = 0;
  for (const BarrelEntry& entry : barrel_content(blob).entries) {
    const std::span<const uint8_t> record = barrel_get_record(blob, entry.id);
    // Barrels may hold other records, which are neither judged nor counted.
    if (!starts_with_magic(record, kPickleMagic)) continue;
    const PickleFit fit = validatePickle(device, record);
    if (fit == PickleFit::None) return fit;
    if (fit == PickleFit::Inexact) result = fit;
    ++graph_count;
  }
  // Fewer graphs than cores are accepted, but two graphs on a device with one core are refused
  // even if each fits by itself.
  if (graph_count <= device.core_count) return result;
  return KIVRA_FAIL(PickleFit::None, kSource, 40, "Number of pickles in the barrel are greater than number of ZVUs\n");
}

}  // namespace kivra
