/*
 * Turns an output definition into a tensor without storage, either of a type fixed in advance or
 * of the first listed type whose rank and element type match. Both routes end in `generate`, which
 * checks the match and builds the tensor with its parts in the caller's crate. A table keyed by
 * small integers exposes these generators, and for a few types also a function that builds the
 * tensor from a serialized record. A failed match is logged and answered with null, so callers
 * must test the result.
 */
#include "tensors/tensor_generator.h"

#include "platform/log.h"
#include "tensors/serial/deserz.h"

namespace kivra {
namespace {

using enum Tdefs;

// The first type that fits a definition wins.
constexpr std::array kGenericTypes = {
    PlainFloat,     PlainFloat5D,  PlainFloat16,       QuantUint8,         QuantUint8_5D,        QuantInt8,
    QuantInt8_5D,   QuantUint16,   QuantUint16_5D,     QuantInt16,         QuantInt32,           Int32,
    Int32_5D,       Int32_6D,      QUint8Crouton,      QInt8Crouton,       QUint8Crouton4x1,     QUint8Crouton2x2,
    QUint16Crouton, QInt16Crouton, QUint16Crouton_AR4, QUint16Crouton_AR8, QUint16H1WideCrouton, QInt32Crouton,
    QFloat,         QFloatCrouton, Int32Crouton,       PlainFloat16_TCM,   PlainFloat16_5D,      Int64,
    QuantInt16_5D,  PlainBFloat16, PlainBFloat16_5D,   BFloat16Crouton};

// Layout and memory class play no part, so a blocked type is never chosen from the list if an
// earlier entry has the same rank and element type. Moving an entry can therefore change what
// tensor_generator returns.
bool fits(Tdefs id, const OutputDef& def) {
  return tensor_type(id).layout.rank == def.rank && tensor_type(id).dtype == def.dtype;
}

std::unique_ptr<Tensor> refuse(int types_searched) {
  return KIVRA_FAIL(nullptr, "tensor_generator", 100, "Lookup in %d tensor types failed\n", types_searched);
}

std::unique_ptr<Tensor> generate(Tdefs id, const OutputDef& def, Crate& crate) {
  // tensor_generator has made this test already, but the typed generators come here directly with
  // whatever definition their caller holds. The logged count is then 1 if the type is in the
  // generic list and 0 if not, as for PlainFloat_TCM.
  if (!fits(id, def)) return refuse(std::ranges::count(kGenericTypes, id));
  return std::make_unique<Tensor>(tensor_type(id), def, crate);
}

constexpr TensorInfo kGeneric = {nullptr, nullptr, tensor_generator};

// The type is a template argument rather than a capture, since only a lambda without captures
// converts to the plain function pointer that TensorInfo stores.
template <Tdefs kId>
constexpr TensorInfo kTyped = {&tensor_type(kId), nullptr,
                               [](const OutputDef& def, Crate& crate) { return generate(kId, def, crate); }};

// The reader constructs the tensor in its final place, which matters because the tensor must not
// move before the fix-ups are applied.
template <Tdefs kId>
constexpr TensorInfo kWithReader = {&tensor_type(kId),
                                    [](Deserz& reader) { return reader.emplace<Tensor>(tensor_type(kId), reader); },
                                    kTyped<kId>.generator};

}  // namespace

std::unique_ptr<Tensor> tensor_generator(const OutputDef& def, Crate& crate) {
  for (const Tdefs id : kGenericTypes) {
    if (fits(id, def)) return generate(id, def, crate);
  }
  return refuse(kGenericTypes.size());
}

// The map is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::map<uint8_t, TensorInfo>& get_tensor_info_map() {
  static const std::map<uint8_t, TensorInfo> map = {
      {0, kGeneric},
      {1, kGeneric},
      {2, kTyped<PlainFloat>},
      {3, kTyped<PlainFloat_TCM>},
      {4, kTyped<PlainFloat16>},
      {5, kTyped<PlainFloat16_TCM>},
      {6, kGeneric},
      {7, kGeneric},
      {8, kTyped<Int32>},
      {9, kTyped<Int32_TCM>},
      {10, kTyped<Int32Crouton>},
      {11, kTyped<Int32Crouton_TCM>},
      {12, kTyped<QuantUint8>},
      {13, kTyped<QuantUint8_TCM>},
      {14, kTyped<QuantInt8>},
      {15, kTyped<QuantInt8_TCM>},
      {16, kTyped<QuantUint16>},
      {17, kTyped<QuantUint16_TCM>},
      {18, kTyped<QuantInt16>},
      {19, kTyped<QuantInt16_TCM>},
      {20, kTyped<QuantInt32>},
      {21, kTyped<QuantInt32_TCM>},
      {22, kTyped<QUint8Crouton>},
      {23, kTyped<QUint8Crouton_TCM>},
      {24, kTyped<QInt8Crouton>},
      {25, kTyped<QInt8Crouton_TCM>},
      {26, kWithReader<QUint8Crouton4x1>},
      {27, kWithReader<QUint8Crouton4x1_TCM>},
      {28, kWithReader<QUint8Crouton2x2>},
      {29, kTyped<QUint8Crouton2x2_TCM>},
      {30, kTyped<QUint8WideCrouton>},
      {31, kTyped<QUint8WideCrouton_TCM>},
      {32, kWithReader<QUint8WideCrouton2x2>},
      {33, kTyped<QUint8WideCrouton2x2_TCM>},
      {34, kTyped<QUint16Crouton>},
      {35, kTyped<QUint16Crouton_TCM>},
      {36, kTyped<QInt32Crouton>},
      {37, kTyped<QInt32Crouton_TCM>},
      {38, kTyped<QInt32WideCrouton>},
      {39, kTyped<QInt32WideCrouton_TCM>},
      {40, kWithReader<Shape4>},
      {41, kTyped<F16Crouton>},
      {42, kTyped<F16Crouton_TCM>},
      {43, kWithReader<Predicate>},
      {44, kTyped<QUint16H1WideCrouton>},
      {45, kTyped<QUint16H1WideCrouton_TCM>},
  };
  return map;
}

}  // namespace kivra
