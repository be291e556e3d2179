#include "ops_framework/packages/plugin_op.h"

#include <cstddef>
#include <cstring>

#include "ops_framework/compressed_operands.h"
#include "ops_framework/exclusive_state.h"
#include "ops_framework/packages/oketa_context.h"
#include "ops_framework/packages/package_library.h"
#include "ops_framework/packages/package_names.h"
#include "ops_framework/packages/package_ops.h"
#include "ops_framework/variadic_op.h"
#include "platform/align.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "oketa_registry";

size_t precomputed_bytes(const OketaKernel& kernel) {
  return round_up<size_t>(kernel.precomputed_data_size, sizeof(uint32_t));
}

// An exception must not keep this thread from the others, which wait for it at the end of an exclusive kernel.
template <typename Kernel>
GraphStatus call_kernel(Kernel kernel) {
  try {
    return status_from_package(kernel());
  } catch (...) {
    return KIVRA_FAIL(GraphStatus::Exception, kSource, __LINE__, "plug-in kernel threw an exception\n");
  }
}

class PluginOpBase : public VariadicOpBase {
 public:
  GraphStatus execute(GraphHandle& graph, OsS slice) const final {
    KIVRA_DEBUG(kSource, 619, "plugin resources %s %d\n", kernel_.name, kernel_.resources);
    return kernel_.resources == OKETA_RESOURCE_EXCLUSIVE ? run_exclusively(graph, slice) : run(graph, slice);
  }

  const char* true_name() const final { return name_; }
  const char* true_func() const final { return kernel_.name; }

  uint32_t flags() const final {
    using namespace op_flags;
    const uint32_t extra = kernel_.extra_flag & 1 ? kExtra : 0;
    switch (kernel_.resources) {
      case OKETA_RESOURCE_VECTOR:
        return kVector | extra;
      case OKETA_RESOURCE_MATRIX:
        return kMatrix | extra;
      case OKETA_RESOURCE_FENNOR:
        return kFennor | extra;
      case OKETA_RESOURCE_EXCLUSIVE:
        return kExclusive | kVector | kMatrix | kFennor;
      default:
        return KIVRA_FAIL(0, "plugin_op", 55, "invalid resource flag 0x%x %s\n", kernel_.resources, name_);
    }
  }

 protected:
  // A kernel with a sync-block input takes the block from its last input, so it needs one.
  PluginOpBase(Deserz& reader, const OketaKernel& kernel, const char* name)
      : VariadicOpBase(reader), kernel_(kernel), name_(name) {
    check_counts(reader, counts().inputs >= kernel.min_inputs && counts().outputs >= kernel.min_outputs &&
                             (!kernel.sync_block_input || counts().inputs > 0));
    for (const Tensor* output : operands_.outputs) KIVRA_DEBUG("plugin_op", 123, "raw data allocate %p\n", output);
  }
  ~PluginOpBase() = default;

  OketaTensor** outputs() const { return reinterpret_cast<OketaTensor**>(operands_.outputs.data()); }
  const OketaTensor* const* inputs() const { return reinterpret_cast<const OketaTensor**>(operands_.inputs.data()); }

  // What every function of the kernel is given, whichever it has: the slices, the graph, and the sync block where the
  // kernel has a sync-block input.
  OketaContext context(GraphHandle& graph, OsS slice) const {
    OketaContext context{&graph, slice};
    if (kernel_.sync_block_input) context.sync_block = oketa_tensor_raw_data(inputs()[counts().inputs - 1]);
    return context;
  }

  const OketaKernel& kernel_;

 private:
  // Calls the kernel's function, whichever it has.
  virtual int call(const OketaContext& context) const = 0;

  // The one road by which an execution reaches the kernel.
  GraphStatus run(GraphHandle& graph, OsS slice) const {
    const OketaContext context = this->context(graph, slice);
    return call_kernel([&] { return call(context); });
  }

  // The op is in every run list, with an entry for each thread that the host thought there might be.
  GraphStatus run_exclusively(GraphHandle& graph, OsS slice) const {
    const ListType list = slice.list();
    const uint32_t index = slice.slice_index();
    const uint32_t threads = graph.thread_count(list);
    if (index >= threads) {
      KIVRA_DEBUG(kSource, 637, "exclusive r=%d i=%d n=%d EXIT=%c\n", static_cast<int>(list), index,
                  slice.slice_count(), threads);
      return GraphStatus::Ok;
    }
    KIVRA_DEBUG(kSource, 641, "exclusive r=%d i=%d n=%d\n", static_cast<int>(list), index, slice.slice_count());

    // The kernel may take the matrix unit itself, so whoever holds it lets go meanwhile.
    const bool holds_matrix_unit = list == (graph.thread_count(ListType::Matrix) ? ListType::Matrix : ListType::Main);
    graph.exclusive_state().arrive();
    if (holds_matrix_unit) graph.exclusive_dulmar_unlock();
    const GraphStatus status = run(graph, OsS(index, threads, list));
    graph.exclusive_state().leave();
    const GraphStatus relocked = holds_matrix_unit ? graph.exclusive_dulmar_lock() : GraphStatus::Ok;
    return failed(status) ? status : relocked;
  }

  const char* name_;
};

class PluginOp final : public PluginOpBase {
 public:
  PluginOp(Deserz& reader, const OketaKernel& kernel, const char* name) : PluginOpBase(reader, kernel, name) {}

 private:
  // The sync block is not an input of the function's.
  int call(const OketaContext& context) const override {
    const uint32_t passed = counts().inputs - (kernel_.sync_block_input ? 1 : 0);
    return kernel_.function(&context, counts().outputs, outputs(), passed, inputs());
  }
};

class PluginOpWithCompiler final : public PluginOpBase {
 public:
  PluginOpWithCompiler(Deserz& reader, const OketaKernel& kernel, const char* name)
      : PluginOpBase(reader, kernel, name),
        data_(reader.crate().allocate(precomputed_bytes(kernel), alignof(std::max_align_t))) {
    std::memset(data_, 0, precomputed_bytes(kernel));
  }

  CompiledOp compile(GraphHandle& graph) const override { return compile_sliced(graph, 1); }

  // The precomputation sees every input, the sync block's too.
  CompiledOp compile_sliced(GraphHandle& graph, uint32_t slice_count) const override {
    const OketaContext context = this->context(graph, OsS(0, slice_count));
    KIVRA_DEBUG(kSource, 609, "compiling for %s\n", kernel_.name);
    precomputation_ = GraphStatus::CompressionFailed;
    if (has_compressed_operand(operands_, graph)) return Executable::compile(graph);
    precomputation_ = call_kernel([&] {
      return kernel_.do_precomputation_function(&context, data_, counts().outputs, outputs(), counts().inputs,
                                                inputs());
    });
    return Executable::compile(graph);
  }

 private:
  int call(const OketaContext& context) const override {
    KIVRA_DEBUG(kSource, 681, "plugin compiled, resources %s %d\n", kernel_.name, kernel_.resources);
    if (failed(precomputation_)) return static_cast<int>(precomputation_);
    return kernel_.function_with_precomputed_data(&context, data_);
  }

  void* data_;
  mutable GraphStatus precomputation_ = GraphStatus::NotPrepared;
};

Op* construct_plugin_op(Deserz& reader, const OpDeserializerEntry& entry) {
  const auto& kernel = *static_cast<const OketaKernel*>(entry.deserializer.context);
  if (kernel.function) return reader.emplace<PluginOp>(reader, kernel, entry.name.c_str());
  return reader.emplace<PluginOpWithCompiler>(reader, kernel, entry.name.c_str());
}

}  // namespace

bool register_plugin_kernel(const OketaKernel& kernel, std::string_view package, bool built_in) {
  if (const size_t size = precomputed_bytes(kernel); size != kernel.precomputed_data_size) {
    KIVRA_WARNING(kSource, 57, "aligning precomputed data size to %zu\n", size);
  }
  const auto add = [&kernel, source = "package " + std::string(package)](const std::string& name,
                                                                         std::shared_ptr<const void> owner) {
    const void* library = owner.get();
    if (deserialize_op_register(name, {construct_plugin_op, &kernel}, std::move(owner), {.source = source})) {
      add_op_name(string_tag_t::map_str(name), op_factory_generate, library != nullptr, kCorePackage, library);
    }
  };
  std::string name = qualified_name(kernel.name, package);
  if (built_in) {
    add(name, nullptr);
    return true;
  }
  if (!PackageLoad::under_way()) {
    return KIVRA_FAIL(false, kSource, __LINE__, "kernel %s is registered outside its package's load: refused\n",
                      name.c_str());
  }
  PackageLoad::claim(name, std::string(package),
                     [add, name](const std::shared_ptr<PackageLibrary>& owner) { add(name, owner); });
  return true;
}

}  // namespace kivra
