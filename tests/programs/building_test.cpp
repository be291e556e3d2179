// A program that is started empty and given its ops one by one.

#include "tensors/dtype.h"
#include "tests/programs/program_fixture.h"

namespace vrek::testing {
namespace {

using kivra::DType;

class ProgramBuilding : public ProgramTest {
 protected:
  ProgramBuilding() {
    const optionpair options[] = {{"seq_sf_algo", "first"}, {"seq_sf_algo", "second"}};
    EXPECT_EQ(gpe_init(env(), &handle_, 0, options, 2, 0, 1), 0);
  }

  const kivra::gpe::OpRecord& op(uint32_t id) const { return program().preparation().op_graph.records().at(id); }
};

TEST_F(ProgramBuilding, CachesOptionsAndNeverGetsSubgraphs) {
  EXPECT_EQ(gpe_set_option(env(), handle_, "anything", "goes"), 0);
  EXPECT_EQ(program().cached_option("anything"), "goes");
  EXPECT_EQ(program().cached_option("seq_sf_algo"), "second");
  EXPECT_EQ(program().cached_option("seq_sf_algo_selector"), "off");
  EXPECT_EQ(gpe_get_option(env(), handle_, "anything", nullptr, 0), 0);
  uint32_t count = 99;
  EXPECT_EQ(gpe_get_profiling_info_size(env(), handle_, &count), 0);
  EXPECT_EQ(count, 0u);

  EXPECT_EQ(gpe_prepare(env(), handle_), -1);
  EXPECT_TRUE(log_.contains("GPEPartitioner::partition called in execute-only build"));
  Bindings io = bind();
  EXPECT_EQ(execute(io), -1);

  unload();
  ASSERT_EQ(gpe_init(env(), &handle_, 0, nullptr, 0, 1, 1), 0);
  EXPECT_EQ(graphs_alive(), 1);
  EXPECT_EQ(gpe_append_node(env(), handle_, 1, "Add", nullptr, 0, nullptr, 0), -1);
}

TEST_F(ProgramBuilding, RecordsOpsAndTheirConsumers) {
  const velkor_nn_input_def inputs[] = {{0x10, 0}, {0x11, 2}};
  const velkor_nn_output_def outputs[] = {{4, {1, 2, 3, 4}}, {0}};
  EXPECT_EQ(gpe_append_node(env(), handle_, 0x20, "Add", inputs, 2, outputs, 2), 0);
  EXPECT_TRUE(log_.contains("add_node 0x20 'Add' inputs=[(0x10,0), (0x11,2)] outputs=[[1,2,3,4], []]"));
  EXPECT_EQ(gpe_append_node(env(), handle_, 0x10, "*Input", &inputs[1], 1, outputs, 1), 0);
  EXPECT_THAT(op(0x10).consumers, ElementsAre(0x20));
  EXPECT_THAT(op(0x11).consumers, ElementsAre(0x20, 0x10));
  EXPECT_TRUE(op(0x10).is_boundary && !op(0x20).is_boundary);

  const uint32_t dims[] = {5, 6, 7, 8};
  const auto fix = [&](velkor_nn_input_def output, const uint32_t* shape, uint32_t rank) {
    return gpe_fixup_node_shape(env(), handle_, &output, shape, rank);
  };
  EXPECT_THAT((std::array{fix({0x20, 0}, dims, 3), fix({0x30, 0}, dims, 4), fix({0x20, 2}, dims, 4),
                          fix({0x20, 1}, dims, 4), fix({0x20, 0}, nullptr, 4), fix({0x20, 0}, dims, 4)}),
              ElementsAre(-1, -1, -1, -1, -1, 0));
  EXPECT_THAT(op(0x20).outputs[0].max_sizes, ElementsAre(5, 6, 7, 8, 0, 0, 0, 0));
}

TEST_F(ProgramBuilding, ShiftsTheAxesInAConstant) {
  const auto shift = [&](DType dtype, const ByteVector& data, uint32_t amount = 1) {
    const velkor_nn_output_def def = {.dtype = static_cast<uint32_t>(dtype)};
    EXPECT_EQ(gpe_append_const_node(env(), handle_, 1, &def, data.data(), data.size()), 0);
    return gpe_fixup_axis_const_node(env(), handle_, 1, 2, amount) == 0 ? op(2).data : ByteVector();
  };
  EXPECT_EQ(shift(DType::QInt8, {255, 1}, 3), ByteVector({2, 4}));
  EXPECT_EQ(shift(DType::QInt16, {255, 0, 9}), ByteVector({0, 1, 0}));
  EXPECT_EQ(shift(DType::Int32, {255, 255, 0, 0}), ByteVector({0, 0, 1, 0}));
  EXPECT_EQ(shift(DType::Float32, ByteString().append(std::array{2.7f, -1.5f, NAN})),
            ByteString().append(std::array{3.f, 1.f, 0.f}));
  EXPECT_EQ(shift(DType::Float16, ByteString().u16({0x4100})), ByteString().u16({0x4200}));  // 2.5 becomes 3.
  EXPECT_EQ(shift(DType::Int64, ByteVector(8)), ByteVector());
  EXPECT_EQ(shift(DType::QUInt8, {1}, 4), ByteVector());
  EXPECT_EQ(shift(DType::QUInt8, {}), ByteVector());
  EXPECT_EQ(op(1).name, "$Shape");
  EXPECT_EQ(gpe_fixup_axis_const_node(env(), handle_, 3, 4, 1), -1);
}

TEST_F(ProgramBuilding, ParsesTrackedTensorIds) {
  EXPECT_THAT(kivra::gpe::parse_const_tracking_config("0x1f, 20 ,, zz,\t7g\t"), ElementsAre(0x1F, 0x20, 7));
  EXPECT_TRUE(log_.contains("skipping invalid token 'zz'"));
}

// gpe_init holds the program that it writes: a load of its id that fails meanwhile, here from a line that gpe_init
// writes as it caches an option, would free the program under it, and is refused instead.
using ProgramInit = ProgramTest;
TEST_F(ProgramInit, HoldsTheProgramWhileItCachesOptions) {
  struct Reload {
    velkor_nn_env_t env;
    std::span<uint8_t> blob;
    std::span<uint8_t> buffer;
    bool done = false;
    int32_t answer = 0;
    std::string lines;
  };
  static Reload* reload = nullptr;
  ProgramWriter damaged = three_adders();
  damaged.nodes[2].graph.resize(200);
  const SerializedProgram stored = damaged.serialize();
  Reload state{env(), keep(stored.blob), keep(ByteVector(stored.buffer_size, kPoison))};
  reload = &state;
  const SharedApiLog before = currentLog();
  installLog(std::make_shared<ApiLog>(
      [](const char* format, VrekLog_Level_t, uint64_t, va_list args) {
        char line[256];
        std::vsnprintf(line, sizeof line, format, args);
        reload->lines += line;
        if (reload->done || std::string_view(format).find("Cached option") == std::string_view::npos) return;
        reload->done = true;
        VelkorNNGraph* loaded = nullptr;
        reload->answer = gpe_deserialize_graph(reload->env, &loaded, 9, reload->blob.data(), reload->blob.size(),
                                               nullptr, 0, nullptr, 0, reload->buffer.data());
      },
      VREK_LOG_LEVEL_VERBOSE));
  const optionpair options[] = {{"first", "1"}, {"second", "2"}};
  const int32_t initialized = gpe_init(env(), &handle_, 9, options, 2, 0, 1);
  installLog(before);
  ASSERT_EQ(initialized, 0);
  ASSERT_TRUE(state.done);
  EXPECT_EQ(state.answer, -1);
  EXPECT_THAT(state.lines, HasSubstr("gpe_deserialize_graph of program 9 refused"));
  const kivra::gpe::ProgramHold program = ProgramRegistry::instance().find(9);
  ASSERT_NE(program, nullptr) << "the failed load took the program";
  EXPECT_EQ(program.get(), handle_);
  EXPECT_EQ(program->cached_option("first"), "1");
  EXPECT_EQ(program->cached_option("second"), "2");
  EXPECT_EQ(program->cached_option("seq_sf_algo"), "dp");
  EXPECT_EQ(graphs_alive(), 0);
}

}  // namespace
}  // namespace vrek::testing
