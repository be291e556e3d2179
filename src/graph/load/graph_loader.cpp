#include "graph/load/graph_loader.h"

#include <algorithm>
#include <exception>
#include <new>

#include "graph/env/environment.h"
#include "graph/graph.h"
#include "graph/load/aux_data.h"
#include "graph/load/aux_record.h"
#include "graph/load/concurrent_load.h"
#include "graph/load/crate_budget.h"
#include "graph/load/sequential_load.h"
#include "graph/memory/weight_writes.h"
#include "graph/runtime_version.h"
#include "platform/cache.h"
#include "platform/log.h"
#include "platform/pickle_header.h"
#include "platform/vtcm.h"
#include "sim/clock.h"
#include "tensors/serial/deserializer.h"
#include "tensors/serial/tensor_record.h"
#include "tensors/tensor.h"

namespace kivra {
namespace {

constexpr char kSource[] = "graph";

constexpr uint32_t kCrateUnitBytes = 16;
constexpr uint32_t kMaxCrateUnits = 0x0FFFFFFF;
// No stream makes objects larger than this many times itself, whatever its header predicts.
constexpr size_t kMostCrateBytesPerStreamByte = 16;

// The stages of a load, in the order of the stream. One that answers false has set the graph's state.
class GraphLoader {
 public:
  GraphLoader(Graph& graph, VelkorNNEnv& env, const LoadRequest& request, const McMetadata& metadata)
      : graph_(graph),
        executor_(graph.executor()),
        options_(graph.options()),
        env_(env),
        request_(request),
        metadata_(metadata),
        reader_(request.serialized, graph.crate()),
        persistent_state_(graph, request.placeholder_init) {
    store_named_weight_bufs();
  }

  const char* load() {
    try {
      if (create_optimized_graph()) complete();
    } catch (const std::bad_alloc&) {
      reader_.fail("Allocation failed");
      graph_.set_state(GraphState::OutOfMemory);
    } catch (const std::exception& failure) {
      KIVRA_ERROR(kSource, 311, "Exception during Deserialize Graph with %s\n", failure.what());
      reader_.fail("exception");
      graph_.set_state(GraphState::SetupFailed);
    }
    return reader_.error();
  }

 private:
  bool create_optimized_graph() {
    if (graph_.state() != GraphState::Constructed || notice_init_abort(graph_)) return false;
    if (!read_header() || !set_up_hardware() || !read_aux_block(kAuxBlockEnd) || !read_memory_plan()) return false;
    if (notice_init_abort(graph_) || !read_second_aux_block() || !size_crate()) return false;
    read_inputs_and_outputs();
    executor_.run_lists().checkpoints().deserialize(reader_, graph_.traits().exclusive_op_count);
    return read_run_lists() && read_aux_block(kTrailingAuxBlockEnd);
  }

  bool fail(GraphState state = GraphState::BadSerializedData) {
    graph_.set_state(state);
    return false;
  }

  void store_named_weight_bufs() {
    auto& buffers = aux_.plan.weights.buffers;
    if (request_.demand_paged_weights.data() != nullptr && !request_.demand_paged_weights.empty()) {
      buffers[fa::WeightSources::kDemandPaged] = request_.demand_paged_weights;
    }
    for (const std::span<std::byte> buffer : request_.named_weights) {
      os_dcache_inv(buffer.data(), buffer.size());
      const std::string name = name_from_weight_data(buffer);
      KIVRA_DEBUG("deserializer", 754, "g[%u] named_weight_bufs[%s] = {%" PRIxPTR ", %zu}\n", graph_.id(), name.c_str(),
                  reinterpret_cast<uintptr_t>(buffer.data()), buffer.size());
      buffers[name] = buffer;
    }
  }

  bool read_header() {
    if (const int code = read_pickle_header(as_octets(request_.serialized), header_); code != kHeaderOk) {
      return KIVRA_FAIL(fail(), kSource, 3842, "bad header, code = %d\n", code);
    }
    if (header_.content_type != kGraphContentType) {
      return KIVRA_FAIL(fail(), kSource, 3847, "Expected content type %d, got %d\n", kGraphContentType,
                        header_.content_type);
    }
    if (header_.version != kRuntimeVersion) {
      KIVRA_WARNING(kSource, 3879, "Pickle and software version mismatch %s vs %s\n", header_.version.c_str(),
                    kRuntimeVersion);
    }
    reader_.deserialize_skip_words(header_.header_words);
    return true;
  }

  bool set_up_hardware() {
    const size_t hardware_bytes = nn_os_vtcm_get_hardware_size();
    if (header_.vtcm_bytes() > hardware_bytes) {
      return KIVRA_FAIL(fail(GraphState::VtcmTooSmall), kSource, 3864,
                        "Deserialize VTCM check failed. Hardware size %zd, pickle needs %" PRIu64 "\n", hardware_bytes,
                        header_.vtcm_bytes());
    }
    const auto needed = static_cast<uint32_t>(header_.vtcm_bytes());
    graph_.traits().vtcm_bytes = needed;
    const bool ready = setup_vxu(graph_, env_, request_.vxu) &&
                       executor_.setup_vtcm(env_, needed, request_.vtcm_backup, request_.root) &&
                       setup_multi_vxu(graph_, request_.vxu, metadata_);
    return ready || fail(GraphState::SetupFailed);
  }

  bool read_aux_block(uint32_t end_marker) {
    return (handle_auxdata_deser(reader_, end_marker, graph_, aux_) && reader_.error() == nullptr) || fail();
  }

  bool read_second_aux_block() {
    if (WordStream(reader_).read_u32() != kSecondAuxBlockStart) return true;
    reader_.deserialize_skip_words(1);
    return read_aux_block(kAuxBlockEnd);
  }

  void find_default_weights() {
    fa::WeightSources& sources = aux_.plan.weights;
    const std::span<const std::byte> serialized = request_.serialized;
    sources.appended = serialized.subspan(std::min<uint64_t>(header_.constants_offset(), serialized.size()));

    std::span<std::byte> whole = request_.params_weights;
    if (request_.single_buffer) whole = {const_cast<std::byte*>(sources.appended.data()), sources.appended.size()};
    if (whole.data() != nullptr) {
      os_dcache_inv(whole.data(), whole.size());
      sources.buffers[fa::WeightSources::kDefault] = whole;
    }
    const bool has_own_buffer = request_.weights.data() != nullptr && !request_.weights.empty();
    sources.buffers[fa::WeightSources::kDefaultWeights] = has_own_buffer ? request_.weights : whole;
  }

  bool read_memory_plan() {
    find_default_weights();
    fa::PlanInputs& plan = aux_.plan;
    plan.graph_id = graph_.id();
    plan.vtcm = executor_.vtcm();
    plan.persistent_buffer = request_.persistent_buffer;
    plan.has_compressed_weights = graph_.traits().weight_compression.has_compressed_weights();
    if (!fa::replay_memory_plan(reader_, plan, options_, graph_.allocator())) return fail();
    reader_.set_pools(graph_.allocator());
    return true;
  }

  size_t predicted_crate_bytes() const {
    if (aux_.segments && aux_.segments->sentinel().crate_offset != 0) return aux_.segments->sentinel().crate_offset;
    if (header_.crate_units <= kMaxCrateUnits) return size_t{header_.crate_units} * kCrateUnitBytes;
    KIVRA_WARNING(kSource, 3952, "overflow in crate_size %u\n", header_.crate_units);
    return 0;
  }

  bool size_crate() {
    if (!check_crate_budget(options_, aux_.segments)) return fail();
    const size_t predicted = predicted_crate_bytes();
    if (predicted == 0 || is_concurrent()) return true;
    graph_.crate().enable_raw_mode(std::min(predicted, request_.serialized.size() * kMostCrateBytesPerStreamByte));
    return true;
  }

  std::vector<Tensor*> read_tensor_list() {
    const uint32_t count = reader_.read_u32();
    reader_.require_words(count);
    std::vector<Tensor*> tensors(count);
    for (Tensor*& tensor : tensors) tensor = deserialize_tensor(reader_);
    return tensors;
  }

  void read_inputs_and_outputs() {
    std::vector<Tensor*> inputs = read_tensor_list();
    std::vector<Tensor*> outputs = read_tensor_list();
    graph_.io() = GraphIo(std::move(inputs), std::move(outputs), graph_.traits().persistent_state_count);
    persistent_state_.init_persistent_state_pool();

    // Only these may wait for the caller's buffers, and ops reach them through selectors, never as operands.
    LoadTables& tables = reader_.tables();
    std::ranges::replace_if(tables.tensors, std::not_fn(&Tensor::is_allocated), nullptr);
    tables.storage_is_required = true;
  }

  // Debugging needs ops to be read and compiled in order.
  bool is_concurrent() const {
    return aux_.segments && options_.concurrent_deserialize_enable != 0 && !debugs_ops(options_);
  }

  bool read_run_lists() {
    const RunListHeader header = RunListHeader::read(reader_, aux_.list_sizes);
    op_count_ = header.total_ops;
    const bool concurrent = is_concurrent();
    if (!set_up_threads(concurrent ? aux_.segments->sentinel().first_op : header.ops)) return false;

    RunListContext context = {graph_, persistent_state_, concurrent || graph_.crate().raw_mode()};
    ops_start_ = velkor_cycle_count();
    if (!(concurrent ? read_segments(context) : read_in_sequence(context, header))) return false;
    ops_end_ = velkor_cycle_count();

    measure_segment_crates(options_, aux_.segments);
    return !failed(executor_.run_lists().compile_finish()) || fail();
  }

  bool set_up_threads(const std::array<uint32_t, kListCount>& op_counts) {
    const auto [main_ops, vector_ops, matrix_ops, fennor_ops] = op_counts;
    if (matrix_ops != 0 && threads_for(UnitKind::Dulmar, options_, env_.threads()) == 0) {
      return KIVRA_FAIL(fail(), kSource, 4167, "Can't run Dulmar in background due to lack of Dulmar thread(s)\n");
    }
    options_.dulmar_type = matrix_ops != 0 ? "bg" : "fg";
    executor_.workers().init_arch_thread_counts(vector_ops, matrix_ops, fennor_ops);
    KIVRA_DEBUG(kSource, 3440, "threads vec %u elt %u mtx %u\n", executor_.thread_count(ListType::Vector),
                executor_.thread_count(ListType::Eltwise), executor_.thread_count(ListType::Matrix));

    if (fennor_ops != 0 && executor_.thread_count(ListType::Eltwise) == 0) return no_threads(3696, "Fennor");
    if (vector_ops != 0 && executor_.thread_count(ListType::Vector) == 0) return no_threads(3704, "Sorvik");
    return true;
  }

  bool no_threads(int line, const char* unit) {
    return KIVRA_FAIL(fail(), kSource, line,
                      "deserialize failed: No %s threads were specified and this graph has an %s runlist.\n", unit,
                      unit);
  }

  bool read_in_sequence(RunListContext& context, const RunListHeader& header) {
    deserialize_runlist(context, reader_, header);
    if (reader_.error() != nullptr) {
      KIVRA_ERROR(kSource, 4058, "deserialize failed: %s\n", reader_.error());
      return graph_.state() != GraphState::InitAborted && fail();
    }
    KIVRA_DEBUG(kSource, 4063, "Deserialization successful, fixing up pointers...\n");
    return true;
  }

  bool read_segments(RunListContext& context) {
    if (reader_.error() != nullptr) return KIVRA_FAIL(fail(), kSource, 4109, "Decode error: %s\n", reader_.error());
    if (!failed(do_multiseg_deser(context, reader_, *aux_.segments))) return true;
    return KIVRA_FAIL(fail(), kSource, 4122, "do_multiseg_deser error %d\n", 1);
  }

  void complete() {
    graph_.patch_state().shared_objects = std::move(reader_.tables().shared_objects);
    graph_.patch_state().weight_writes_seen = weight_writes_at_start_;
    PreparedConstants& prepared = executor_.prepared_constants();
    prepared.take_from(executor_.run_lists(), graph_.allocator(), graph_.io(), executor_, graph_.id());
    executor_.planned_writes().take_from(executor_.run_lists(), graph_.allocator());
    // Plans made from what those ops write were made before they first ran.
    graph_.recompile_list().compile_marked_readers_of(executor_, prepared.outputs());
    os_cleang();
    graph_.set_state(options_.deferred_compiles ? GraphState::DeferredCompilesPending : GraphState::Ready);

    const uint64_t end = velkor_cycle_count();
    graph_.set_deserialize_cycles(static_cast<uint32_t>(end - start_));
    KIVRA_INFO(kSource, 4156,
               "Deserialization: upper=%" PRIu64 ", inner=%" PRIu64 ", lower=%" PRIu64 ", outer=%u, (%d ops)\n",
               ops_start_ - start_, ops_end_ - ops_start_, end - ops_end_, graph_.deserialize_cycles(), op_count_);
    // If this fails, it is tried again, and reported, by each execution.
    executor_.wurl().setup();
  }

  Graph& graph_;
  Executor& executor_;
  GraphOptions& options_;
  VelkorNNEnv& env_;
  const LoadRequest& request_;
  const McMetadata& metadata_;

  Deserializer reader_;
  PersistentState persistent_state_;
  PickleHeader header_;
  AuxData aux_;

  uint32_t op_count_ = 0;
  const uint64_t start_ = velkor_cycle_count();
  // Taken before any constant is read: whatever a patch writes into weights read in place after this, the graph
  // catches up with before it executes.
  const uint64_t weight_writes_at_start_ = WeightWrites::count();
  uint64_t ops_start_ = 0;
  uint64_t ops_end_ = 0;
};

}  // namespace

const char* load_graph(Graph& graph, VelkorNNEnv& env, const LoadRequest& request, const McMetadata& metadata) {
  const char* error = GraphLoader(graph, env, request, metadata).load();
  // The load settles some options itself, such as how the matrix unit runs.
  graph.publish_options();
  return error;
}

}  // namespace kivra
