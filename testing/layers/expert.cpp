/*
 * Writes the ops of a mixture-of-experts layer into a GraphWriter and works out the constants they
 * read. Tensor ids carry the order: token_map feeds expert_tokens, whose row and count go to
 * expert, and scatter_experts takes the down projections with those same rows and counts. Within
 * expert, each op's parameter words come from the quantization in the specs of its input and
 * output, so a changed spec changes the record as well. Apart from prepare_projection_once, which
 * runs a small graph of its own, nothing is executed here.
 */
#include "testing/layers/expert.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include "testing/harness/inspector.h"
#include "testing/layers/multiply.h"

namespace vrek::testing {
namespace {

// A unit of the sums of 16-bit activations is 256 products: the unit drops the low byte before the bias is added.
constexpr double kSumUnit = 256;

// The copy keeps sizes and quantization; only the first letter of the type goes to upper case, so
// "xsb" becomes "Xsb" and "fi" becomes "Fi". The op names in project spell out these upper-case
// types.
TensorId move_to_vtcm(GraphWriter& graph, const std::string& name, TensorId tensor) {
  const TensorSpec from = graph.spec(tensor);
  TensorSpec to = from;
  to.type[0] = static_cast<char>(std::toupper(to.type[0]));
  return graph.op(signature("ConvLayer.opt." + name, {to.type, from.type, ""}), to, {tensor});
}

HostTensor word_list(const std::vector<double>& values, const char* type = "fi") {
  return HostTensor::from_values({type, {1, 1, 1, static_cast<uint32_t>(values.size())}}, values);
}

}  // namespace

// With 4 bits the low nibble is read in two's complement: 0x7 is 7, 0x9 is -7 and 0xF is -1. Any
// width but 8 takes this path; prepare_projection rejects widths other than 8 and 4 before it
// calls this.
double ExpertProjection::weight(size_t input, size_t output) const {
  const int code = static_cast<int>(weights.code({0, 0, static_cast<int>(input), static_cast<int>(output)}));
  if (bits == 8) return code - 128;
  const int nibble = code & 0xF;
  return nibble >= 8 ? nibble - 16 : nibble;
}

TensorId token_map(GraphWriter& graph, TensorId choices, uint32_t experts, uint32_t row_len, uint32_t slices) {
  return graph.op("MoeBuildTokenMapAll@fi.t", {"fi", {1, 1, experts, row_len}}, {choices}, {.slices = slices});
}

// The count is derived from the row, not from the map, so the two belong together and the later
// ops of the expert have to get them as a pair.
ExpertTokens expert_tokens(GraphWriter& graph, TensorId map, int32_t expert, uint32_t row_len) {
  const TensorId row =
      graph.op("MoeTokenMapRow@fi.t*2", {"fi", {1, 1, 1, row_len}}, {map, graph.constant(word_list({double(expert)}))});
  const TensorId count = graph.op("MoeTokenMapCount@fi.t*2", {"fi", {1, 1, 1, 1}}, {row, graph.scalar(int32_t{0})});
  return {row, count};
}

// The signature gives the output the type of the activations, so `gathered` must have that type
// too.
TensorId gather_tokens(GraphWriter& graph, TensorId activations, const ExpertTokens& tokens, int32_t expert,
                       const TensorSpec& gathered, uint32_t slices) {
  const std::string type = graph.spec(activations).type;
  const std::string name = type == "CH" ? "MoeGatherTokens.v2.qu16.tcm" : "MoeGatherTokens.v2.qu16";
  return graph.op(signature(name, {type, type, "t", "t", "t"}), gathered,
                  {activations, tokens.row, graph.constant(word_list({double(expert)})), tokens.count},
                  {.slices = slices});
}

ProjectionOperands prepare_projection(GraphWriter& graph, const TensorSpec& input, const ExpertProjection& p) {
  const Dims& dims = p.weights.dims();
  const uint32_t inputs = dims[2], outputs = dims[3];
  const bool is_4_bit = p.bits == 4;
  if (!is_4_bit && p.bits != 8) throw std::invalid_argument("expert weights have 8 or 4 bits");
  const TensorId codes = graph.constant(p.weights);
  // Two 4-bit inputs share a row of the packed tensor, and an odd last input still gets one: 5
  // inputs make 3 rows.
  const TensorSpec packed{is_4_bit ? "xsb" : "xpb", {1, 1, is_4_bit ? (inputs + 1) / 2 : inputs, outputs}};
  const TensorId weights = graph.op(is_4_bit ? "pack_quant_pkweights_int4@xsb.fB.t" : "pack_quant_pkweights@xpb.fB.t",
                                    packed, {codes, codes});

  // Codes per product, and biases in units of the sums that take the input's and the output's zero offsets.
  const double scale = double{input.quant.step} * p.weight_step / p.output.quant.step;
  // Expanding (code - offset) * weight leaves a constant part for each output, which the bias
  // absorbs. With steps 0.01, 0.02 and 0.1 for input, weight and output, scale is 0.002. Input
  // offset 10, a weight sum of 30, a real bias of 1 and output offset 100 give -300 + 5000 + 50000
  // = 54700, which is stored as floor(213.67 + 1) = 214. A bias list that is neither empty nor
  // long enough makes at() throw.
  std::vector<double> scales, biases;
  for (uint32_t out = 0; out < outputs; ++out) {
    double weights_sum = 0;
    for (uint32_t in = 0; in < inputs; ++in) weights_sum += p.weight(in, out);
    const double real_bias = p.biases.empty() ? 0 : p.biases.at(out);
    const double sums = -static_cast<double>(input.quant.offset) * weights_sum +
                        real_bias / (double{input.quant.step} * p.weight_step) + p.output.quant.offset / scale;
    scales.push_back(scale);
    biases.push_back(std::floor(sums / kSumUnit + 1.0));  // half a unit back for the dropped byte, then rounded
  }
  // Outputs are laid out in groups of 32 with 128 words each, the last group padded: 40 outputs
  // take 256 words.
  const uint32_t table_words = (outputs + 31) / 32 * 128;
  const TensorId table =
      graph.op("quant_bias_scale_shuff@fi.t*3", {"fi", {1, 1, 1, table_words}},
               {graph.constant(word_list(scales, "ff")), graph.constant(word_list(biases)), graph.scalar(int32_t{1})});
  return {move_to_vtcm(graph, "weights_to_vtcm", weights), move_to_vtcm(graph, "bias_to_vtcm", table)};
}

ProjectionOperands prepare_projection_once(GraphWriter& graph, const TensorSpec& input, const ExpertProjection& p) {
  // The ids in `prepared` belong to this separate graph. They can index its run, but mean nothing
  // in `graph`, so the contents are carried over instead.
  GraphWriter preparation;
  const ProjectionOperands prepared = prepare_projection(preparation, input, p);
  const Inspection run = inspect(preparation);
  if (run.status != 0) throw std::runtime_error("packing expert weights failed with " + std::to_string(run.status));
  // What was moved to VTCM, as a constant in main memory.
  const auto kept = [&](TensorId moved, const std::string& name) {
    // The packed bytes are taken over as storage, since passing them through from_values would lay
    // them out anew. The lower-case type makes the constant a valid source for move_to_vtcm, which
    // raises it again.
    const HostTensor contents = run[moved];
    TensorSpec spec = contents.spec();
    spec.type[0] = static_cast<char>(std::tolower(spec.type[0]));
    return move_to_vtcm(graph, name, graph.constant(HostTensor::from_storage(spec, contents.storage())));
  };
  return {kept(prepared.weights, "weights_to_vtcm"), kept(prepared.table, "bias_to_vtcm")};
}

// Both operands are prepared in `graph` itself, with the quantization of `input`, so a projection
// cannot share its table with one whose input has another step or offset.
TensorId project(GraphWriter& graph, TensorId input, TensorId count, const ExpertProjection& p) {
  const ProjectionOperands operands = prepare_projection(graph, graph.spec(input), p);
  const char* name =
      p.bits == 4 ? "MoeConv1x1.qu16.gen3.4bit.tcm@CH*2.Xsb.Fi.t" : "MoeConv1x1.qu16.gen3.tcm@CH*2.Xpb.Fi.t";
  return graph.op(name, p.output, {input, operands.weights, operands.table, count}, {.list = RunList::kMatrix});
}

HostTensor swish_record(const TensorSpec& in, const TensorSpec& out) {
  // |x| in 65536ths of 32/3 is |code - zero| * multiplier / 2^shift.
  const double argument = in.quant.step * 65536.0 * 3 / 32;
  // Takes the largest shift, up to 30, that keeps the multiplier below 65536, for the most
  // precision. An input step of 0.001 gives 6.144, which shift 13 raises to 50332; shift 14 would
  // pass the limit.
  int shift = 0;
  while (shift < 30 && std::ldexp(argument, shift + 1) < 65536) ++shift;
  // The ratio of the steps in 2^18ths: an input step half the output step gives 131072. The last
  // word holds the output's zero offset in eighths of a code, so offset 100 becomes 800.
  const double multiplier = std::ldexp(double{in.quant.step} / out.quant.step, 18);
  const std::vector<double> words = {std::round(std::ldexp(argument, shift)),
                                     double(shift),
                                     double(in.quant.offset),
                                     std::round(multiplier),
                                     0,
                                     8.0 * out.quant.offset};
  return word_list(words);
}

// `up` and `gate` read the same gathered tokens, and tokens.count goes to every op of the chain.
// The records use the same specs that the ops declare as outputs, in operand order: swish, then
// gate, then product.
TensorId expert(GraphWriter& graph, TensorId activations, const ExpertTokens& tokens, int32_t id,
                const ExpertChain& chain, const TensorSpec& gathered) {
  const TensorId x = gather_tokens(graph, activations, tokens, id, gathered, chain.slices);
  const TensorId up = project(graph, x, tokens.count, chain.up);
  const TensorId gate = project(graph, x, tokens.count, chain.gate);
  const TensorId swish = graph.op("MoeSwish_16.qu16.tcm@CH*2.fi.t", chain.swish,
                                  {up, graph.constant(swish_record(chain.up.output, chain.swish)), tokens.count},
                                  {.slices = chain.slices});
  const TensorId product = graph.op(
      "MoeMul_16.qu16.tcm@CH*3.fi.t", chain.product,
      {swish, gate, graph.constant(multiply_record(chain.swish, chain.gate.output, chain.product)), tokens.count},
      {.slices = chain.slices});
  return project(graph, product, tokens.count, chain.down);
}

// The division is between integers, so five tokens give 0, 0, 0, 0, 1.
HostTensor token_layout(uint32_t tokens) {
  std::vector<double> words;
  for (uint32_t t = 0; t < tokens; ++t) words.push_back(t / 4);
  return word_list(words);
}

TensorId scatter_experts(GraphWriter& graph, const TensorSpec& result, TensorId weights, TensorId layout,
                         const std::vector<ScatteredExpert>& experts, bool integer_product, uint32_t slices) {
  if (experts.size() < 2) throw std::invalid_argument("the layer's scatter starts with two experts");
  const bool in_vtcm = result.type == "CH";
  const std::string variant = std::string(in_vtcm ? ".tcm" : "") + (integer_product ? ".refmul" : "");
  const uint32_t block_rows = result.dims[1] * result.dims[2] / 4;
  // The second output of both scatter ops, 32 words for each block row and expert: a result of 128
  // tokens has 32 block rows, so the first op gets 2048 words and each later one 1024. Its id is
  // dropped.
  const auto arena = [&](uint32_t experts_at_once) {
    return OpOutput(TensorSpec{"fi", {1, 1, 1, block_rows * experts_at_once * 32}});
  };
  TensorId sum =
      graph.op_with_outputs("MoeScatterAllTop.qu16" + variant + "@" + result.type + ".fi.t*8", {result, arena(2)},
                            {weights, layout, experts[0].down, experts[0].tokens.row, experts[0].tokens.count,
                             experts[1].down, experts[1].tokens.row, experts[1].tokens.count},
                            {.slices = slices})[0];
  // Each op reads the sum so far and writes its output over it. Passing on the new id chains the
  // ops, so that each addition follows the one before; reading an older id would lose that order.
  for (size_t e = 2; e < experts.size(); ++e) {
    const std::vector<TensorId> ids = graph.op_with_outputs(
        "MoeScatterAll.qu16" + variant + "@" + result.type + ".fi." + result.type + ".t*5",
        {OpOutput(result, {.alias_of = sum}), arena(1)},
        {sum, weights, layout, experts[e].down, experts[e].tokens.row, experts[e].tokens.count}, {.slices = slices});
    sum = ids[0];
  }
  return sum;
}

}  // namespace vrek::testing
