#include "backend/graphs/graph_files.h"

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "platform/files.h"

namespace vrek::daxel {
namespace {

constexpr Status kNotWritable = 1;  // what the runtime's option would answer

std::string fileNameFor(const DaxelGraph& graph, const char* suffix) {
  std::string name = graph.name();
  std::ranges::replace(name, '/', '_');
  return name + suffix;
}

// ---- Inputs and outputs ----

void writeGraphIoInfoLine(std::ostream& text, const char* category, const Vrek_Tensor_t& tensor) {
  text << category << ',' << tensor.id << ',' << tensor.name << ',' << tensor.type << ',' << tensor.dataFormat << ",0x"
       << std::hex << tensor.dataType << std::dec << ',';
  const auto dimensions = arrayOf(tensor.dimensions, tensor.rank);
  for (size_t axis = 0; axis < dimensions.size(); ++axis) text << (axis == 0 ? '"' : ',') << dimensions[axis];
  text << (dimensions.empty() ? "\n" : "\"\n");
}

std::string makeIoInfo(const DaxelGraph& graph) {
  std::ostringstream text;
  text << "category,id,name,tensor_type,data_format,data_type,dimensions\n";
  for (const DaxelTensor* input : graph.inputs) writeGraphIoInfoLine(text, "input", input->clientTensor);
  for (const DaxelTensor* output : graph.outputs) writeGraphIoInfoLine(text, "output", output->clientTensor);
  return text.str();
}

// ---- Tracked constants ----

std::vector<TensorDaxelSettings::Key<uint32_t>> quantizationNodesOf(Vrek_QuantizationEncoding_t encoding) {
  using Settings = TensorDaxelSettings;
  switch (encoding) {
    case VREK_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET:
    case VREK_QUANTIZATION_ENCODING_BW_AXIS_SCALE_OFFSET:
      return {Settings::kScalesNode};
    case VREK_QUANTIZATION_ENCODING_BLOCK:
    case VREK_QUANTIZATION_ENCODING_VECTOR:
      return {Settings::kScalesNode, Settings::kBlockSizesNode};
    case VREK_QUANTIZATION_ENCODING_BLOCKWISE_EXPANSION:
      return {Settings::kScalesNode, Settings::kBlockScalesNode, Settings::kBlockSizesNode};
    case VREK_QUANTIZATION_ENCODING_BW_FLOAT_BLOCK:
      return {Settings::kScalesNode, Settings::kBlockOffsetsNode, Settings::kBlockSizesNode};
    default:
      return {};
  }
}

std::string makeTrackedNodeIds(const DaxelGraph& graph) {
  std::ostringstream text;
  text << std::hex;
  for (const DaxelTensor* tensor : graph.updatableTensors) {
    if (tensor->clientTensor.type != VREK_TENSOR_TYPE_UPDATEABLE_STATIC) continue;
    if (text.tellp() > 0) text << ',';
    text << tensor->inputDefinition.value_or(InputDefinition{}).node;
    for (const auto node : quantizationNodesOf(tensor->clientTensor.quantizeParams.encoding)) {
      text << ',' << tensor->settings.get(node);
    }
  }
  return text.str();
}

// ---- The schematic ----

// The directory of the path, or of the current directory, must let the process create the file.
bool isDirectoryWritable(const std::string& filePath) {
  const size_t slash = filePath.rfind('/');
  return osCanWriteIn(slash == std::string::npos ? "./" : filePath.substr(0, slash + 1));
}

Status setPythonOutOption(const GraphCall& call, const std::string& path) {
  constexpr const char* kOption = "python_out";
  if (!call.graph->coreGraph) {
    API_WARNING("Graph cannot be null\n");
    return VREK_SUCCESS;
  }
  if (!isDirectoryWritable(path)) {
    API_WARNING("Cannot create file %s: permission denied\n", path.c_str());
    API_WARNING("Set option %s fail\n", kOption);
    return kNotWritable;
  }
  const Status status = call.router().setGraphOption(Router::core(*call.graph), kOption, path.c_str(), call.env());
  if (status) API_WARNING("Set option %s fail\n", kOption);
  return status;
}

// Tools run the schematic, so a name must not be able to end its literal.
std::string pythonLiteral(std::string_view text, char quote) {
  std::string literal(1, quote);
  for (const char letter : text) {
    if (letter == '\n' || letter == '\r') {
      literal += letter == '\n' ? "\\n" : "\\r";
      continue;
    }
    if (letter == quote || letter == '\\') literal += '\\';
    literal += letter;
  }
  return literal + quote;
}

void appendSchematicNameTranslations(const GraphDumpSettings& settings, const DaxelGraph& graph) {
  const std::string path = resolveDumpPath(graph, makeSchematicPath(settings, graph));
  if (!osStat(path)) return;
  std::ofstream file(path, std::ios::app | std::ios::binary);
  if (!file) return;
  file << "vrek_name_translations = {\n" << std::hex << std::setfill('0');
  for (const auto& [id, name] : graph.nodeNames) {
    file << "0x" << std::setw(16) << id << ": " << pythonLiteral(name, '\'') << ",\n";
  }
  file << "}\nvrek_graph_name = " << pythonLiteral(graph.name(), '"') << '\n';
  if (std::ifstream source{resolveDumpPath(graph, makeGrdepPath(settings, graph)), std::ios::binary}) {
    std::copy(std::istreambuf_iterator(source), {}, std::ostreambuf_iterator(file));
    file << '\n';
  }
}

}  // namespace

Status writeGraphIoInfoFile(const DaxelGraph& graph) {
  constexpr Status kFailed = VREK_GRAPH_ERROR_FINALIZE_FAILED;
  const std::string name = graph.name();
  const std::string path = fileNameFor(graph, ".io.csv.tmp");
  const std::string text = makeIoInfo(graph);
  API_VERBOSE("Writing IO info for graph %s\n", name.c_str());
  if (osStat(path)) {
    API_VERBOSE("IO info file %s already exists. Removing it\n", path.c_str());
    if (!osRemove(path)) return API_FAIL(kFailed, "Failed to remove existing IO info file %s\n", path.c_str());
  }

  const auto fail = [&](const char* step) {
    return API_FAIL(kFailed, "Failed to %s graph (%s) IO info file\n", step, name.c_str());
  };
  const int fd = osOpen(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return fail("open");
  const Status status = osWrite(fd, text.data(), text.size()) == std::ssize(text) ? VREK_SUCCESS : fail("write to");
  return osClose(fd) == 0 ? status : fail("close");
}

Status writeConstTrackingFile(const DaxelGraph& graph, std::string& nodeIds) {
  nodeIds = makeTrackedNodeIds(graph);
  if (graph.ioInfoBasePath.empty()) return VREK_SUCCESS;

  const std::string path = graph.ioInfoBasePath + "_const_tracking";
  std::ofstream file(path, std::ios::binary);
  if (!file) return API_FAIL(VREK_COMMON_ERROR_GENERAL, "Failed to open const tracking file: %s\n", path.c_str());
  file << nodeIds;
  file.close();
  return file ? VREK_SUCCESS
              : API_FAIL(VREK_COMMON_ERROR_GENERAL, "Failed to write const tracking file: %s\n", path.c_str());
}

GraphDumpSettings& getGraphDumpSettings() {
  static GraphDumpSettings settings;
  return settings;
}

std::string makeSchematicPath(const GraphDumpSettings& settings, const DaxelGraph& graph) {
  return settings.schematicFileName.value_or(fileNameFor(graph, "_schematic.bin"));
}

std::string makeGrdepPath(const GraphDumpSettings& settings, const DaxelGraph& graph) {
  constexpr std::string_view kPython = ".py";
  std::string path = makeSchematicPath(settings, graph);
  if (settings.schematicFileName && path.ends_with(kPython)) path.resize(path.size() - kPython.size());
  return path + ".grdep.py";
}

std::string resolveDumpPath(const DaxelGraph& graph, const std::string& name) {
  if (graph.optraceOutputDir.empty() || name.starts_with('/')) return name;
  return joinPath(graph.optraceOutputDir, name);
}

std::string joinPath(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.ends_with('/') || directory.ends_with('\\')) return directory + name;
  return directory + '/' + name;
}

void runPrePrepareGraphDump(GraphDumpSettings& settings, const GraphCall& call, bool profiling) {
  if (!profiling) return;
  settings.profilingActive = true;
  settings.prePrepareDumpSet = true;
  setPythonOutOption(call, resolveDumpPath(*call.graph, makeSchematicPath(settings, *call.graph)));
}

Status runPostPrepareGraphDump(const GraphDumpSettings& settings, const DaxelGraph& graph, bool profiling) {
  if (!profiling) return VREK_SUCCESS;
  appendSchematicNameTranslations(settings, graph);
  // The runtime writes the dependencies beside the schematic, which now holds them.
  if (const std::string dependencies = resolveDumpPath(graph, makeGrdepPath(settings, graph)); osStat(dependencies)) {
    osRemove(dependencies);
  }
  return VREK_SUCCESS;
}

}  // namespace vrek::daxel
