// Puts the op classes of C++ packages into graphs.
#include <oketa/op_names.h>
#include <oketa/op_package.h>

#include "ops_framework/op_registry.h"
#include "ops_framework/op_signature.h"
#include "ops_framework/operand_record.h"
#include "ops_framework/packages/oketa_context.h"
#include "ops_framework/packages/package_library.h"
#include "ops_framework/packages/package_ops.h"

namespace kivra {
namespace {

struct PackageOpClass {
  op_reg_parms parms;
  OpSignature signature;
  std::shared_ptr<PackageLibrary> library;
};

class PackageOpAdapter final : public Op {
 public:
  PackageOpAdapter(Deserz& reader, const PackageOpClass& op_class)
      : class_(op_class),
        slot_(reader.crate().allocate(op_class.parms.size_and_alignment.size(),
                                      op_class.parms.size_and_alignment.alignment())),
        op_(*op_class.parms.construct(slot_, reader)) {}

  ~PackageOpAdapter() {
    if (class_.parms.destroy) class_.parms.destroy(nullptr, slot_);
  }

  GraphStatus execute(GraphHandle& graph, OsS slice) const override {
    const OketaContext context{&graph, slice};
    return status_from_package(op_.execute(&context));
  }

  OperandCounts num_inputs_outputs() const override { return {op_.num_inputs(), op_.num_outputs()}; }
  bool is_valid() const override { return true; }

  const Tensor* get_input_output(uint32_t index, bool input) const override {
    if (index >= (input ? op_.num_inputs() : op_.num_outputs())) return nullptr;
    return from_oketa(input ? op_.input(index) : op_.output(index));
  }

  void verify_operands() const {
    const std::vector<OperandType>& types = class_.signature.operands;
    const uint32_t outputs = op_.num_outputs();
    bool fitting = types.size() == outputs + op_.num_inputs();
    for (uint32_t i = 0; fitting && i < types.size(); ++i) {
      fitting = types[i].matches(from_oketa(i < outputs ? op_.output(i) : op_.input(i - outputs))->type());
    }
    if (!fitting) throw deser_error("the operands of op " + class_.signature.text() + " do not fit its signature");
  }

 private:
  const PackageOpClass& class_;
  void* slot_;
  PackageOp& op_;
};

Op* construct_package_op(Deserz& reader, const OpDeserializerEntry& entry) {
  auto* op = reader.emplace<PackageOpAdapter>(reader, *static_cast<const PackageOpClass*>(entry.deserializer.context));
  reader.after_fixups([op] { op->verify_operands(); });
  return op;
}

bool is_registered(std::string_view signature, const op_reg_parms& parms) {
  const auto entry = find_op_deserializer(signature);
  return entry && entry->deserializer.construct == construct_package_op &&
         static_cast<const PackageOpClass*>(entry->deserializer.context)->parms.construct == parms.construct;
}

// The op is found by its signature, and its name answers whether it is registered.
void register_class(std::string_view signature, const op_reg_parms& parms, bool removable, std::string_view op_name) {
  auto op_class = std::make_unique<const PackageOpClass>(
      PackageOpClass{parms, OpSignature::parse(signature), PackageLoad::current_library()});
  const op_deserializer_fn deserializer{construct_package_op, op_class.get()};
  const string_tag_t name = string_tag_t::map_str(op_name);
  if (!removable) {
    deserialize_op_register(signature, deserializer, nullptr, {.source = op_name});
    op_class.release();
    add_op_name(name, op_factory_generate, false, kCorePackage, nullptr);
    return;
  }
  // The registry tells packages apart by this pointer, which keeps the class alive along with its library.
  const void* library = op_class->library.get();
  const std::shared_ptr<const PackageOpClass> shared = std::move(op_class);
  deserialize_op_register(signature, deserializer, std::shared_ptr<const void>(shared, library), {.source = op_name});
  add_op_name(name, op_factory_generate, true, kCorePackage, library);
}

}  // namespace

PackageOp::PackageOp(Deserz& reader, uint32_t num_outputs, uint32_t num_inputs) {
  const Operands operands = read_fixed_operands(reader, {.inputs = num_inputs, .outputs = num_outputs});
  outputs_ = operands.outputs;
  inputs_ = operands.inputs;
}

PackageOp::~PackageOp() = default;

int PackageOpStorageBase::make_op_wrapper() const {
  if (parms_.construct && !is_registered(signature_, parms_))
    register_class(signature_, parms_, from_package_, op_name_);
  if (parms_.init_hook) parms_.init_hook();
  return 0;
}

}  // namespace kivra
