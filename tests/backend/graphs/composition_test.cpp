// The roads that compose a graph, on a platform that says yes to them.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/graphs/graph_creation.h"
#include "backend/graphs/graph_files.h"
#include "graph_fixture.h"

namespace vrek::daxel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Notes each node and constant as a line of its graph, and numbers them from 0x1a.
class ComposingRouter : public OpenRouter {
 public:
  // Switches on the three capabilities without which the composing calls answer 1000, as
  // ThisPlatformComposesNothing shows with the plain router.
  ComposingRouter() {
    for (const Capability road : {Capability::GraphComposition, Capability::Subgraphs, Capability::UpdatableTensors}) {
      capabilities[road] = true;
    }
    // Success is only the default here. A test overrides a step afterwards, with answer() for a
    // fixed status or through hooks for a function.
    for (const Hook step :
         {Hook::ConstructNonRpcGraph, Hook::PrepareOnDevice, Hook::MapSubgraph, Hook::UnmapSubgraph}) {
      answer(step, VREK_SUCCESS);
    }
  }

  // Accepts whatever it gets, so the refusals that the tests expect come from the code above the
  // router.
  Status validateTensor(const Vrek_Tensor_t&) const override { return VREK_SUCCESS; }

  // The line holds the type and the input names only, such as "Op x w". The output and the
  // parameters leave no trace in it.
  Status graphAddNode(DaxelGraph& graph, const Vrek_OpConfig_t& config, uint32_t& nodeId, uint32_t,
                      velkor_nn_env_t) override {
    std::string line = config.typeName;
    for (const Vrek_Tensor_t& input : arrayOf(config.inputs, config.numInputs)) line += std::string(" ") + input.name;
    return note(graph, line, nodeId);
  }

  // The client's buffer carries no terminator, so the length comes from dataSize. The string is a
  // copy and outlives the client's data.
  Status graphAddConstTensor(DaxelGraph& graph, const Vrek_Tensor_t& tensor, uint32_t& nodeId,
                             velkor_nn_env_t) override {
    return note(graph, std::string(static_cast<const char*>(tensor.clientBuf.data), tensor.clientBuf.dataSize), nodeId);
  }

  // The ids are fixed rather than numbered by note(). The scales node 3 returns in the tests as
  // the second half of "1a,3" and as kScalesNode.
  Status constructConstQuantization(ConstQuantization, DaxelGraph&, const Vrek_Tensor_t&, QuantizationNodes& nodes,
                                    velkor_nn_env_t) override {
    nodes = {.scales = 3, .blockOffsets = 5, .blockSizes = 0xb};
    return VREK_SUCCESS;
  }

  Status getGraphSerializedSize(const DaxelGraph&, std::vector<uint64_t>& sizes, velkor_nn_env_t) override {
    sizes = serializedSizes;
    return VREK_SUCCESS;
  }

  // Writes just the leading four bytes, so the buffer must hold at least that many. The default
  // size of 64 does.
  Status graphSerialize(const DaxelGraph&, std::span<uint8_t> buffer, velkor_nn_env_t) override {
    std::memcpy(buffer.data(), &magic, sizeof magic);
    return VREK_SUCCESS;
  }

  // Keyed by graph name, so each variant of a partitioned graph has lines of its own.
  std::map<std::string, std::vector<std::string>> built;
  std::vector<uint64_t> serializedSizes = {64};
  uint32_t magic = 0x3790FA5C;

 private:
  // The id is taken before the line is added, and the count restarts for each graph. In a graph
  // from compose(), "wwww" becomes 0x1a, "ssss" 0x1b and the node 0x1c.
  Status note(const DaxelGraph& graph, std::string line, uint32_t& nodeId) {
    std::vector<std::string>& lines = built[graph.name()];
    nodeId = static_cast<uint32_t>(0x1a + lines.size());
    lines.push_back(std::move(line));
    return VREK_SUCCESS;
  }
};

// Runs in an empty directory, with an empty graph "g".
class CompositionTest : public GraphTest {
 protected:
  // home_ is a member with an initializer, so it has read the old directory before this body
  // changes it. The checks are EXPECT because ASSERT returns from its function, which a
  // constructor does not allow.
  CompositionTest() : GraphTest(std::make_unique<ComposingRouter>()) {
    fs::create_directories(directory_);
    fs::current_path(directory_);
    EXPECT_EQ(create(), 0);
    EXPECT_EQ(api_.graphCreate(context_, "g", nullptr, &graph_), 0);
  }

  // Goes home before deleting. Otherwise the process would stand in a removed directory, and the
  // next fixture could not read its home_.
  ~CompositionTest() override {
    fs::current_path(home_);
    fs::remove_all(directory_);
  }

  // Every description points at the one dimensions_ array, so a later change to it shows through
  // descriptions already made. With data, the buffer must hold four bytes, which matches a 1 x 4
  // tensor of 8-bit elements.
  Vrek_Tensor_t describe(const char* name, Vrek_TensorType_t type, char* data = nullptr) {
    return {.version = VREK_TENSOR_VERSION_2,
            .name = name,
            .type = type,
            .dataType = VREK_DATATYPE_UFIXED_POINT_8,
            .rank = 2,
            .dimensions = dimensions_,
            .clientBuf = {data, data ? 4u : 0u}};
  }

  // The call receives the address of the local copy and writes the id there. Use the returned
  // tensor as an operand, because the description passed in still has id 0.
  Vrek_Tensor_t addTensor(Vrek_Tensor_t tensor) {
    EXPECT_EQ(api_.tensorCreateGraphTensor(graph_, &tensor), 0) << log_.text();
    return tensor;
  }

  // Taking the vectors by value keeps their arrays alive for the length of the call. The
  // apostrophe in the node's name is there for ItsFilesStayInTheirDirectory, which expects it
  // escaped.
  Status addNode(std::vector<Vrek_Tensor_t> inputs, Vrek_Tensor_t output, std::vector<Vrek_Param_t> params = {}) {
    return api_.graphAddNode(
        graph_, {VREK_OPCONFIG_VERSION_1, "it's", "pkg", "Op", static_cast<uint32_t>(params.size()), params.data(),
                 static_cast<uint32_t>(inputs.size()), inputs.data(), 1, &output});
  }

  // y = Op(x, w) with a static parameter. The client's data is gone afterwards.
  void compose() {
    char weights[] = "wwww", stride[] = "ssss";
    // The order of creation sets the ids that later tests rely on: x is 1, w is 2, s is 3 and y is
    // 4.
    const Vrek_Tensor_t x = addTensor(describe("x", VREK_TENSOR_TYPE_APP_WRITE));
    Vrek_Tensor_t w = describe("w", VREK_TENSOR_TYPE_UPDATEABLE_STATIC, weights);
    // This encoding also makes a plain description of "w" differ from the tensor, which the update
    // test uses to provoke a refusal.
    w.quantizeParams.encoding = VREK_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET;
    w = addTensor(w);
    const Vrek_Tensor_t s = addTensor(describe("s", VREK_TENSOR_TYPE_STATIC, stride));
    Vrek_Tensor_t y = describe("y", VREK_TENSOR_TYPE_APP_READ);
    // Rank 0 leaves the dimensions column of y empty in the CSV file.
    y.rank = 0;
    EXPECT_EQ(addNode({x, w}, addTensor(y), {{.paramType = VREK_PARAMTYPE_TENSOR, .name = "s", .tensor = s}}), 0);
    std::ranges::fill(weights, '?');
    std::ranges::fill(stride, '?');
  }

  // Both fields are set before compose(), so that its nodes are captured for rebuilding in the
  // variants. The set sorts the counts: {4, 1, 2} is worked through as 1, 2, 4.
  void partition(std::set<uint32_t> coreCounts) {
    graph().dynamicPartitioningCoreCounts = std::move(coreCounts);
    graph().capturesNodes = true;
    compose();
  }

  Status finalize(Vrek_ProfileHandle_t profile = nullptr) { return api_.graphFinalize(graph_, profile, nullptr); }

  // A file that cannot be opened yields an empty string, the same as an empty file.
  static std::string contentOf(const fs::path& path) {
    return (std::ostringstream() << std::ifstream(path).rdbuf()).str();
  }

  // The cast holds because the constructor hands the base a ComposingRouter.
  ComposingRouter& platform_ = static_cast<ComposingRouter&>(*router_);
  uint32_t dimensions_[7] = {1, 4, 1, 1, 1, 1, 1};
  const fs::path home_ = fs::current_path();
  const fs::path directory_ = fs::temp_directory_path() / ("composition_" + std::to_string(getpid()));
};

// Uses the base fixture and its plain router. The handles are null, yet the answer is 1000, so the
// capability is checked before the handles.
TEST_F(GraphTest, ThisPlatformComposesNothing) {
  EXPECT_TRUE(refuses(api_.graphCreate(nullptr, "g", nullptr, &graph_), 1000, "Graph composition is not supported"));
  EXPECT_TRUE(refuses(api_.graphCreateSubgraph(nullptr, "g", &graph_), 1000, "Subgraphs are not supported"));
  EXPECT_EQ(api_.graphAddNode(nullptr, {}), 1000);
  EXPECT_EQ(api_.graphFinalize(nullptr, nullptr, nullptr), 1000);
  EXPECT_EQ(api_.tensorCreateGraphTensor(nullptr, nullptr), 1000);
  EXPECT_EQ(api_.tensorCreateContextTensor(nullptr, nullptr), 1000);
}

// Most attempts reuse the name "h". If one of them left it behind, the next would answer 6003, as
// the duplicate "g" does.
TEST_F(CompositionTest, AFailedCreationLeavesNothing) {
  Vrek_GraphHandle_t other = nullptr;
  const std::vector<VrekGraph_Config_t> unknown = {{.option = 1}};
  EXPECT_EQ(api_.graphCreate(context_, "g", nullptr, &other), 6003);
  EXPECT_EQ(api_.graphCreate(toHandle(9), "h", nullptr, &other), 6000);
  EXPECT_EQ(api_.graphCreate(context_, "h", listOf(unknown).data(), &other), 1000);
  router_->answer(Hook::MapSubgraph, 1100);
  EXPECT_EQ(api_.graphCreateSubgraph(graph_, "h", &other), 1100);
  // A cause of 1009 is passed on as it is, while 1100 comes out as 4000.
  for (const auto& [cause, status] : {std::pair(1009, 1009), {1100, 4000}}) {
    router_->answer(Hook::TryLoadPrepare, cause);
    EXPECT_EQ(api_.graphCreate(context_, "h", nullptr, &other), status);
  }
  EXPECT_EQ(other, nullptr);
  // The one graph left is the fixture's own "g".
  EXPECT_EQ(bundle_->graphs.size(), 1);
}

TEST_F(CompositionTest, ConfigurationReachesTheCoreGraphAndTheSubgraphs) {
  VrekDaxelGraph_CustomConfig_t vtcm = {.option = VREK_DAXEL_GRAPH_CONFIG_VTCM_SIZE_MB, .vtcmSize = 2};
  const std::vector<VrekGraph_Config_t> configs = {{.option = VREK_GRAPH_CONFIG_OPTION_CUSTOM, .customConfig = &vtcm},
                                                   {.option = VREK_GRAPH_CONFIG_OPTION_PRIORITY, .priority = 200}};
  ASSERT_EQ(api_.graphCreate(context_, "h", listOf(configs).data(), &graph_), 0);
  // 2 MB becomes 2 * 1024 * 1024 = 2097152 bytes.
  EXPECT_EQ(option("vtcm_size"), "2097152");
  EXPECT_EQ(option("execution_priority"), "187");

  // Kept aside because the next call overwrites graph_, which graph() and option() follow.
  const Vrek_GraphHandle_t parent = graph_;
  ASSERT_EQ(api_.graphCreateSubgraph(parent, "branch", &graph_), 0);
  // The subgraph inherits the priority as the client gave it, 200, not the 187 handed to the core.
  EXPECT_EQ(graph().getPriority(), 200);
  EXPECT_EQ(graph().parentHandle, toId(parent));
  EXPECT_EQ(api_.graphCreateSubgraph(parent, "branch", &graph_), 6003);
}

TEST_F(CompositionTest, InputsAndOutputsSignTheirDataFormats) {
  char data[] = "data";
  const std::tuple<const char*, Vrek_TensorType_t, Vrek_TensorDataFormat_t> kTensors[] = {
      {"frame", VREK_TENSOR_TYPE_APP_WRITE, VREK_TENSOR_DATA_FORMAT_PAKRO_TP10},
      {"constant", VREK_TENSOR_TYPE_STATIC, VREK_TENSOR_DATA_FORMAT_FLAT_BUFFER},
      {"plain", VREK_TENSOR_TYPE_APP_READ, VREK_TENSOR_DATA_FORMAT_FLAT_BUFFER},
      {"pixels", VREK_TENSOR_TYPE_APP_WRITE, VREK_TENSOR_DATA_FORMAT_PAKRO_RGBA8888},
      {"planes", VREK_TENSOR_TYPE_APP_READ, VREK_TENSOR_DATA_FORMAT_PAKRO_P010}};
  for (const auto& [name, type, format] : kTensors) {
    // Only the static tensor may bring data; creation refuses the others if their pointer is set.
    Vrek_Tensor_t tensor = describe(name, type, type == VREK_TENSOR_TYPE_STATIC ? data : nullptr);
    tensor.dataFormat = format;
    addTensor(tensor);
  }
  // Codes are appended in order of creation, each with a comma: "frame" gives 8 and "pixels" gives
  // 1. The static tensor enters neither signature.
  EXPECT_EQ(graph().inputSignature.text, "8,1,");
  EXPECT_FALSE(graph().inputSignature.hasUnknownCode);
  EXPECT_EQ(graph().outputSignature.text, "0,11,");
  EXPECT_TRUE(graph().outputSignature.hasUnknownCode);
}

TEST_F(CompositionTest, ARefusedTensorLeavesItsNameFree) {
  char data[] = "data";
  uint8_t dynamic[] = {1, 0};
  using Tensor = Vrek_Tensor_t;
  // Each case spoils a valid input "x" and names the status and a piece of the log line it must
  // cause.
  const std::tuple<std::function<void(Tensor&)>, Status, const char*> kCases[] = {
      {[](Tensor& t) { t.name = nullptr; }, 7004, "empty tensor name"},
      {[](Tensor& t) { t.rank = 7; }, 7004, "rank(7)"},
      {[](Tensor& t) { t.type = VREK_TENSOR_TYPE_APP_READWRITE; }, 7004, "tensor type 2 not supported"},
      {[](Tensor& t) { t.dataType = VREK_DATATYPE_BFLOAT_16; }, 1000, "BFLOAT16 is unsupported"},
      {[](Tensor& t) { t.dataFormat = VREK_TENSOR_DATA_FORMAT_SPARSE; }, 7004, "cannot have tensor type 0"},
      {[](Tensor& t) { t.type = VREK_TENSOR_TYPE_STATIC; }, 7004, "should be not nullptr"},
      {[&](Tensor& t) { t.clientBuf.data = data; }, 7004, "should be nullptr"},
      {[&](Tensor& t) { t.isDynamicDimension = dynamic; }, 1000, "Dynamic Tensor is not supported"},
      {[&](Tensor& t) {
         // Replaces the whole description, because this refusal concerns a static tensor and the
         // starting point is an input without data.
         t = describe("x", VREK_TENSOR_TYPE_UPDATEABLE_STATIC, data);
         t.quantizeParams.encoding = VREK_QUANTIZATION_ENCODING_BLOCKWISE_EXPANSION;
       },
       7005, "BQ, VQ, LPBQ"},
      {[&](Tensor& t) {
         t = describe("x", VREK_TENSOR_TYPE_STATIC, data);
         t.memType = VREK_TENSORMEMTYPE_MEMHANDLE;
       },
       7004, "Memory type unsupported"}};
  for (const auto& [spoil, status, line] : kCases) {
    Tensor tensor = describe("x", VREK_TENSOR_TYPE_APP_WRITE);
    spoil(tensor);
    EXPECT_TRUE(refuses(api_.tensorCreateGraphTensor(graph_, &tensor), status, line));
  }
  EXPECT_THAT(graph().inputs, IsEmpty());

  // The same name succeeds at last, which proves that none of the refusals above kept it. A second
  // creation then finds it taken.
  Tensor tensor = addTensor(describe("x", VREK_TENSOR_TYPE_APP_WRITE));
  EXPECT_EQ(api_.tensorCreateGraphTensor(graph_, &tensor), 7003);
  tensor.name = "v";
  tensor.quantizeParams.encoding = VREK_QUANTIZATION_ENCODING_VECTOR;
  EXPECT_TRUE(
      refuses(api_.tensorCreateGraphTensor(graph_, &tensor), 6005, "support VREK_QUANTIZATION_ENCODING_VECTOR"));

  // Block quantization begins with architecture 68. A tensor refused for its quantization stays recorded.
  for (const auto& [handle, device] : bundle_->devices.snapshot())
    device->settings.set(DeviceDaxelSettings::kDspArch, 67);
  // Needs another name than "v", which the refusal above left recorded and which would now count
  // as a duplicate.
  tensor.name = "b";
  tensor.quantizeParams.encoding = VREK_QUANTIZATION_ENCODING_BLOCK;
  EXPECT_TRUE(refuses(api_.tensorCreateGraphTensor(graph_, &tensor), 6005,
                      "Op does not support VREK_QUANTIZATION_ENCODING_BLOCK encoding for dsp arch v67"));
}

TEST_F(CompositionTest, EachInputIsDefinedByItsPlaceAmongTheInputs) {
  // Must exist before the tensors are created, or their log lines would be missed.
  const testing::LogCapture log(VELKOR_LOG_WARNING, VREK_LOG_LEVEL_VERBOSE);
  addTensor(describe("x", VREK_TENSOR_TYPE_APP_WRITE));
  addTensor(describe("z", VREK_TENSOR_TYPE_APP_WRITE));
  // The index counts inputs from 0, unlike the tensor ids, which start at 1.
  EXPECT_TRUE(log.contains("idx: 0).")) << log.text();
  EXPECT_TRUE(log.contains("idx: 1).")) << log.text();
}

TEST_F(CompositionTest, ANodeGetsItsOperandsAsTheyWereCreated) {
  Vrek_Tensor_t x = addTensor(describe("x", VREK_TENSOR_TYPE_APP_WRITE));
  const Vrek_Tensor_t y = describe("y", VREK_TENSOR_TYPE_NATIVE), absent = describe("none", VREK_TENSOR_TYPE_NULL);
  // y is never created, so it still has id 0 and cannot be an input. The last call below accepts
  // the same description as an output.
  EXPECT_TRUE(refuses(addNode({y}, y), 6005, "tensor (input) with ID 0 for it's"));
  EXPECT_TRUE(refuses(addNode({x}, absent), 6005, "tensor (output)"));
  EXPECT_TRUE(refuses(addNode({x}, x), 6005, "tensor cannot be STATIC"));
  EXPECT_TRUE(refuses(addNode({x}, y, {{.paramType = VREK_PARAMTYPE_TENSOR, .tensor = x}}), 6005, "not static"));
  // Reaches y through the shared dimensions_ array, making it 1 x 0.
  dimensions_[1] = 0;
  EXPECT_TRUE(refuses(addNode({x}, y), 6005, "0 sized non-batch dimension"));

  // Now the shape is 0 x 4 turned round to 0 x 1: the zero sits in the batch dimension, where it
  // is allowed.
  std::swap(dimensions_[0], dimensions_[1]);
  // The router still sees "x", because operands are found by id and their recorded description is
  // used. The absent tensor, refused as an output, passes as an input.
  x.name = "renamed";
  EXPECT_EQ(addNode({x, absent}, y), 0);
  EXPECT_THAT(platform_.built["g"], ElementsAre("Op x none"));
}

TEST_F(CompositionTest, AGraphIsFinalizedOnceAndMayTryAgainAfterAFailure) {
  // An empty graph is refused but not closed, so it can still be composed afterwards.
  EXPECT_EQ(finalize(), 6022);
  compose();
  ASSERT_EQ(setConfig({{.option = VREK_GRAPH_CONFIG_OPTION_PRIORITY, .priority = VREK_PRIORITY_HIGH}}), 0);
  EXPECT_EQ(api_.graphFinalize(graph_, nullptr, toHandle(1)), 1000);
  router_->answer(Hook::PrepareOnDevice, 6021);
  EXPECT_TRUE(refuses(finalize(), 6021, "prepare failed (err=6021)"));
  router_->answer(Hook::PrepareOnDevice, 0);
  ASSERT_EQ(finalize(), 0);
  // 1a is the node of w, the first constant noted, and 3 is its scales node. The static s at 0x1b
  // is not tracked.
  EXPECT_EQ(option("const_tracking_config"), "1a,3");
  // Without a profile or a base path, finalization writes no files.
  EXPECT_TRUE(fs::is_empty(directory_));

  Vrek_Tensor_t late = describe("late", VREK_TENSOR_TYPE_NATIVE);
  EXPECT_EQ(finalize(), 1000);
  EXPECT_EQ(addNode({}, late), 1100);
  EXPECT_EQ(api_.tensorCreateGraphTensor(graph_, &late), 6024);
}

TEST_F(CompositionTest, AnInputInTheWeightLayoutMustBeCentered) {
  compose();
  // Changed in the graph's own record after creation, since the layout is judged at finalization.
  Vrek_Tensor_t& input = graph().inputs[0]->clientTensor;
  input.dataFormat = VREK_TENSOR_DATA_FORMAT_DULMAR_WEIGHT_LAYOUT;
  EXPECT_TRUE(refuses(finalize(), 6004, "unsupported encodings been set to format8"));
  // -128 is half the 256 values of the 8-bit type. The earlier refusal did not use up the graph's
  // one finalization.
  input.quantizeParams.scaleOffset.offset = -128;
  ASSERT_EQ(finalize(), 0);
  EXPECT_EQ(option("scatter_kv_enable"), "1");
  EXPECT_EQ(option("output_native_kv"), "0");
}

TEST_F(CompositionTest, ItsFilesStayInTheirDirectory) {
  // Calls the inner function to pass the base path "run" and the flag that puts the process id
  // into the file name. The slash in "../h" becomes an underscore in file names.
  ASSERT_EQ(graphCreate(*bundle_, toId(context_), "../h", nullptr, &graph_, {"run", true}), 0);
  compose();
  // The hook below opens files in this directory, and an output stream does not create
  // directories.
  fs::create_directory("out");
  graph().optraceOutputDir = "out";
  // Longer than the new content, so leftover question marks would show if the file were not
  // truncated.
  std::ofstream(".._h.io.csv.tmp") << std::string(500, '?');
  // Plays the part of the core: it writes the dump and, beside it, the edges that finalization
  // must merge into one file.
  router_->hooks[Hook::PrepareOnDevice] = [&](const HookTarget&) {
    std::ofstream(option("python_out")) << "dump\n";
    std::ofstream(option("python_out") + ".grdep.py") << "edges";
    return VREK_SUCCESS;
  };
  ASSERT_EQ(finalize(createProfile(VREK_PROFILE_LEVEL_BASIC)), 0);

  // Only x and y are listed; the static tensors w and s are left out.
  EXPECT_EQ(contentOf(".._h.io.csv.tmp"),
            "category,id,name,tensor_type,data_format,data_type,dimensions\n"
            "input,1,x,0,0,0x408,\"1,4\"\noutput,4,y,1,0,0x408,\n");
  EXPECT_EQ(fs::status(".._h.io.csv.tmp").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(contentOf("run_pid_" + std::to_string(getpid()) + "_const_tracking"), "1a,3");
  // The order is dump, node names, graph name, edges. 0x1c is the third line noted, after the two
  // constants, and the graph's name stays unaltered inside the file.
  EXPECT_EQ(contentOf("out/.._h_schematic.bin"),
            "dump\nvrek_name_translations = {\n0x000000000000001c: 'it\\'s',\n}\nvrek_graph_name = \"../h\"\nedges\n");
  // The edges' own file is gone once its content has been merged.
  EXPECT_FALSE(fs::exists("out/.._h_schematic.bin.grdep.py"));
}

TEST(GraphDumps, NameTheirFilesAfterTheGraphOrTheSetName) {
  DaxelGraph graph("g");
  graph.optraceOutputDir = "out";
  const GraphDumpSettings byGraph;
  EXPECT_EQ(resolveDumpPath(graph, makeSchematicPath(byGraph, graph)), "out/g_schematic.bin");
  EXPECT_EQ(makeGrdepPath(byGraph, graph), "g_schematic.bin.grdep.py");

  GraphDumpSettings named;
  // An absolute name ignores the output directory. The suffix .py is replaced by .grdep.py, while
  // .bin below keeps its place and has it appended.
  named.schematicFileName = "/dumps/net.py";
  EXPECT_EQ(resolveDumpPath(graph, makeSchematicPath(named, graph)), "/dumps/net.py");
  EXPECT_EQ(resolveDumpPath(graph, makeGrdepPath(named, graph)), "/dumps/net.grdep.py");
  named.schematicFileName = "net.bin";
  // A directory that already ends in a backslash gets no further separator.
  graph.optraceOutputDir = "out\\";
  EXPECT_EQ(resolveDumpPath(graph, makeGrdepPath(named, graph)), "out\\net.bin.grdep.py");
  EXPECT_EQ(joinPath("", "net.bin"), "net.bin");
}

TEST_F(CompositionTest, AFullDiskFailsTheConstTracking) {
  compose();
  // On Linux this device opens normally and fails when data is written. The few bytes fit in a
  // stream's buffer, so the error may surface only at the flush or close.
  fs::create_symlink("/dev/full", "run_const_tracking");
  graph().ioInfoBasePath = "run";
  EXPECT_TRUE(refuses(finalize(), 1100, "Failed to write const tracking file"));
}

TEST_F(CompositionTest, UpdatesMustMatchTheirTensorsAndWaitForTheNextFinalization) {
  compose();
  char first[] = "1111", second[] = "2222";
  Vrek_Tensor_t update = describe("w", VREK_TENSOR_TYPE_UPDATEABLE_STATIC, first);
  // The description carries no id, so the tensor to update is found by its name, unlike a node's
  // operand.
  const auto send = [&](Vrek_Tensor_t tensor) {
    return api_.tensorUpdateGraphTensors(graph_, std::array{&tensor}.data(), 1);
  };
  EXPECT_EQ(send(update), 6023);
  ASSERT_EQ(finalize(), 0);

  EXPECT_EQ(send(describe("s", VREK_TENSOR_TYPE_STATIC, first)), 7007);
  EXPECT_TRUE(refuses(send(describe("w", VREK_TENSOR_TYPE_STATIC, first)), 7004, "does not match"));
  EXPECT_TRUE(refuses(send(update), 7004, "quant encodings for tensor w are different"));
  // With this set, the update refused just above for its encoding is accepted.
  graph().updatableTensors[0]->settings.set(TensorDaxelSettings::kQuantizationFixed, true);
  EXPECT_TRUE(refuses(send(describe("w", VREK_TENSOR_TYPE_UPDATEABLE_STATIC)), 7004, "should be not nullptr"));
  EXPECT_EQ(send(update), 0);
  update.clientBuf.data = second;
  EXPECT_EQ(send(update), 0);

  EXPECT_EQ(finalize(), 1000);
  // An update alone does not permit another finalization; the platform must also have this
  // capability.
  router_->capabilities[Capability::UpdateBinaryGeneration] = true;
  router_->answer(Hook::CheckRefinalize, 0);
  router_->hooks[Hook::Reprepare] = [&](const HookTarget& target) {
    // Key 2 is the id of w.
    const DaxelTensor& kept = *target.graph->updatedTensors.at(2);
    // Compares addresses, not content: the kept update refers to the client's buffer, which must
    // therefore live until the finalization.
    EXPECT_EQ(kept.clientTensor.clientBuf.data, first);
    EXPECT_EQ(kept.inputDefinition->node, 0x1a);
    EXPECT_EQ(kept.settings.get(TensorDaxelSettings::kScalesNode), 3);
    return VREK_SUCCESS;
  };
  EXPECT_EQ(finalize(), 0);
  // The previous finalization consumed the updates, so there is nothing left to finalize for.
  EXPECT_EQ(finalize(), 1000);
}

// ---- Dynamic partitioning ----

TEST_F(CompositionTest, EachFurtherCoreCountGetsAVariant) {
  partition({4, 1, 2});
  std::vector<std::string> prepared;
  router_->hooks[Hook::PrepareOnDevice] = [&](const HookTarget& target) {
    prepared.push_back(target.graph->name());
    return VREK_SUCCESS;
  };
  ASSERT_EQ(finalize(), 0);
  // Prepared in ascending order, although the counts were given as 4, 1, 2.
  EXPECT_THAT(prepared, ElementsAre("g_1", "g_2", "g_4"));
  // Rebuilt from the captured nodes, with the constants ahead of the node that uses them and their
  // data intact.
  EXPECT_THAT(platform_.built["g_4"], ElementsAre("wwww", "ssss", "Op x w"));
  EXPECT_TRUE(refuses(finalize(), 1000, "graph 'g' already finalized"));

  // The smallest count stays with the original graph: prepared as "g_1", it is retrieved as "g".
  // The others are registered under their suffixed names.
  for (const auto& [name, cores] : {std::pair("g", "1"), {"g_4", "4"}}) {
    ASSERT_EQ(api_.graphRetrieve(context_, name, &graph_), 0);
    EXPECT_EQ(option("num_nsps"), cores);
    EXPECT_TRUE(graph().isFinalized());
    EXPECT_EQ(graph().ownedSerializedGraph.size(), 64);
    // A variant's inputs must point at its own tensors; id 1 is x.
    EXPECT_EQ(graph().inputs.at(0), graph().findTensor(1));
  }
}

class FailedPartitioningTest : public CompositionTest {
 protected:
  // The graph's handle is all that remains.
  void expectWithdrawn() {
    EXPECT_THAT(context().graphHandles.copy(), IsEmpty());
    EXPECT_EQ(finalize(), 1007);
    const auto graph = bundle_->graphs.get(toId(graph_));
    ASSERT_TRUE(graph);
    EXPECT_EQ(graph->coreGraph, 0u);
    // Removes the last remnant, so that the next round of a loop starts without graphs.
    EXPECT_TRUE(bundle_->graphs.remove(*graph));
    EXPECT_EQ(bundle_->graphs.size(), 0);
  }
};

TEST_F(FailedPartitioningTest, TheThirdVariantTakesTheSecondWithIt) {
  partition({1, 2, 4});
  // "g_1" and "g_2" have succeeded by then. The message counts one graph to roll back, because the
  // first count belongs to "g" itself.
  router_->hooks[Hook::PrepareOnDevice] = [](const HookTarget& target) {
    return target.graph->name() == "g_4" ? 6021 : 0;
  };
  EXPECT_TRUE(refuses(finalize(), 6021, "numCores=4 failed for 'g'; rolling back 1 already-registered"));
  expectWithdrawn();
}

TEST_F(FailedPartitioningTest, OnlyOneBarrelOfA32BitSizeWillDo) {
  // 1 << 38 still passes the VSV39 limit and fails for exceeding 32 bits. One byte more trips the
  // limit itself, so that check comes first.
  const std::tuple<std::vector<uint64_t>, Status, const char*> kCases[] = {{{64}, 1000, "not barrel format (format=0)"},
                                                                           {{64, 64}, 1000, "returned 2 sizes"},
                                                                           {{}, 1100, "zero graphSize"},
                                                                           {{1ull << 38}, 1100, "size_type max"},
                                                                           {{(1ull << 38) + 1}, 1100, "VSV39 limit"}};
  // With this value the first case has one size in range and is refused for its format alone.
  platform_.magic = 0x7309F72B;
  for (const auto& [sizes, status, line] : kCases) {
    partition({2});
    platform_.serializedSizes = sizes;
    EXPECT_TRUE(refuses(finalize(), status, line));
    expectWithdrawn();
    // The withdrawn graph cannot be used again, so each round gets a new "g". This also shows that
    // the name is free.
    ASSERT_EQ(api_.graphCreate(context_, "g", nullptr, &graph_), 0);
  }
}

}  // namespace
}  // namespace vrek::daxel
