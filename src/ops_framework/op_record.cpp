#include "ops_framework/op_record.h"

#include <stdexcept>
#include <string>

#include "ops_framework/op_registry.h"
#include "platform/log.h"
#include "tensors/serial/deserializer.h"

namespace kivra {
namespace {

constexpr uint32_t kFormShift = 28;
constexpr uint32_t kListShift = 30;
constexpr uint32_t kClassIndexMask = (1u << kFormShift) - 1;

// Which checkpoint words follow the id.
enum class Form : uint32_t { GateAndDone, Neither, DoneOnly, GateOnly };

// Appends the class to the load's table; false if there is none of that name.
bool add_op_class(Deserz& reader, std::string_view name) {
  std::shared_ptr<const OpDeserializerEntry> entry = find_op_deserializer(name);
  if (!entry) return false;
  reader.tables().op_classes.push_back(entry.get());
  // This reference is older than any op of the class, so the package stays loaded until the last one is destroyed.
  if (entry->package) reader.emplace<decltype(entry)>(std::move(entry));
  return true;
}

const OpDeserializerEntry& read_op_class(Deserz& reader, uint32_t index) {
  const auto& classes = reader.tables().op_classes;
  if (index < classes.size()) return *classes[index];

  const std::string_view name = reader.deserialize_str();
  if (!add_op_class(reader, name)) {
    KIVRA_ERROR("deserialize_ops", 152, "Op deserialization failed: op [[%s]] not found\n", std::string(name).c_str());
    throw std::runtime_error("Op deserialization failed");
  }
  return *classes.back();
}

OpExtraInfo read_extra_info(Deserz& reader, Form form) {
  OpExtraInfo extra{.id = reader.read_u64(), .gate = 0};
  if (form == Form::GateAndDone || form == Form::GateOnly) extra.gate = reader.read_i32();
  if (form == Form::GateAndDone || form == Form::DoneOnly) extra.done = reader.read_i32();
  return extra;
}

}  // namespace

OpRecord read_op_record(Deserz& reader) {
  const uint32_t word = reader.read_u32();
  const OpDeserializerEntry& entry = read_op_class(reader, word & kClassIndexMask);
  const OpExtraInfo extra = read_extra_info(reader, static_cast<Form>((word >> kFormShift) & 3));
  Op* op = entry.deserializer.construct(reader, entry);
  return {op, static_cast<ListType>(word >> kListShift), extra, entry.name.c_str()};
}

void read_op_class_index(Deserializer& reader, uint32_t length) {
  for (std::string_view name : reader.read_class_names(length, reader.tables().op_classes.empty(), "bad Co Aux Data")) {
    if (add_op_class(reader, name)) continue;
    KIVRA_ERROR("deserializer", 892, "Co deserialization failed: op [%s] not found\n", std::string(name).c_str());
    throw std::runtime_error("op class name not found");
  }
}

}  // namespace kivra
