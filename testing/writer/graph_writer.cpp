/*
 * Builds a GraphPlan step by step: each call appends tensors, and ops where needed, in the order
 * in which they are to run. Tensors with storage go through place(), which either allocates fresh
 * offsets in a pool or derives them from another tensor's. Boundary tensors are only declared, and
 * ops refer to them through a selector, a shape operand that holds their position in the boundary
 * list. Pool images start out as poison, and preset() copies data into them.
 */
#include "testing/writer/graph_writer.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "platform/align.h"

namespace vrek::testing {
namespace {

// Each pool also begins with at least this much poison, so the first tensor placed by default has
// a gap before it.
constexpr size_t kGapBytes = 256;
constexpr size_t kContiguousAlignment = 256;
constexpr size_t kBlockAlignment = 2048;
constexpr uint32_t kSelectsBoundary = 0;
constexpr uint32_t kSelectsPersistentState = 1;

bool has_storage(const Geometry& geometry) {
  return geometry.kind() == Geometry::Kind::kContiguous || geometry.kind() == Geometry::Kind::kBlocked;
}

// The flat main-memory type of the same element and rank.
TensorSpec flat_form(const TensorSpec& spec) {
  // Rank 4 is spelled without a number: "CB" becomes "fB", while a rank 5 "F5B" becomes "f5B".
  const std::string rank = spec.dims.size() == 4 ? "" : std::to_string(spec.dims.size());
  return spec.as("f" + rank + spec.type.back());
}

}  // namespace

// Only neighbours that are equal merge: "fB", "t", "fB" stays "fB.t.fB". An empty last code leaves
// just its dot, so "t", "" gives "t.".
std::string signature(std::string_view name, const std::vector<std::string>& codes) {
  std::string text = std::string(name) + '@';
  for (auto run = codes.begin(); run != codes.end();) {
    const auto end = std::find_if(run, codes.end(), [&](const std::string& code) { return code != *run; });
    if (run != codes.begin()) text += '.';
    text += *run;
    if (end - run > 1) text += '*' + std::to_string(end - run);
    run = end;
  }
  return text;
}

// The order has to match PoolId, as an id is the pool's position counted from 1.
GraphWriter::GraphWriter() {
  add_pool(PoolClass::kVtcm);
  add_pool(PoolClass::kMain);
  add_pool(PoolClass::kConstants);
}

TensorId GraphWriter::input(const TensorSpec& spec, const Placement& placement) {
  const auto input_op = [&](const std::string& signature, const std::vector<TensorId>& operands) {
    return op_with_outputs(signature, {{spec, placement}}, operands).front();
  };
  const TensorId selector = declare_input(flat_form(spec));
  const TensorId dims = shape(spec.dims);
  // The test is for a capital 'F', the flat layout in VTCM, which takes the slice ops below with
  // an origin of zeros. Other types, lower-case flat ones included, share this op.
  if (spec.type.front() != 'F') return input_op("*Input@t.s4*3.", {selector, dims, dims});

  const TensorId origin = shape(Dims(spec.dims.size(), 0));
  if (spec.dims.size() == 5) return input_op("*Input5D@" + spec.type + ".s5.s4.", {origin, selector});
  return input_op("*InputSlice@" + spec.type + ".s4*6.", {origin, origin, dims, selector, dims, dims});
}

void GraphWriter::output(TensorId tensor) {
  // A copy of the spec, which stays valid while the calls below append to the plan's tensors.
  const TensorSpec source = spec(tensor);
  const TensorId selector = declare_output(flat_form(source));
  const TensorId dims = shape(source.dims);
  if (source.dims.size() == 5) {
    op_with_outputs("*OutputSlice@" + source.type + ".s5*2.s4.", {}, {tensor, dims, shape(Dims(5, 0)), selector});
  } else {
    op_with_outputs("*Output@" + source.type + ".s4*2.", {}, {tensor, dims, selector});
  }
}

TensorId GraphWriter::declare_input(const TensorSpec& spec) { return declare(plan_.inputs, spec, kSelectsBoundary); }

TensorId GraphWriter::declare_output(const TensorSpec& spec) { return declare(plan_.outputs, spec, kSelectsBoundary); }

// The runtime deals the state tensors out from the start of the persistent pool.
TensorId GraphWriter::declare_persistent_state(const TensorSpec& spec) {
  // The reference holds through the resize because persistent_pool() has already added the pool if
  // there was none. The pool's first 256 bytes are not skipped but used: a first state of 300
  // bytes grows the image to 768, and the state lies at its start.
  ByteVector& image = plan_.pool(persistent_pool()).image;
  image.resize(image.size() + kivra::round_up(Geometry(spec).storage_bytes(), kContiguousAlignment), kPoison);
  return declare(plan_.persistent_state, spec, kSelectsPersistentState);
}

TensorId GraphWriter::constant(const HostTensor& data, const Placement& placement) {
  Placement in_constants = placement;
  // Only a default. A pool named by the caller stays, and an alias takes the pool of its source
  // whatever stands here.
  if (placement.pool == PoolId::kNone) in_constants.pool = PoolId::kConstants;
  return preset(data, in_constants);
}

TensorId GraphWriter::variable(const TensorSpec& spec, const Placement& placement) {
  plan_.unplaced.push_back(place(spec, placement));
  return plan_.unplaced.back();
}

TensorId GraphWriter::preset(const HostTensor& data, const Placement& placement) {
  const TensorId id = variable(data.spec(), placement);
  // Relies on variable() appending exactly one tensor, so that the last one is the one just made.
  PlannedTensor& tensor = plan_.tensors.back();
  if (tensor.geometry.kind() == Geometry::Kind::kScalar) tensor.scalar_bits = data.storage_as<uint32_t>().front();

  const size_t block_bytes = tensor.geometry.block_bytes();
  // The host's storage holds the blocks end to end in table order, so block k is read at k *
  // block_bytes and written wherever its offset points, scattered or not. Shapes and scalars have
  // no offsets and copy nothing.
  for (size_t block = 0; block < tensor.block_offsets.size(); ++block) {
    std::copy_n(data.storage().begin() + block * block_bytes, block_bytes,
                plan_.pool(tensor.pool).image.begin() + tensor.block_offsets[block]);
  }
  return id;
}

TensorId GraphWriter::op(std::string signature, TensorSpec output, std::vector<TensorId> inputs, OpOptions options) {
  return op_with_outputs(std::move(signature), {std::move(output)}, std::move(inputs), std::move(options)).front();
}

std::vector<TensorId> GraphWriter::op_with_outputs(std::string signature, const std::vector<OpOutput>& outputs,
                                                   std::vector<TensorId> inputs, OpOptions options) {
  std::vector<TensorId> made;
  // Outputs are placed in list order, which fixes both their ids and their order in memory.
  for (const OpOutput& output : outputs) made.push_back(place(output.spec, output.placement));
  if (options.slices > 1) options.list = RunList::kVector;
  // Read before the op is appended, so the first op gets id 1. Ops given an explicit id still
  // count towards the position.
  if (!options.id) options.id = plan_.ops.size() + 1;
  plan_.ops.push_back({std::move(signature), made, std::move(inputs), std::move(options)});
  return made;
}

void GraphWriter::engine_op(std::string name, Words body, OpOptions options) {
  op_with_outputs(std::move(name), {}, {}, std::move(options));
  // The op just appended is the last one, and the body is attached to it.
  plan_.ops.back().body = std::move(body);
}

PoolId GraphWriter::add_pool(PoolClass memory_class, uint32_t flags, size_t size) {
  plan_.pools.push_back({memory_class, flags, ByteVector(std::max(size, kGapBytes), kPoison)});
  return static_cast<PoolId>(plan_.pools.size());
}

TensorId GraphWriter::add_tensor(PlannedTensor tensor) {
  plan_.tensors.push_back(std::move(tensor));
  // Tensor ids are plain indices from 0, unlike pool ids.
  return static_cast<TensorId>(plan_.tensors.size() - 1);
}

// The declared tensor gets no pool and no offsets. It is appended before the selector is made, so
// the second graph input is selected by {0, 0, 0, 1}.
TensorId GraphWriter::declare(std::vector<TensorId>& boundary, const TensorSpec& spec, uint32_t selector_mode) {
  boundary.push_back(add_tensor({spec, Geometry(spec)}));
  return shape({0, 0, selector_mode, static_cast<uint32_t>(boundary.size() - 1)});
}

TensorId GraphWriter::place(const TensorSpec& spec, const Placement& placement) {
  PlannedTensor tensor{spec, Geometry(spec)};
  if (!has_storage(tensor.geometry)) return add_tensor(std::move(tensor));

  // The reference to the source is used up before add_tensor(), whose push_back may move the
  // tensors.
  if (placement.alias_of) {
    const PlannedTensor& source = plan_.tensor(*placement.alias_of);
    tensor.pool = source.pool;
    tensor.block_offsets = share(source, tensor.geometry, placement);
  } else {
    const PoolId by_type = tensor.geometry.is_in_vtcm() ? PoolId::kVtcm : PoolId::kMain;
    tensor.pool = placement.pool == PoolId::kNone ? by_type : placement.pool;
    tensor.block_offsets = allocate(tensor.pool, tensor.geometry, placement);
  }
  return add_tensor(std::move(tensor));
}

// Four scattered blocks of 2048 bytes in a new pool start at 2048 with a pitch of 4096, so the
// places are 2048, 6144, 10240 and 14336, in shuffled order. With the closing gap the image ends
// at 18688.
Words GraphWriter::allocate(PoolId pool, const Geometry& geometry, const Placement& placement) {
  ByteVector& image = plan_.pool(pool).image;
  const bool blocked = geometry.kind() == Geometry::Kind::kBlocked;
  const size_t alignment = blocked || pool == PoolId::kVtcm ? kBlockAlignment : kContiguousAlignment;
  // An explicit offset is taken as it is, without alignment, and may lie over tensors placed
  // earlier.
  const size_t start = placement.offset.value_or(kivra::round_up(image.size(), alignment));
  const size_t pitch = geometry.block_bytes() * (blocked && placement.scattered ? 2 : 1);

  Words offsets(geometry.block_count());
  for (size_t block = 0; block < offsets.size(); ++block) offsets[block] = static_cast<uint32_t>(start + block * pitch);
  // Seeded by the start, so building the same graph again gives the same order.
  if (placement.scattered) std::ranges::shuffle(offsets, std::mt19937(static_cast<uint32_t>(start)));

  const size_t end = kivra::round_up(start + offsets.size() * pitch + kGapBytes, kContiguousAlignment);
  // Grows but does not shrink: an explicit offset low in the pool leaves the rest in place.
  image.resize(std::max(image.size(), end), kPoison);
  return offsets;
}

// Finds each block's byte in the source as if its blocks lay end to end, then maps that byte
// through the source's own offsets. With source blocks of 2048 bytes, byte 4608 is 512 bytes into
// block 2. A block that runs on past the end of its source block is right only if the next source
// block follows directly in the pool.
Words GraphWriter::share(const PlannedTensor& source, const Geometry& geometry, const Placement& placement) const {
  const bool source_is_blocked = source.geometry.kind() == Geometry::Kind::kBlocked;
  Words offsets;
  for (size_t block = 0; block < geometry.block_count(); ++block) {
    const size_t byte = placement.alias_blocks.empty()
                            ? placement.alias_offset + block * geometry.block_bytes()
                            : placement.alias_blocks.at(block) * source.geometry.block_bytes();
    // A contiguous source has a single offset, so the whole byte count is kept as the distance
    // within it.
    const size_t source_block = source_is_blocked ? byte / source.geometry.block_bytes() : 0;
    const size_t within_block = byte - source_block * source.geometry.block_bytes();
    offsets.push_back(static_cast<uint32_t>(source.block_offsets.at(source_block) + within_block));
  }
  return offsets;
}

PoolId GraphWriter::persistent_pool() {
  const auto found = std::ranges::find_if(plan_.pools, [](const auto& pool) { return pool.flags & kPoolPersistent; });
  // Made on first use, so its id depends on how many pools were added before.
  if (found == plan_.pools.end()) return add_pool(PoolClass::kMain, kPoolPersistent);
  return static_cast<PoolId>(found - plan_.pools.begin() + 1);
}

}  // namespace vrek::testing
