// Loads from an address that is only settled at run time. The source operand holds no data: the address of its first
// element names a set of buffers, by a token in its low byte, and a row and a column choose among them.
//
// Decoding such an address takes an extended DMA engine. Without one the graph refuses, and the op fails.
#include <algorithm>

#include "ops/data_prep/constant_load.h"
#include "ops_framework/foundation/parameters.h"
#include "ops_framework/op_variants.h"
#include "platform/cache.h"
#include "platform/log.h"

namespace kivra {
namespace {

// Copies a source's bytes to the output from an address that the graph decodes at run time. The
// control operands are read as scalars, the offset is added to the column, and the graph turns the
// encoded address, row and column into a real one. Only then are the result and the output's
// layout checked, the cache prepared and the copy queued. The order matters: nothing touches the
// destination until both checks have passed. Template arguments settle cache bypass and waiting,
// and a predicated form can leave out the whole transfer.
constexpr char kSource[] = "dynamic_dma";
// Serves the log only, since the decoder gets the address with its token still in place. An
// address of 0x12345607 is logged as token 0x07 and offset 0x12345600.
constexpr uintptr_t kTokenMask = 0xFF;

// Passed as a template argument, so it has to stay a plain literal type with public members.
struct Transfer {
  bool is_constant;  // Only constant data may bypass the cache.
  // Whether the op returns after the copy has finished rather than with it in flight.
  bool waits;
};

constexpr Transfer kInFlight{.is_constant = true, .waits = false};
constexpr Transfer kBlocking{.is_constant = true, .waits = true};
constexpr Transfer kBlockingNonConstant{.is_constant = false, .waits = true};

// The fraction is dropped toward zero: 2.9 gives 2, and -0.5 gives 0.
int32_t control_value(const Tensor& tensor) { return truncate_to<int32_t>(scalar<float>(tensor)); }

// Null for a tensor without elements, which has no first coordinate to take the address of.
void* first_element(const Tensor& tensor) {
  return tensor.element_count() == 0 ? nullptr : const_cast<void*>(tensor.element_addr(0, 0, 0, 0));
}

// Runs before anything can fail, so a refused transfer still shows which variant ran. The
// signature in the text is fixed; only the type names and the two settings are filled in.
void trace_variant(const Tensor& out, const Tensor& source, Transfer transfer) {
  KIVRA_DEBUG(kSource, 32,
              "dynamic DMA: GraphStatus dynamic_dma_impl(OutType &, const TtypeC &, const TtypeC &, "
              "const TensorScalar<NN_INT32_T> &, const Intype &, kivra::GHandleX) "
              "[OutType = ConcreteTensor<Tdefs::%s>, TtypeC = Tensor, Intype = ConcreteTensor<Tdefs::%s>, "
              "PUREDATA = %s, block_on_dma = %s]\n",
              out.type().name, source.type().name, transfer.is_constant ? "true" : "false",
              transfer.waits ? "true" : "false");
}

// Null if the graph cannot decode the address.
const void* resolve_source(const Tensor& out, const Tensor& source, int32_t row, int32_t column, int32_t offset,
                           GraphHandle& graph) {
  // Only the column is shifted: column 3 with offset 2 selects 5, and the row goes on unchanged.
  // The sum wraps, as signed overflow would be undefined.
  const int32_t effective_column = wrapping_add(column, offset);
  const void* const encoded = first_element(source);
  const auto bits = reinterpret_cast<uintptr_t>(encoded);
  KIVRA_DEBUG(kSource, 55,
              "dynamic DMA: source_address=%p row_cond=%d col_cond=%d offset=%d effective_col=%d "
              "shape=[%u,%u,%u,%u] total_bytes=%zu dtype=%d output_address=%p\n",
              encoded, row, column, offset, effective_column, source.dim(0), source.dim(1), source.dim(2),
              source.dim(3), source.total_storage_bytes(), static_cast<int>(source.dtype()), first_element(out));
  KIVRA_DEBUG(kSource, 62,
              "dynamic DMA: source_address breakdown: full=0x%zx, token(lower8)=0x%zx, offset(cleaned)=0x%zx\n", bits,
              bits & kTokenMask, bits & ~kTokenMask);

  const void* const address = runtime_graph2::decode_dynamic_addr(graph, encoded, row, effective_column);
  KIVRA_DEBUG(kSource, 69, "dynamic DMA: AFTER decode_dynamic_addr: src_farvm=0x%zx src_ptr_flags=0x0\n",
              reinterpret_cast<uintptr_t>(address));
  return address;
}

// Whether the tensor's storage is one run of at least `bytes` from its first element on.
bool takes_run(const Tensor& out, size_t bytes) {
  // True where the next block does not begin right at the end of this one. With blocks of 2048
  // bytes, 0x1000 followed by 0x1800 is no gap, but 0x1000 followed by 0x2000 is.
  const auto have_gap = [&](const void* block, const void* next) {
    return static_cast<const std::byte*>(block) + out.blocktab_blocksize_bytes() != next;
  };
  // The copy is a single linear one, so the elements must begin where the storage does and the
  // blocks must follow each other in table order. Finding no gap yields the end iterator, as does
  // a table of one block.
  return bytes <= out.total_storage_bytes() && first_element(out) == out.raw_data() &&
         std::ranges::adjacent_find(out.blocks(), have_gap) == out.blocks().end();
}

template <Transfer kTransfer>
GraphStatus dynamic_dma(Tensor& out, const Tensor& row, const Tensor& column, const Tensor& offset,
                        const Tensor& source, GraphHandle& graph) {
  trace_variant(out, source, kTransfer);
  const void* const from =
      resolve_source(out, source, control_value(row), control_value(column), control_value(offset), graph);
  void* const to = first_element(out);
  // The length comes from the source's shape, including its padding, although the operand itself
  // holds no data.
  const size_t bytes = source.total_storage_bytes();
  // Non-constant data gets no hint, whatever the source's shape asks for.
  const uint32_t flags = kTransfer.is_constant ? load_flags(source) : 0;
  KIVRA_DEBUG(kSource, 98,
              "dynamic DMA: Calling dma_far_memcpy: dst=%p, src_farvm=0x%zx, size=%zu, mode=0x%x, compressed=0, "
              "use_bypass=%d\n",
              to, reinterpret_cast<uintptr_t>(from), bytes, flags, flags != 0);
  // Checked after the log line above, which therefore shows a zero address for a failed decode.
  if (from == nullptr) return GraphStatus::Unsupported;
  if (!takes_run(out, bytes)) return GraphStatus::ShapeMismatch;

  // Cached lines over the destination have to go before the engine writes there: a dirty one
  // written back later would overwrite the loaded bytes, and a stale one would hide them.
  if (out.memory_class() == MemoryClass::Main) os_dcache_inv(to, bytes);
  const dma_id_t id = runtime_graph2::dma_memcpy(graph, to, from, bytes, flags);
  // Without the wait, success means only that the copy was queued, and the output must not be read
  // until it has finished.
  if (kTransfer.waits) runtime_graph2::dma_wait_for(graph, id);
  return GraphStatus::Ok;
}

GraphStatus dynamic_dma_if(Tensor& out, const Tensor& row, const Tensor& column, const Tensor& offset,
                           const Tensor& source, const Tensor& predicate, GraphHandle& graph) {
  // The predicate is truncated like the other controls, so 0.5 counts as zero and skips. A skipped
  // transfer succeeds with the output untouched, and the address is not even decoded.
  if (control_value(predicate) != 0) return dynamic_dma<kInFlight>(out, row, column, offset, source, graph);
  KIVRA_DEBUG(kSource, 144, "dynamic DMA (pred): enable=0, skipping transfer\n");
  return GraphStatus::Ok;
}

// The lower bit means something to the host only.
constexpr uint32_t kFlags = op_flags::kDma | 0x2;

// The operands in each signature follow the parameter order: row, column, offset, source, then the
// predicate if there is one. The first two entries share an instantiation because the output's
// memory class is looked up at run time.
constexpr OpVariant kVariants[] = {
    {op<dynamic_dma<kInFlight>>,
     {"DynamicDMA@F{e,f,g,w,i,s,B,b,H,h,l,t}.t*2.ni.f$1.", "DynamicDMA@X{wb,pb,sb,pe}.t*2.ni.x$1.",
      "DynamicDMA@C{e,g,t,B,4#B,#B,b,H,h,s,i}.t*2.ni.c$1.", "DynamicDMA@W{B,#B,s}.t*2.ni.w$1.",
      "DynamicDMA@A{;4H,;8H}.t*2.ni.a$1."},
     kFlags},
    {op<dynamic_dma<kInFlight>>,
     {"DynamicDMA_ddr@f{e,f,g,w,i,s,B,b,H,h,l,t}.t*2.ni.f$1.", "DynamicDMA_ddr@x{wb,pb,sb,pe}.t*2.ni.x$1.",
      "DynamicDMA_ddr@c{e,g,t,B,4#B,#B,b,H,h,s,i}.t*2.ni.c$1.", "DynamicDMA_ddr@w{B,#B,s}.t*2.ni.w$1.",
      "DynamicDMA_ddr@a{;4H,;8H}.t*2.ni.a$1."},
     kFlags},
    {op<dynamic_dma<kBlocking>>,
     {"DynamicDMABlocking@F{e,f,g,w,i,s,B,b,H,h,l,t}.t*2.ni.f$1.", "DynamicDMABlocking@X{wb,pb,sb,pe}.t*2.ni.x$1.",
      "DynamicDMABlocking@C{e,g,t,B,4#B,#B,b,H,h,s,i}.t*2.ni.c$1.", "DynamicDMABlocking@W{B,#B,s}.t*2.ni.w$1.",
      "DynamicDMABlocking@A{;4H,;8H}.t*2.ni.a$1."},
     kFlags},
    {op<dynamic_dma_if>,
     {"DynamicDMA.pred@F{e,f,g,w,i,s,B,b,H,h,l,t}.t*2.ni.f$1.t.", "DynamicDMA.pred@X{wb,pb,sb,pe}.t*2.ni.x$1.t.",
      "DynamicDMA.pred@C{e,g,t,B,4#B,#B,b,H,h,s,i}.t*2.ni.c$1.t.", "DynamicDMA.pred@W{B,#B,s}.t*2.ni.w$1.t.",
      "DynamicDMA.pred@A{;4H,;8H}.t*2.ni.a$1.t."},
     kFlags},
    {op<dynamic_dma<kBlockingNonConstant>>, {"DynamicDMABlockingNonConstData@Ff.t*2.ni.ff."}, kFlags},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
