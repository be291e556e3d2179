// Unary ops on one activation of 56 x 56 x 128.

#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bench/onednn.h"
#include "bench/timed_ops.h"
#include "testing/records/activation_records.h"

namespace vrek::bench {
namespace {

using namespace testing;

constexpr uint32_t kSide = 56;
constexpr uint32_t kDepth = 128;

// Every 8-bit code of a blocked tensor through a table, against a plain loop over as many bytes in code order.
Contest table_lookup() {
  const Dims dims = {1, kSide, kSide, kDepth};
  const HostTensor in = HostTensor::random({"CB", dims}, 4);
  std::vector<uint8_t> entries(256), stored(256);
  for (int code = 0; code < 256; ++code) {
    // 73 is odd, so this is a permutation of the 256 codes: no two codes share an entry, and a
    // lookup in the wrong place gives a wrong result.
    entries[code] = static_cast<uint8_t>((code * 73 + 19) % 256);
    // The op takes its table with each half of 128 entries interleaved: the first 64 go to even
    // places, the next 64 to odd ones. Code 65 is stored at 2 * 1 + 1 = 3, and code 200 at 128 + 2
    // * 8 + 1 = 145. The plain loop uses `entries`, in code order.
    const int half = code / 128 * 128, within = code % 128;
    stored[half + (within < 64 ? 2 * within : 2 * (within - 64) + 1)] = entries[code];
  }
  GraphWriter graph;
  const TensorId out =
      graph.op("TableLookup_aligned@CB*2.fB", {"CB", dims},
               {graph.preset(in), graph.constant(HostTensor::from_storage({"fB", {1, 1, 1, 256}}, stored))});

  struct Plain {
    std::vector<uint8_t> table, in, out;
  };
  // codes() answers doubles; they are narrowed to bytes here, outside the timed loop.
  const std::vector<double> codes = in.codes();
  const auto plain = std::make_shared<Plain>(
      Plain{entries, std::vector<uint8_t>(codes.begin(), codes.end()), std::vector<uint8_t>(codes.size())});
  // Holds the shared pointer by value, so the buffers outlive this function for as long as the row
  // is timed.
  const auto loop = [plain] {
    const uint8_t* table = plain->table.data();
    const uint8_t* from = plain->in.data();
    uint8_t* to = plain->out.data();
    for (size_t i = 0; i < plain->in.size(); ++i) to[i] = table[from[i]];
    benchmark::ClobberMemory();
  };
  // Fills plain->out, which the check compares with. It has to come before time_ops, since that
  // already runs the check.
  loop();
  const auto check = [&, plain](const Inspection& run) {
    const std::vector<double> results = run[out].codes();
    require(std::equal(results.begin(), results.end(), plain->out.begin(), plain->out.end()), "the plain loop's codes");
  };
  return {time_ops(graph, check), {loop}};
}

// An activation of 16-bit blocks against oneDNN's float function over as many elements; `check` sees our codes.
Contest activation_16(
    const char* signature, const std::optional<HostTensor>& parameters, dnnl::algorithm function,
    const std::function<void(const std::vector<double>& codes, const std::vector<double>& results)>& check) {
  const Dims dims = {1, kSide, kSide, kDepth};
  // Offset 32768 and step 1/4096 make the codes span -8 to just under 8. The output tensor takes
  // the same spec, but the checks receive raw codes and apply the output scaling themselves.
  const TensorSpec spec{"CH", dims, {32768, 1.0f / 4096}};
  const HostTensor in = HostTensor::random(spec, 6);
  GraphWriter graph;
  std::vector<TensorId> inputs = {graph.preset(in)};
  // Ops without a parameter tensor get the activation as their sole input.
  if (parameters) inputs.push_back(graph.constant(*parameters));
  const TensorId out = graph.op(signature, spec, inputs);
  const auto verify = [&, out](const Inspection& run) { check(in.codes(), run[out].codes()); };
  const dnnl::memory::desc values = dnnl_activations(kSide, kSide, kDepth, dnnl::memory::data_type::f32);
  return {time_ops(graph, verify), time_dnnl({dnnl_eltwise(function, dnnl_operand(values), dnnl_operand(values))})};
}

Contest tanh_16() {
  const Quantization quant{32768, 1.0f / 4096};
  return activation_16("tanh_16@CH*2.fi", tanh16_words(quant, false), dnnl::algorithm::eltwise_tanh,
                       [=](const std::vector<double>& codes, const std::vector<double>& results) {
                         for (size_t i = 0; i < codes.size(); ++i) {
                           // Output codes count 1/32768 around 32768. Input code 36864 stands for
                           // 1.0, whose tanh of 0.7616 is expected near code 57724. Close to 1 the
                           // formula passes 65535, the largest 16-bit code, hence the bound in the
                           // next line.
                           const double exact = 32768 + 32768 * std::tanh(quant.step * (codes[i] - quant.offset));
                           require(std::fabs(results[i] - std::min(exact, 65535.0)) <= 5, "tanh within 5 codes");
                         }
                       });
}

Contest gelu_16() {
  const Quantization quant{32768, 1.0f / 4096};
  return activation_16("gelu_16_crt@CH*2", std::nullopt, dnnl::algorithm::eltwise_gelu_erf,
                       [=](const std::vector<double>& codes, const std::vector<double>& results) {
                         for (size_t i = 0; i < codes.size(); ++i) {
                           const double x = quant.step * (codes[i] - quant.offset);
                           // x times the normal distribution function, taken back to codes with
                           // the input's own step and offset. Code 36864 is x = 1, so 0.8413 *
                           // 4096 + 32768 gives about 36214.
                           const double exact = x * (1 + std::erf(x / std::sqrt(2.0))) / 2 / quant.step + quant.offset;
                           // The erf is good to 4 parts in 4096 of the gate.
                           const double allowed = 2 + std::fabs(codes[i] - quant.offset) * 4 / 4096;
                           // The tolerance grows with the distance from the offset: 2 codes at x =
                           // 0, 6 at x = 1 and 34 at code 0, which is x = -8. As for tanh,
                           // expected codes stop at 65535.
                           require(std::fabs(results[i] - std::min(exact, 65535.0)) <= allowed, "GELU near x Phi(x)");
                         }
                       });
}

const RowGroup kRows(27, {
                             {"TableLookup_aligned 56x56x128, 8-bit blocks", "a plain table loop", 0.5, table_lookup},
                             {"tanh_16 56x56x128, 16-bit blocks", "oneDNN f32 eltwise_tanh", 1.0, tanh_16},
                             {"gelu_16_crt 56x56x128, 16-bit blocks", "oneDNN f32 eltwise_gelu_erf", 1.0, gelu_16},
                         });

}  // namespace
}  // namespace vrek::bench
