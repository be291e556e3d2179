// Every registered op that writes codes computed from codes or from floats, or that reads codes into floats, is run
// by a row of this folder's tables or named below with the reason it is not, so that an op added later without a row
// fails here: by its types, an op whose first output holds codes and one of whose inputs holds codes or floats, or
// whose first output holds floats and one of whose inputs holds codes.
#include <gmock/gmock.h>

#include <algorithm>
#include <regex>
#include <set>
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
  // An ECMAScript expression that has to match its text from end to end, tried on the bare name
  // and then on the whole signature. "Pad" therefore takes the name Pad but not Pad_edge, and an
  // entry that spells out types after an '@' can match only through the signature.
  const char* names;
  // For the reader of the table: the walk compiles only the expression and never prints or checks
  // this text.
  const char* reason;
};

// The order of entries has no effect, since one match anywhere excludes an op. Adjacent literals
// are joined before the expression is compiled, so a '|' is needed at every seam between two
// names: without it the last name of one piece and the first of the next fuse into a single name
// that matches neither op. A dot that belongs to a name is escaped, because a bare one would match
// any character.
const Exclusion kExclusions[] = {
    {"Transpose(\\.2D)?|Transpose_impl(\\^010)?|Single_crouton_transpose|Reshape.*|Flatten|"
     "Gather(\\.no_tcmIn|\\.non\\.tcm|_5D_ref|_FlatDepth)?|GatherNd.*|Hashtable_lookup|index_copy_|Pad|Pad_value|"
     "Pad_edge.*|MirrorPad.*|Slice.*|StridedSlice.*|AlignedSlice|SlicePad_shape.*|DepthToSpace.*|d2s_crd.*|d2s_dcr_opt|"
     "s2d\\..*|SpaceToBatch.*|BatchToSpace|DepthToFrame|FrameToDepth|ChannelShuffle\\.opt|EvenOddShuffle\\..*|"
     "DynamicDMA.*|flat_(to|from)_vtcm|ConvLayer\\.opt\\.(convert_(to|from)_batched|(bias|weights)_to_vtcm)|"
     "crt_to_qu(8|16)|qu(8|16)_to_crt|(to|from)_AR(4|8)|UnusedIf(Not)?_free|write_placeholder\\.impl|"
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
    {"(Equal|NotEqual|Greater(Equal)?|Less(Equal)?)(\\.fp16(\\.tcm)?)?|And|LogicalCompare|logical_not|AllFalse\\..*|"
     "Argm(ax|in)\\..*|ArgmaxResize.*|MaskProcess.*|MaskTranslate_.*|NonZero|TransposeScoreFilterMask.*|"
     "ElementwiseSelect\\.fp16\\.constmask_constscalar\\.mask_prep|IsInf\\.(ref|opt)",
     "their output is a truth value, an index or a mask, not an encoding of a value"},
    {"ElementwiseSelect\\.fp16(\\.constmask_constscalar)?(\\.tcm)?|Cast_bool8_to_fp16|topk_bitonic_mk|buffer_reset_"
     "fp16",
     "they read their only quantized operand as a condition or a mask (a stored code or a value tested against zero) "
     "or "
     "as indices, and what they move or write are floats that no encoding holds"},
    {"Cast(_flat)?@[fFcC][fe]\\.[fFcC][BbHhs]|Cast(_flat)?@[fFcC][BbHhs]\\.[fFcC][fe]",
     "they convert stored codes to and from floats by a fixed rule, truncating and saturating, and read no step or "
     "zero: the graph gives the codes the encoding in which they are the values"},
    {"convert_d_sfxp(8|16|32)_to_fp16",
     "they read their codes as fixed-point numbers offset by half their range, scaled by the float of each channel "
     "that their table holds, and not through the tensor's encoding"},
    {"mxfp4_to_fp16|mxfp6_(quant|dequant)",
     "their bytes are the sign, exponent and mantissa bits of a microscaling format and its scale bytes, which no "
     "quantization encodes"},
    {"MatMul_LUT_w2_lookup(_partial)?\\.fp16\\.tcm",
     "their bytes hold four 2-bit weights each, whose scales and zero points come in float16 tensors of their own"},
    {"invscale_to_qi32|ConvLayer\\.opt\\.scale_convert_updateable|ConvLayer\\.opt\\.combine_scales_updateable",
     "they write a later convolution's scale words, inverse factors or combined float scales, which the output's type "
     "holds as bits; where they read the output's quantization, it carries a parameter that the host patches (a "
     "multiplier or an offset), not an encoding of the words"},
    {"NullRequant|ForceFormat_.*",
     "they put the stored codes under the output's type and quantization unchanged, a reinterpretation that the graph "
     "asks for, and read neither encoding"},
    {"RandomUniformLike.*", "their output is drawn at random, not computed from the input's values"},
    {"Close_Steps_Quant", "it checks its inputs against each other and passes them on"},
    {"DetectionOut\\.NMS\\.reg(\\.tcm)?|d\\.nms\\.reg\\.noheap(\\.tcm)?|MultiClassNms\\.reg(\\.tcm)?|"
     "nms\\.reg\\.post(\\.tcm)?",
     "they write each kept candidate's score code as the packed words of their table hold it, and the table carries "
     "no encoding of the scores"},
    {"ScoreFilter(\\.tcm|\\.non\\.tcm)?",
     "their output is a table of candidate words, each a score's code as it is stored, packed with its anchor"},
    {"BatchNorm\\.opt\\.conv_weights",
     "it lays a scale vector's codes on the diagonal of a later convolution's weights and fills the rest with its "
     "zero"},
    {"Normalization\\.precalc|Preprocess_bg_for_norm|Broadcast_bg_for_norm",
     "their 16-bit words are the mantissas and shifts of reals, which the tensors' quantization does not encode"},
    {"Nv12ToRgb",
     "it converts the bytes of an image format, read and written as pixel values whatever their quantization"},
    {"Bit16to8", "it keeps the low byte of each word of a sparse convolution's packed data, bits and not a value"},
    {"ConvLayer_SpaceToDepth_stride2\\.tcm|ConvLayer\\.opt\\.(conv3x3s4_s2d(\\.tcm)?|inconv_im2col(\\.tcm|\\.tcmout)?)",
     "they move the input's codes into the channels of a convolution's input, and refuse an output of another "
     "encoding"},
    {"generate_codebook|vector_quantize|compress_vector_quant_vals|ConvLayer\\.opt\\.expand_vector_quant_to_pc_int8_"
     "weights",
     "they gather a later op's weights into a codebook, index them by it, pack the indices and decode them, code for "
     "code"},
    {"GatherElements@FH\\.FB\\..*",
     "it gathers pairs of bytes of 8-bit codes for the pack that follows, and refuses an output in another encoding "
     "than its data's"},
    {"Softmax\\.mask",
     "it keeps a softmax's codes where its mask takes the channel and clears the others to code 0, a probability of 0"},
    {"(Add|Sub|Mul|Div)@[fF]s.*",
     "they combine 32-bit codes as plain integers, as the ops of 32-bit integers do, and read no step or zero"},
    {"SparseConvDataAlign(128|LTGE128)",
     "they gather a sparse convolution's feature rows code for code, for a dense product, and fill a missing site "
     "with the zero code of the rows: codes are moved, not converted, so the rows hold the features' encoding, and "
     "no step is read"},
};

// The types whose elements are codes of a quantization, as the graph writer takes them.
bool is_quantized(const std::string& type) {
  // The last letter alone decides, so "cB" and "fB" both count whatever their first letter, while
  // "s4" and "t" do not. The check for emptiness comes first because back() on an empty string is
  // undefined.
  return !type.empty() && std::string_view("BbHhs").find(type.back()) != std::string_view::npos;
}

// Here too the last letter counts: "ff" is a float type, but "fB" is not, although it starts with
// an f.
bool is_float(const std::string& type) { return !type.empty() && (type.back() == 'f' || type.back() == 'e'); }

// Whether a signature's first output holds codes computed from codes or floats, or floats read from codes. Types follow
// the '@', split by '.', each with a count after a '*', or none where the count may be any.
bool reads_or_writes_codes(const std::string& signature) {
  // The name is cut off first because it may hold dots of its own, which the split below would
  // take for type separators. Without an '@', find gives npos, npos + 1 wraps to 0, and the whole
  // text is read as types.
  std::istringstream codes(signature.substr(signature.find('@') + 1));
  std::vector<std::string> types;
  for (std::string code; std::getline(codes, code, '.');) {
    const size_t star = code.find('*');
    // A star with nothing after it, as in "fB*", is taken as a single operand. Handing the empty
    // rest to std::stoul would throw.
    const bool counted = star != code.npos && star + 1 < code.size();
    // Counts are expanded so that the first entry is the output and the rest are inputs.
    // "cB*2.fB.t*2" becomes cB, cB, fB, t, t, where the second cB is an input; left unexpanded,
    // "cB*2" alone would look like an output without inputs, and the op would drop out of the
    // walk.
    types.insert(types.end(), counted ? std::stoul(code.substr(star + 1)) : 1, code.substr(0, star));
  }
  // This has to precede the uses of front() and begin() + 1 below, neither of which is valid on an
  // empty vector.
  if (types.empty()) return false;
  // Starts past the output. With a single type the range is empty and the answer is false, so an
  // op without inputs is not walked.
  const auto any_input = [&](auto predicate) { return std::any_of(types.begin() + 1, types.end(), predicate); };
  // "fB.ff" and "fB.t.cB" pass here, while "fB.t" does not, as its only input holds neither codes
  // nor floats.
  if (is_quantized(types.front())) return any_input(is_quantized) || any_input(is_float);
  // "ff.fB" passes and "ff.ff" does not; an output that is neither codes nor floats ends here as
  // false.
  return is_float(types.front()) && any_input(is_quantized);
}

// The registry drives the walk, not the tables: each signature that passes the type filter is
// matched against both lists, and the two ways of failing are gathered in sets and reported
// together at the end.
TEST(RegistryWalk, EveryOpThatReadsOrWritesCodesIsInTheTableOrExcluded) {
  // Both lists are compiled once, ahead of the loop over the registry, since building a std::regex
  // is costly. A malformed pattern throws std::regex_error at this point, before any op is looked
  // at.
  std::vector<std::regex> rows;
  for (const std::string& pattern : table_patterns()) rows.emplace_back(pattern);
  std::vector<std::regex> excluded;
  for (const Exclusion& exclusion : kExclusions) excluded.emplace_back(exclusion.names);
  const auto matches = [](const std::vector<std::regex>& expressions, const std::string& text) {
    for (const std::regex& expression : expressions) {
      // regex_match needs the whole text, unlike regex_search, so a short pattern cannot cover a
      // longer name by accident.
      if (std::regex_match(text, expression)) return true;
    }
    return false;
  };

  // Sets keep the signatures sorted and free of duplicates, so the failure text does not depend on
  // registration order.
  std::set<std::string> missing, tabled_yet_excluded;
  size_t walked = 0;
  for (const std::string& signature : kivra::registered_op_deserializers()) {
    if (!reads_or_writes_codes(signature)) continue;
    ++walked;
    const std::string name = signature.substr(0, signature.find('@'));
    // Rows are matched against the whole signature, types included, so a new type variant of an op
    // that already has a row still counts as missing unless the row's pattern admits its types.
    const bool tabled = matches(rows, signature);
    const bool is_excluded = matches(excluded, name) || matches(excluded, signature);
    if (!tabled && !is_excluded) missing.insert(signature);
    // An exclusion that also takes a tabled op would hide that op once its row stops matching.
    if (tabled && is_excluded) tabled_yet_excluded.insert(signature);
  }
  // Guards against passing on nothing: if the registry were empty or the filter rejected every
  // signature, both sets would stay empty and the checks below would succeed.
  EXPECT_GT(walked, 1000u);
  // One signature per line, because the matcher's own printout cuts a long container short.
  std::ostringstream names;
  for (const std::string& signature : missing) names << signature << "\n";
  EXPECT_THAT(missing, ::testing::IsEmpty()) << names.str();
  // Both checks are EXPECT, so a failure of the first does not hide the second.
  EXPECT_THAT(tabled_yet_excluded, ::testing::IsEmpty());
}

}  // namespace registry_walk
}  // namespace vrek::testing
