// Every registered op with a quantized output, one whose output codes encode a value computed from quantized inputs,
// is run by a row of this folder's tables or named below with the reason it is not, so that an op added later without
// a row fails here.
#include <gmock/gmock.h>

#include <algorithm>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ops_framework/op_registry.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace registry_walk {

// Ops that the tables leave out, by the whole name before the '@' or by the whole signature, and why.
struct Exclusion {
  const char* names;
  const char* reason;
};

const Exclusion kExclusions[] = {
    {"Transpose(\\.2D)?|Transpose_impl(\\^010)?|Single_crouton_transpose|Reshape.*|Flatten|ForceFormat_.*|"
     "Gather(\\.no_tcmIn|\\.non\\.tcm|_5D_ref|_FlatDepth)?|GatherNd.*|Hashtable_lookup|index_copy_|Pad|Pad_value|"
     "Pad_edge.*|MirrorPad.*|Slice.*|StridedSlice.*|AlignedSlice|SlicePad_shape.*|DepthToSpace.*|d2s_crd.*|d2s_dcr_opt|"
     "s2d\\..*|SpaceToBatch.*|BatchToSpace|DepthToFrame|FrameToDepth|ChannelShuffle\\.opt|EvenOddShuffle\\..*|"
     "DynamicDMA.*|flat_(to|from)_vtcm|ConvLayer\\.opt\\.(convert_(to|from)_batched|(bias|weights)_to_vtcm)|"
     "crt_to_qu(8|16)|qu(8|16)_to_crt|(to|from)_AR(4|8)|NullRequant|UnusedIf(Not)?_free|write_placeholder\\.impl|"
     "Onehot\\.opt.*|Dense|Top(1|32|256).*|topk_16.*|TopK(\\.bucket|_smallest\\.bucket|_merge.*)|SelectScalar.*|"
     "MobileBert(SectionZeroIf|SelectScalar)\\.crt|ResizeNear_slice.*|Gru_Read|Lstm_Read|ScatterConvWeight_(K|V)|"
     "\\*?InputGather2DDMAQuant.*|\\*?tripleMobileBertPattern\\.tcm|MoeGatherTokens.*|Max_5D|Min_5D|"
     "reduce\\.M(ax|in)\\..*|M(ax|in)imum_u8_simple|MaxPool_ZapPad.*|Padzap.*|DepthPadzap.*|buffer_(reset_)?a(8|16)|"
     "unpack_4bit_depth",
     "they copy, rearrange, pick or fill codes, and keep the encoding of their input"},
    {"ConvLayer(\\.gen3)?(\\.opt)?\\.((un)?pack.*weights|convert_weights_to_signed.*|grpconv_weights.*|"
     "weights_for_im2col|conv3x3s4_weights|decompress_weights.*)|ConvLayer\\.(un)?pack_weights.*|"
     "DilatedConvLayer\\.opt\\.convert_weights.*|DepthwiseConvLayer\\.opt\\.(conv_weights.*|rearrange_weights|"
     "to_crouton2x2)|Conv3D\\.weightsF2D|TransposeConv3D\\..*|MatMul_SORVIK_weight_repacking|pack_quant_pkweights.*|"
     "sorvik_bit_rearrangement|shuffle_codebook|VREK_Cast.*Int.*ToInt8.*",
     "they lay out, pack or unpack the weights of a later op, code for code"},
    {"Equal|NotEqual|Greater(Equal)?|Less(Equal)?|And|LogicalCompare|logical_not|AllFalse\\..*|Argm(ax|in)\\..*|"
     "ArgmaxResize.*|MaskProcess.*|MaskTranslate_.*|NonZero|TransposeScoreFilterMask.*|"
     "ElementwiseSelect\\.fp16\\.constmask_constscalar\\.mask_prep",
     "their output is a truth value, an index or a mask, not an encoding of a value"},
    {"RandomUniformLike.*", "their output is drawn at random, not computed from the input's values"},
    {"Close_Steps_Quant", "it checks its inputs against each other and passes them on"},
    {"(Add|Sub|Mul|Div)@[fF]s.*",
     "they combine 32-bit codes as plain integers, as the ops of 32-bit integers do, and read no step or zero"},
};

// Ops with a quantized output that no row runs yet, by family. Each is a gap in the table, to be closed by a row.
const Exclusion kNotYetInTheTable[] = {
    {"Cast@.*[bhs].*|Cast_flat|Quantize|NullRequant_negative_b|Requantize_q16_to_int32|Requantize_qi16_to_qu8|"
     "Requantize_qu8_to_qi32|requantize_qi16_qu8_slice|linearclip.*|convert_h?w_scale.*|Bit16to8",
     "the conversions between encodings of other widths and signs"},
    {"FloorQ16\\.tcm|(Cos|Sin)_16@[fF]h\\*2|Logit|Logit_qu16_opt|Swish_16|SwiGLU_16|ElementWiseSign|TableLookup.*|"
     "Merge_TableGen|hadamard_inter_crt|PRelu.*|FastPRelu.*|prelu\\.opt.*|"
     "prescale_alpha_ref",
     "the other unary functions and their tables"},
    {"AvgPool3d_with_pad|MaxPool3d_valid|"
     "MaxPool_W8x8_S8x8_SE_valid\\.crt.*|Maxpool_ub_Channel.*|roi_pooling|RoiAlign.*|Mean|Sum|CumSum.*|cumsum_.*",
     "the other poolings, reductions and running sums"},
    {"Concat|ConcatDim|Concat_1h|Broadcast|Tile_depth_thrice|ResizeBilinear\\.crouton_broadcast.*|Select\\.exe.*|"
     "Decimate.*|d2s\\.shortD.*|x2s_opt|space_rearrange.*|ExtractGlimpse|Onehot\\.non\\.tcm\\.opt|"
     "ConvLayer\\.opt\\.activations_.*|GatherElements.*|Scatter.*|MoeScatterAll.*|SparseToDense.*|SparseData_Scatter|"
     "TopK|TopK_smallest|TopK_qu16.*|TopKDummyOutput|MobileBertOutputMask|MobileBertQueryPackedEmbeddingRepack",
     "the moves that requantize where the encodings differ"},
    {"ResizeBilinearAA_slice_special|ResizeBilinear_general_slice_flat.*|ResizeCubic_special.*|GridSample.*|"
     "Nv12ToRgb|fused_deform_attn",
     "the other resizes and samplers"},
    {"Softmax_Crouton@.*\\.(ni|fi)\\*3|Softmax_Crouton_Scratch.*|Softmax_Crouton_smalld|Softmax\\.d2|Softmax\\.mask|"
     "MaskedSoftmax_Crouton.*",
     "the softmaxes with numbers or tables that the host works out, and the masked ones"},
    {"InstanceNorm\\.Apply.*|LRN.*|layernorm_.*|rmsnorm_.*|Batchnorm.*|BatchNorm\\.opt\\.conv_weights|"
     "bn\\.preprocess_batchnorm_.*|BatchFilter.*|Normalization\\.precalc|Broadcast_bg_for_norm|Preprocess_bg_for_norm",
     "the normalizations and the chains that prepare them"},
    {"rope.*|Apply_RoPE\\.SORVIK", "the rotary embeddings and their coefficients"},
    {"MatMul_bias|Einsum|lstm\\.monolithic.*|MoeConv1x1.*|zMoeConv1x1.*|MoeMul_16.*|MoeSwish_16.*|"
     "DoSparseConv.*|SparseConvDataAlign.*|decompress_convert_mxfp4.*|generate_codebook|compress_vector_quant_vals|"
     "vector_quantize|ConvLayer.*expand_.*",
     "the other products, the experts, sparse convolutions and the weight decoders"},
    {"DetectionOut\\..*|d\\.nms\\..*|ScoreFilter.*", "the detection ops"},
    {"Conv2d_valid|ConvLayer|ConvLayer_s2\\.opt|ConvLayer_stride2|ConvLayer_valid\\.dilated|ConvLayer_SpaceToDepth_"
     "stride2.*|"
     "DilatedConvLayer_s1\\.opt|MobileBertConvLayer_s1\\.opt|ConvLayer\\.opt\\.(adjust_bias|apply_residual_scaling|"
     "bias_weight_update_(shape|updateable)|conv3x3s4_s2d.*|convert_from_batch_and_scale.*|inconv_im2col.*)|"
     "DepthwiseConv2d_valid|DepthwiseConvLayer_(same|valid)(\\.opt)?",
     "the forms of convolution that the rows of the products do not run, and the stages that only they take"},
    {"MatMul_SORVIK_in_offset_vec_alt|MatMul_SORVIK_(qu8|qi16|qu16)_rescale(_i64_acc)?@.*F.*|"
     "MatMul_SORVIK_qu8_per_channel_rescale@.*F.*",
     "the rescales of accumulators in the layouts that their rows do not run"},
};
// The types whose elements are codes of a quantization, as the graph writer takes them.
bool is_quantized(const std::string& type) {
  return !type.empty() && std::string_view("BbHhs").find(type.back()) != std::string_view::npos;
}

// Whether the first output of a signature holds codes and some input does too. Types follow the '@', split by '.',
// each with a count after a '*', or none where the count may be any.
bool has_quantized_output(const std::string& signature) {
  std::istringstream codes(signature.substr(signature.find('@') + 1));
  std::vector<std::string> types;
  for (std::string code; std::getline(codes, code, '.');) {
    const size_t star = code.find('*');
    const bool counted = star != code.npos && star + 1 < code.size();
    types.insert(types.end(), counted ? std::stoul(code.substr(star + 1)) : 1, code.substr(0, star));
  }
  if (types.empty() || !is_quantized(types.front())) return false;
  return std::any_of(types.begin() + 1, types.end(), is_quantized);
}

TEST(RegistryWalk, EveryOpWithAQuantizedOutputIsInTheTableOrExcluded) {
  std::vector<std::regex> rows;
  for (const std::string& pattern : table_patterns()) rows.emplace_back(pattern);
  std::vector<std::regex> excluded;
  for (const auto& list : {std::span<const Exclusion>(kExclusions), std::span<const Exclusion>(kNotYetInTheTable)}) {
    for (const Exclusion& exclusion : list) excluded.emplace_back(exclusion.names);
  }
  const auto matches = [](const std::vector<std::regex>& expressions, const std::string& text) {
    for (const std::regex& expression : expressions) {
      if (std::regex_match(text, expression)) return true;
    }
    return false;
  };

  std::set<std::string> missing, tabled_yet_excluded;
  size_t walked = 0;
  for (const std::string& signature : kivra::registered_op_deserializers()) {
    if (!has_quantized_output(signature)) continue;
    ++walked;
    const std::string name = signature.substr(0, signature.find('@'));
    const bool tabled = matches(rows, signature);
    const bool is_excluded = matches(excluded, name) || matches(excluded, signature);
    if (!tabled && !is_excluded) missing.insert(signature);
    // An exclusion that also takes a tabled op would hide that op once its row stops matching.
    if (tabled && is_excluded) tabled_yet_excluded.insert(signature);
  }
  EXPECT_GT(walked, 1000u);
  std::ostringstream names;
  for (const std::string& signature : missing) names << signature << "\n";
  EXPECT_THAT(missing, ::testing::IsEmpty()) << names.str();
  EXPECT_THAT(tabled_yet_excluded, ::testing::IsEmpty());
}

}  // namespace registry_walk
}  // namespace vrek::testing
