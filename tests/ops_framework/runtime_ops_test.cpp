// The block zapper, predication and the debug hook.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ops_framework/op_variants.h"
#include "testing/harness/inspector.h"
#include "testing/log_capture.h"

namespace kivra {
namespace {

using namespace vrek::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each element holds its own flat index, so a dump shows which elements it took, and a
// single-element output holds 0 once the op has run.
void count_up(Tensor& out) {
  for (size_t i = 0; i < out.element_count(); ++i) out.set_float(i, i);
}

// The tests name this op by its string alone, so the name here and in their graph.op calls must
// stay the same.
constexpr OpVariant kVariants[] = {{op<count_up>, {"CountUp@t"}}};
const OpRegistration kRegistration(kVariants);

constexpr uint32_t kRows = 1 << 23;
constexpr uint32_t kFromEnd = 1 << 22;
constexpr uint32_t kPairs = 1 << 15;

// Two blocks, each seen as 8 rows of 8 groups of 32 bytes.
class BlockZap : public ::testing::Test {
 protected:
  uint32_t offset_of(TensorId block) const { return graph_.plan().tensor(block).block_offsets[0]; }

  // The word put in front is the program's length in bytes without that word itself: five words
  // give 20, six give 24. The op goes into a copy of the graph, so graph_ never gathers the ops of
  // earlier cases.
  Inspection run(Words program) const {
    program.insert(program.begin(), program.size() * sizeof(uint32_t));
    GraphWriter graph = graph_;
    graph.engine_op("@BlockZap", program, {.list = RunList::kVector});
    return inspect(graph);
  }

  LogCapture log_;
  GraphWriter graph_;
  // Different seeds give the blocks different contents, so a copy that did not happen shows. Both
  // arrays must stay below graph_, and blocks_ below contents_, since members are initialised in
  // the order of their declaration.
  const HostTensor contents_[2] = {HostTensor::random({"FB", {1, 8, 8, 32}}, 1),
                                   HostTensor::random({"FB", {1, 8, 8, 32}}, 2)};
  const TensorId blocks_[2] = {graph_.preset(contents_[0]), graph_.preset(contents_[1])};
};

TEST_F(BlockZap, FillsRowsGroupsAndBytePairsInPlaceOrWhileCopying) {
  // Bits 16 and up say how much to fill. With kRows it is a count of rows, and 0 fills none.
  // Without it, 8 to 15 stand for that number less 8 groups in every row: 14 fills groups 0 to 5,
  // and 11 with kFromEnd fills the last three, 5 to 7. The value 16 fills the first two bytes of
  // every four in groups 0 to 3.
  const std::pair<uint32_t, bool (*)(const Index&)> cases[] = {
      {kRows, [](const Index&) { return false; }},
      {kRows | 3 << 16, [](const Index& i) { return i[1] < 3; }},
      {kRows | kFromEnd | 1 << 16, [](const Index& i) { return i[1] == 7; }},
      {8 << 16, [](const Index&) { return false; }},
      {9 << 16, [](const Index& i) { return i[2] < 1; }},
      {14 << 16, [](const Index& i) { return i[2] < 6; }},
      {kFromEnd | 11 << 16, [](const Index& i) { return i[2] >= 5; }},
      {kFromEnd | 13 << 16, [](const Index& i) { return i[2] >= 3; }},
      {16 << 16, [](const Index& i) { return i[2] < 4 && i[3] % 4 < 2; }},
  };
  for (const auto& [command, is_filled] : cases) {
    for (const bool copying : {false, true}) {
      SCOPED_TRACE(::testing::Message() << std::hex << command << (copying ? " copying" : ""));
      // The low bits count the entries that follow, here one. An entry is one offset, or source
      // then destination when kPairs is set.
      Words program = {0, 1, 0x83828180, command | (copying ? kPairs : 0) | 1, offset_of(blocks_[0])};
      if (copying) program.push_back(offset_of(blocks_[1]));
      const Inspection result = run(program);
      ASSERT_EQ(result.status, 0) << log_.text();
      // The pattern word is stored lowest byte first, so byte i[3] of a group gets 0x80 + i[3] %
      // 4. Whatever is not filled must equal the first block, in place and copied alike.
      const auto expected = [&](const Index& i) { return is_filled(i) ? 0x80 + i[3] % 4 : contents_[0].value(i); };
      // The bool picks the block: the second is written when copying, the first otherwise. The
      // other one must keep its contents.
      EXPECT_EQ(result[blocks_[copying]].largest_error(expected), 0);
      EXPECT_EQ(result[blocks_[!copying]].codes(), contents_[!copying].codes());
    }
  }
}

TEST_F(BlockZap, FailsOnCommandsThatItCannotOrMustNotRun) {
  // The second program announces two entries but carries one offset.
  const std::pair<Words, const char*> cases[] = {
      {{0, 48 << 16 | 1, offset_of(blocks_[0])}, "wide crouton not supported"},
      {{0, kRows | 2, offset_of(blocks_[0])}, "runs past its list"},
      {{0, kRows | 1 << 16 | 1, 0xFFFFFF00}, "outside the graph's VTCM"},
  };
  for (const auto& [program, message] : cases) {
    EXPECT_NE(run(program).status, 0);
    EXPECT_THAT(log_.text(), HasSubstr(message));
  }
}

TEST(PredicatedOps, RunOnlyWhenTheByteAgreesWithTheSense) {
  constexpr uint32_t kPredicateAttribute = 2 << 24;
  for (const uint32_t sense : {0, 1}) {
    // 5 rather than 1 shows that any nonzero byte counts as true, not just its lowest bit.
    for (const double byte : {0, 5}) {
      GraphWriter graph;
      const TensorId predicate = graph.preset(HostTensor::from_codes({"fB", {1, 1, 1, 1}}, {byte}));
      // The offset is shifted up by one to leave bit 0 for the sense.
      const uint32_t attribute = kPredicateAttribute | graph.plan().tensor(predicate).block_offsets[0] << 1 | sense;
      const TensorId out = graph.op("CountUp@t", {"fB", {1, 1, 1, 1}}, {}, {.attributes = {attribute}});
      const Inspection run = inspect(graph);
      ASSERT_EQ(run.status, 0);
      // With byte 5 and sense 1 the op runs and writes 0; with byte 5 and sense 0 the output keeps
      // kPoison.
      EXPECT_THAT(run[out].codes(), ElementsAre((byte != 0) == sense ? 0 : kPoison)) << sense << ' ' << byte;
    }
  }
}

// A file that cannot be opened gives an empty string, so a dump that was not written fails the
// comparison.
std::string contents_of(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

TEST(DebugHook, DescribesOpsAndDumpsTheFirstFourDimensionsOfTheirOutputs) {
  std::string folder = ::testing::TempDir() + "dumpXXXXXX";
  // mkdtemp replaces the six X characters in the string itself, so the dump folder's name is known
  // only after this call.
  ASSERT_TRUE(mkdtemp(folder.data()));
  GraphWriter graph;
  graph.op("CountUp@t", {"f5B", {1, 2, 1, 2, 3}}, {}, {.list = RunList::kVector, .id = 0xABC});
  const Inspector inspector(graph, {.options = {{"op_debug", "1"}, {"op_debug_dumpdir", folder.c_str()}}});

  const LogCapture log(VELKOR_LOG_DEBUG);
  ASSERT_EQ(inspector.execute().status, 0);
  EXPECT_THAT(log.text(), HasSubstr("ID 0x0000000000000abc: list=vec, gate="));
  EXPECT_EQ(contents_of(folder + "/meta_0000000000000abc_00.py"),
            "{\t'id':0x0000000000000abc, 'out_idx':0,\n\t'dims':[1,2,1,2],\n}\n");
  // The fifth dimension has size 3 and only its index 0 is dumped, which leaves flat elements 0,
  // 3, 6 and 9 of the twelve.
  const float expected[] = {0, 3, 6, 9};
  EXPECT_EQ(contents_of(folder + "/data_0000000000000abc_00.raw"),
            std::string(reinterpret_cast<const char*>(expected), sizeof expected));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kivra
