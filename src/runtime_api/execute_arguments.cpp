#include "runtime_api/execute_arguments.h"

#include "runtime_api/api_support.h"

namespace kivra {
namespace {

static_assert(sizeof(velkor_nn_tagged_arg_t) == 24);

// How the log speaks of one of the two lists.
struct ListWording {
  const char* tag;
  const char* array;
  int twice_line;
  int list_line;
  int record_line;
};

constexpr ListWording kInputs = {"IO_TENSORS_INPUT", "itensors", 1203, 1214, 1221};
constexpr ListWording kOutputs = {"IO_TENSORS_OUTPUT", "otensors", 1228, 1239, 1246};

bool take_list(std::optional<ExecuteArguments::Records>& records, const velkor_nn_tensor_list_t& list,
               const ListWording& wording) {
  if (records) {
    return KIVRA_FAIL(false, kApiSource, wording.twice_line, "only one instance of %s expected!\n", wording.tag);
  }
  records = span_of(reinterpret_cast<velkor_nn_wide_tensordef*>(list.address), list.count);

  KIVRA_VERBOSE(kApiSource, wording.list_line, "%s = {0x%012" PRIx64 ", %u}\n", wording.tag, list.address, list.count);
  if (!log_enabled(VELKOR_LOG_VERBOSE)) return true;
  for (size_t i = 0; i < records->size(); ++i) {
    KIVRA_VERBOSE(kApiSource, wording.record_line, "%s[%zu] = {data=0x%012" PRIx64 ", dataLen=%" PRIu64 "}\n",
                  wording.array, i, (*records)[i].data, (*records)[i].data_len);
  }
  return true;
}

bool take(ExecuteArguments& parsed, const velkor_nn_tagged_arg_t& arg) {
  switch (arg.tag) {
    case VELKOR_NN_ARG_TAG_IO_TENSORS_INPUT:
      return take_list(parsed.inputs, arg.payload.tensors, kInputs);
    case VELKOR_NN_ARG_TAG_IO_TENSORS_OUTPUT:
      return take_list(parsed.outputs, arg.payload.tensors, kOutputs);
    case VELKOR_NN_ARG_TAG_SUBGRAPH_EXECUTE:
      if (parsed.subgraph) {
        return KIVRA_FAIL(false, kApiSource, 1253, "only one subgraph can be pushed for execution!\n");
      }
      parsed.subgraph = arg.payload.subgraph;
      KIVRA_VERBOSE(kApiSource, 1258, "SUBGRAPH_EXECUTE = {graph=0x%012" PRIx64 ", iters=%u}\n", parsed.subgraph->graph,
                    parsed.subgraph->iterations);
      return true;
    default:
      return KIVRA_FAIL(false, kApiSource, 1262, "unknown argument tag %u!\n", arg.tag);
  }
}

}  // namespace

std::optional<ExecuteArguments> ExecuteArguments::parse(const velkor_nn_tagged_arg_t* args, int32_t count) {
  if (args == nullptr && count > 0) {
    return KIVRA_FAIL(std::nullopt, kApiSource, __LINE__, "no argument list for %d arguments!\n", count);
  }
  ExecuteArguments parsed;
  for (int32_t i = 0; i < count; ++i) {
    if (!take(parsed, args[i])) return std::nullopt;
  }
  return parsed;
}

}  // namespace kivra
