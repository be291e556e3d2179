// The interface for op packages whose ops are C++ classes.
//
// Such a package exports `op_pkg_init`. By the time that returns, the package has put a list of its ops into
// `get_pkg_op_tmp_map()` under its name, and the runtime registers each under its type signature:
//
//   class Negate final : public kivra::PackageOp {
//    public:
//     explicit Negate(kivra::Deserz& reader) : PackageOp(reader, 1, 1) {}
//     int execute(const OketaContext* context) const override;
//   };
//
//   int op_pkg_init(op_pkg_info& info) {
//     static kivra::PackageOpList ops;
//     ops.push_back(kivra::declare_package_op<Negate>("mine::Negate", "mine::Negate@ff*2"));
//     kivra::get_pkg_op_tmp_map()["mine"] = &ops;
//     info.name = "mine";
//     return 0;
//   }
#pragma once

#include <oketa/oketa.h>

#include <bit>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct op_pkg_info {
  const char* name;
  // May be null. Called once the package has been unloaded and the last graph that uses it is gone. If it throws, the
  // runtime logs that and closes the library all the same.
  void (*teardown)();
  void* reserved[2];
};

// Defined by the package. Its result is ignored: it fails by leaving the name null.
extern "C" __attribute__((visibility("default"))) int op_pkg_init(op_pkg_info& info);

namespace kivra {

class Deserz;
class GraphHandle;
class Tensor;

class PackageOp {
 public:
  PackageOp(const PackageOp&) = delete;
  virtual ~PackageOp();

  // Answers 0 for success. The operands have the types that the op's signature names.
  virtual int execute(const OketaContext* context) const = 0;

  uint32_t num_outputs() const { return static_cast<uint32_t>(outputs_.size()); }
  uint32_t num_inputs() const { return static_cast<uint32_t>(inputs_.size()); }
  // The operands are not there yet while the op is being constructed.
  OketaTensor* output(uint32_t index) const { return reinterpret_cast<OketaTensor*>(outputs_[index]); }
  const OketaTensor* input(uint32_t index) const { return reinterpret_cast<const OketaTensor*>(inputs_[index]); }

 protected:
  // Reads the op's operands from the serialized graph.
  PackageOp(Deserz& reader, uint32_t num_outputs, uint32_t num_inputs);

 private:
  std::span<Tensor*> outputs_;
  std::span<const Tensor*> inputs_;
};

// The logarithm of an alignment in bits 0 to 3, and above them a size in units of that alignment.
struct size_align_code_t {
  uint32_t code;

  template <typename T>
  static constexpr size_align_code_t of() {
    return {sizeof(T) / alignof(T) << 4 | std::countr_zero(alignof(T))};
  }
  constexpr size_t alignment() const { return size_t{1} << (code & 15); }
  constexpr size_t size() const { return (code >> 4) * alignment(); }
};

// How the runtime makes and destroys an op in memory of its own.
struct op_reg_parms {
  int (*init_hook)();  // May be null. Called when the op is registered.
  PackageOp* (*construct)(void* slot, Deserz& reader);
  void (*destroy)(GraphHandle* unused, void* slot);
  size_align_code_t size_and_alignment;
};

// The declaration of one op.
class PackageOpStorageBase {
 public:
  // `op_name` has the form "package::op", and the signature's name is that or has no package. A package that declares
  // either under another package's name is refused whole. The views must outlive the declaration.
  PackageOpStorageBase(std::string_view op_name, std::string_view signature, bool from_package, op_reg_parms parms,
                       std::string_view unused = {})
      : op_name_(op_name), signature_(signature), from_package_(from_package), parms_(parms), unused_(unused) {}

  const std::string& op_name() const { return op_name_; }
  // The text under which graphs find the op.
  std::string_view signature() const { return signature_; }

  // Registers the op, and answers 0. Throws if another op has its signature.
  int make_op_wrapper() const;

 private:
  std::string op_name_;
  std::string_view signature_;
  bool from_package_;  // Otherwise the op stays registered, and its library loaded, for good.
  op_reg_parms parms_;
  [[maybe_unused]] std::string_view unused_;
};

template <typename OpClass>
std::unique_ptr<PackageOpStorageBase> declare_package_op(std::string_view op_name, std::string_view signature) {
  const op_reg_parms parms = {
      nullptr,
      [](void* slot, Deserz& reader) -> PackageOp* { return ::new (slot) OpClass(reader); },
      [](GraphHandle*, void* slot) { static_cast<OpClass*>(slot)->~OpClass(); },
      size_align_code_t::of<OpClass>(),
  };
  return std::make_unique<PackageOpStorageBase>(op_name, signature, true, parms);
}

// The lists belong to the packages. Registering a package empties its list and takes it out of the map. Each thread
// has a map of its own, and each load on it starts with an empty one.
using PackageOpList = std::vector<std::unique_ptr<PackageOpStorageBase>>;
std::map<std::string, PackageOpList*>& get_pkg_op_tmp_map();

// "package::op".
std::string combine_pkg_op_name(const char* package, const char* op);

// ---- Parameter descriptions, which a package collects for the host's use ----

struct ParamConfig_t {
  std::string name;
  bool mandatory;
  void* default_value;
};

using ParamMap = std::unordered_map<std::string, std::vector<ParamConfig_t>>;

// A new, empty list for an op; null if the op has one already.
std::vector<ParamConfig_t>* add_to_param_map(ParamMap& map, std::string_view op);
void add_package_individual_param_config(std::vector<ParamConfig_t>* list, const char* name, bool mandatory,
                                         void* default_value);

// The ends of a package's lists, which add nothing.
void add_package_param_configs_base(std::vector<ParamConfig_t>* list);
void add_package_axis_params(std::set<std::string>& names);
void add_package_per_channel_ops(std::set<std::string>& names);

}  // namespace kivra

// Hands the steps of registering a package to a loader that opens packages itself.
extern "C" void Brak_load_op_package_functions(std::string (**combine_name)(const char* package, const char* op),
                                               void (**get_default_package_name)(std::string& name),
                                               void (**clear_package_ops)(),
                                               void (**add_package_name)(const char* name, size_t length),
                                               void (**register_package_ops)(const char* name, size_t length),
                                               void (**clear_declarations)());
