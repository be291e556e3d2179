// Lays the elements of a tensor out in one row-major sequence. Blocked inputs keep their codes, and all others their
// values.

#include "ops/reshape/row_major.h"
#include "ops_framework/foundation/dims_text.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

// Two of the operators check ranks before passing the whole copy to reorder_values, while the
// third passes it unchecked to reorder_bits_reporting. None keeps state between calls, and the
// table at the end ties each to its signatures.
constexpr const char* kSource = "flatten";

// The output must have rank 4 as well as the input; a mismatch returns Failed before the output is
// written.
GraphStatus flatten_impl(Tensor& out, const Tensor& in) {
  if (in.rank() != 4) return KIVRA_FAIL(GraphStatus::Failed, kSource, 32, "Regular flatten wants 4d tensor on input\n");
  if (out.rank() != 4) {
    return KIVRA_FAIL(GraphStatus::Failed, kSource, 39, "Regular flatten wants 4d tensor on output\n");
  }
  KIVRA_DEBUG(kSource, 42, "flatten execute... dims=%s\n", dims_text(in).c_str());
  KIVRA_DEBUG(kSource, 43, "in=%p out=%p\n", address_of(in), address_of(out));
  KIVRA_WARNING(kSource, 44, "flatten reference execute... dims=%s\n", dims_text(in).c_str());
  KIVRA_WARNING(kSource, 45, "in=%p out=%p\n", address_of(in), address_of(out));
  return reorder_values(out, in);
}

GraphStatus flatten_5d_impl(Tensor& out, const Tensor& in) {
  if (in.rank() != 5) return KIVRA_FAIL(GraphStatus::Failed, kSource, 70, "5d flatten wants 5d tensor on input\n");
  if (out.rank() != 4) return KIVRA_FAIL(GraphStatus::Failed, kSource, 77, "5d flatten wants 4d tensor on output\n");
  // Reading dim(4) relies on the rank check above, so that check has to stay ahead of this line.
  KIVRA_DEBUG(kSource, 80, "flatten execute... dims=%sx%u\n", dims_text(in).c_str(), in.dim(4));
  KIVRA_DEBUG(kSource, 81, "in=%p out=%p\n", address_of(in), address_of(out));
  KIVRA_WARNING(kSource, 82, "in=%p out=%p\n", address_of(in), address_of(out));
  return reorder_values(out, in);
}

GraphStatus flatten_crouton_impl(Tensor& out, const Tensor& in) {
  // Only the output's rank picks the logged position: rank 5 gives 157 here and 158 for the copy,
  // any other rank 112 and 113.
  const int line = out.rank() == 5 ? 157 : 112;
  KIVRA_DEBUG(kSource, line, "flatten execute... dims=%s\n", dims_text(in).c_str());
  return reorder_bits_reporting(out, in, kSource, line + 1, "flatten");
}

// Ignores both tensors and fails, so a graph that runs UnFlatten5D gets an error instead of an
// output left silently unwritten.
GraphStatus unflatten(Tensor&, const Tensor&) {
  return KIVRA_FAIL(GraphStatus::Failed, kSource, 202,
                    "This function is deprecated and should not be used (doesn't do anything).\n");
}

// The name Flatten occurs in three rows, so the part after the @ must tell them apart.
constexpr OpVariant kVariants[] = {
    {op<flatten_impl>, {"Flatten@t*2", "Flatten@{f,F}{B,b,H,h,e}*2"}},
    {op<flatten_5d_impl>, {"Flatten5D@t*2", "Flatten@f{B,H,e}.f5$1", "Flatten@F{B,H,e}.F5$1"}},
    {op<flatten_crouton_impl>,
     {"Flatten@{f,F}{B,b,H,h,e,g,i}.{c,C}$2", "Flatten@{f5,F5}{B,b,H,e,g}.{c,C}$2", "Flatten@fH.w1H", "Flatten@FH.W1H"},
     op_flags::kVector},
    {op<unflatten>, {"UnFlatten5D@f5f.t"}},
};
// Hands over the table during static initialization; the functions above have internal linkage and
// are reachable only through it.
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
