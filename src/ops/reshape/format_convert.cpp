// Changes of layout that keep a tensor's sizes and stored elements, but for a convolution's activations, which keep
// their values. All of them honour the padding of both sides.

#include "ops_framework/foundation/expectations.h"
#include "ops_framework/foundation/tensor_copy.h"
#include "ops_framework/foundation/transfer.h"
#include "ops_framework/op_variants.h"
#include "platform/log.h"

namespace kivra {
namespace {

constexpr const char* kSource = "memory_format_convert";

GraphStatus format_translate(Tensor& out, const Tensor& in) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  copy(out, in);
  return GraphStatus::Ok;
}

GraphStatus format_translate_reference(Tensor& out, const Tensor& in) {
  KIVRA_WARNING(kSource, 103, " Using reference version of format_translate\n");
  return format_translate(out, in);
}

GraphStatus flat2crouton(Tensor& out, const Tensor& in) {
  if (!same_dims(out, in)) return GraphStatus::ShapeMismatch;
  copy_to_blocks(out, in);
  return GraphStatus::Ok;
}

// A convolution's activations keep their values: the blocks as flat2crouton lays them out, padding and all, with the
// elements requantized where the encodings differ.
GraphStatus activations_to_blocks(Tensor& out, const Tensor& in) {
  if (const GraphStatus status = flat2crouton(out, in); status != GraphStatus::Ok) return status;
  if (!same_encoding(out, in)) copy_values(out, in);
  return GraphStatus::Ok;
}

// Moves the data to where the output's padding puts it, as a rule to the start of a block.
GraphStatus format_no_translate_crouton_unaligned(Tensor& out, const Tensor& in) {
  KIVRA_DEBUG(kSource, 51, "Format_no_translate_crouton_unaligned\n");
  if (in.dtype() == DType::Int32) KIVRA_WARNING(kSource, 77, " Using reference version of format_no_translate\n");
  const Region source(in);
  if (!source.contains({}, sizes_of(out))) return GraphStatus::ShapeMismatch;
  copy(out, source.window({}, sizes_of(out)));
  return GraphStatus::Ok;
}

constexpr OpVariant kVariants[] = {
    {op<format_translate>,
     {"ForceFormat_Flat@{f,F}{B,b,H,h,e,g,i,s}.{c,C}$2", "ForceFormat_Flat_wc2f@FH.W1H"},
     op_flags::kVector},
    {op<format_translate_reference>,
     {"ForceFormat_Flat@fH.w1H", "ForceFormat_Flat@FH.W1H", "ForceFormat_WCrouton@{w1,W1}H.{f,F}H"}},
    {op<flat2crouton>,
     {"ForceFormat_Crouton@{c,C}{B,b,H,h,e,g,i}.{f,F}$2", "ForceFormat_Crouton_f2c@{c,C,w1,W1}H.{f,F}H",
      "ForceFormat_Crouton_f2wc@{w1,W1}H.{f,F}H"},
     op_flags::kVector},
    {op<activations_to_blocks>,
     {"ConvLayer.opt.activations_to_vtcm@C{B,H,e,g}.{f,F}$1", "ConvLayer.opt.activations_to_vtcm@W1H.{f,F}H"},
     op_flags::kVector},
    {op<format_no_translate_crouton_unaligned>, {"ForceFormat_Crouton@{c,C}{B,b,H,e,g,i}*2"}, op_flags::kVector},
};
const OpRegistration kRegistration(kVariants);

}  // namespace
}  // namespace kivra
