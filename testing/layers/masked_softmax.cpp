/*
 * Turns a rule of which channels take part into the mask operands of a masked softmax, and
 * describes that op's outputs. mask_operands() writes the rule out as a mask of codes, runs a mask
 * op on it to get the run table, and relabels the same bytes with the types the form names.
 */
#include "testing/layers/masked_softmax.h"

#include <cctype>

namespace vrek::testing {

HostTensor translated(const char* type, const Dims& dims, const KeepRule& keeps, double all_ones) {
  HostTensor mask({type, dims});
  for_each_index(dims, [&](const Index& i) { mask.set_code(i, keeps(i) ? all_ones : 0); });
  return mask;
}

// Only the type changes: dimensions, quantization and bytes stay, so both types must describe the
// same storage.
HostTensor retyped(const HostTensor& tensor, const std::string& type) {
  TensorSpec spec = tensor.spec();
  spec.type = type;
  return HostTensor::from_storage(spec, tensor.storage());
}

std::vector<HostTensor> mask_operands(const MaskedSoftmaxForm& form, const HostTensor& in, const KeepRule& keeps) {
  const std::string data = form.data;
  const bool narrow = data.back() == 'B';
  const char lower = static_cast<char>(std::tolower(data[0]));
  const std::string main_data = lower + data.substr(1);
  const HostTensor mask = translated(main_data.c_str(), in.dims(), keeps, narrow ? 255 : kAllOnes16);
  const bool wide = data.find('1') != std::string::npos;
  const std::string table_type = wide ? "w1H" : "cH";
  // An 8-bit mask gets four table rows for each started group of eight input rows: 20 rows make 3
  // groups and 12 table rows.
  const Dims table_dims = {in.dims()[0], in.dims()[1], narrow ? 4 * ((in.dims()[2] + 7) / 8) : in.dims()[2], 32};
  if (form.cached) {
    Dims compact_dims = in.dims();
    compact_dims[3] = 64;
    const OpRun table =
        run_op(std::string("MaskProcess.cache@") + (wide ? "W1H.fi.W1H*2" : "CH.fi.CH*2"),
               {{wide ? "W1H" : "CH", table_dims}, {"fi", {1, 1, 1, 1}}, {wide ? "W1H" : "CH", compact_dims}},
               {retyped(mask, wide ? "W1H" : "CH")});
    if (table.status != 0) return {};
    // The op's order is kept: the run table, the one-element flag, then the compact mask.
    return {mask, table.outputs[0], table.outputs[1], table.outputs[2]};
  }
  const OpRun table = run_op(std::string("MaskProcess@") + table_type + (narrow ? ".cB" : "*2"),
                             {{table_type, table_dims}}, {narrow ? mask : retyped(mask, main_data)});
  // An empty result is the only sign of failure, so callers check for it before indexing.
  if (table.status != 0) return {};
  return {retyped(mask, data), retyped(table.outputs[0], form.table)};
}

std::vector<TensorSpec> masked_softmax_outputs(const MaskedSoftmaxForm& form, const Dims& dims, double out_step) {
  const std::string data = form.data;
  std::vector<TensorSpec> outputs = {{data, dims, {0, static_cast<float>(out_step)}}};
  if (form.scratch) outputs.push_back({data.back() == 'B' && data[0] == 'C' ? "Fi" : "fi", {1, 1, 1, 64}});
  return outputs;
}

}  // namespace vrek::testing
