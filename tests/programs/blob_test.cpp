// Reading and writing the program blob, without any subgraphs.

#include "runtime_api/programs/serializer.h"
#include "tests/programs/program_fixture.h"

namespace vrek::testing {
namespace {

using namespace kivra::gpe;
using ::testing::FieldsAre;

// Version 1. Node 5 loops and leads to node 2, whose second record counts. Nothing leads to node 1.
ByteString hand_written(uint32_t entry = 5) {
  ByteString out = ByteString().u32({0x47504500, 1, 0xAAAA, entry, 5, 40, 212, 220, 288, 356});
  out.u32({0xFFFFFF00, 4});
  out.u32({2}).u64({7, 7}).u32({1, 0, 0, 5});
  out.u32({5}).u64({0x1'0000'0200, 300}).u32({0xFF02, 1, 0, 1, 1, 2, 12});
  out.u32({2}).u64({600, 50}).u32({1, 1, 1, 1, 1, 77});
  out.u32({1}).u64({0, 0}).u32({1, 0, 0, 0xFFFFFFFF});
  out.u32({7, 0});
  out.u32({1, 1, 0xAB01, 3, 4, 1, 2, 3, 4, 0, 0, 0, 0, 2, 48, 0, 0});
  out.u32({1, 1, 3, 0, 1, 16, 0, 0, 0, 0, 0, 0, 0, 1, 16, 48, 0});
  return out.u32({2, 2, 0, 1, 0, 0, 0, 0, 64, 9, 0, 0});
}

std::vector<uint32_t> chain_ids(const ByteVector& blob) {
  GPEProgram program(0);
  std::vector<uint32_t> ids;
  program.read(blob);
  for (const CFG::Node& node : program.chain()) ids.push_back(node.id());
  return ids;
}

TEST(ProgramBlob, HandWrittenReadsAsExpected) {
  const LogCapture log;
  GPEProgram program(0);
  ASSERT_TRUE(program.read(hand_written())) << log.text();
  ASSERT_EQ(program.chain().size(), 2u);
  EXPECT_THAT(program.chain()[0].record(),
              FieldsAre(5, 0x1'0000'0200, 300, NodeType::StaticLoop, ElementsAre(0), ElementsAre(1), 2, 12));
  EXPECT_THAT(program.chain()[1].record(),
              FieldsAre(2, 600, 50, NodeType::Basic, ElementsAre(1), ElementsAre(1), kNoNextNode, 0));
  EXPECT_EQ(program.buffer_size(), 64u);
  EXPECT_THAT(GpeDeserializer::deserialize(hand_written())->tensors[0],
              FieldsAre(TensorKind::ProgramInput, 3, 4, ElementsAre(1, 2, 3, 4, 0, 0, 0, 0), 2, 48, 0, 0));

  // The second tensor ends with the buffer.
  uint8_t buffer[64];
  EXPECT_FALSE(kivra::failed(program.set_buffer_ptr(buffer)));
  EXPECT_THAT(chain_ids(hand_written(99)), ElementsAre(1));
}

TEST(ProgramBlob, RefusesFaults) {
  const struct {
    size_t offset;
    uint8_t value;
    const char* message;
  } faults[] = {
      {0, 1, "bad magic 0x47504501"},
      {4, 3, "unsupported version 3 (expected <= 2)"},
      {19, 0xFF, "the section table does not fit"},
      {24, 40, "the section at 220 does not fit"},  // The nodes are listed twice.
      {104, 3, "invalid GPE CFG Node type of 3"},
      {111, 0xFF, "the section at 40 does not fit"},
      {112, 2, "node 5 names a tensor beyond the table of 2"},
      {172, 5, "the chain returns to node 5"},
      {216, 1, "unknown section type 7"},
  };
  for (const auto [offset, value, message] : faults) {
    const LogCapture log;
    ByteVector blob = hand_written();
    blob[offset] = value;
    EXPECT_TRUE(chain_ids(blob).empty()) << message;
    EXPECT_THAT(log.text(), HasSubstr(message));
  }
}

TEST(ProgramBlob, SurvivesDamage) {
  const LogCapture log;
  forEachTruncation(hand_written(), [](auto cut) { EXPECT_TRUE(chain_ids(cut).empty()); });
  EXPECT_TRUE(log.contains("blob too short (19 bytes, need at least 20)"));
  const auto shortest = GpeDeserializer::deserialize(ByteString().u32({0x47504500, 1, 0, 0, 0}));
  ASSERT_TRUE(shortest);
  EXPECT_TRUE(shortest->nodes.empty());
  forEachMutation(hand_written(), 4000, [](auto mutated) { EXPECT_LE(chain_ids(mutated).size(), 4u); });
}

void write_blob(GpeSerializerBase& out) {
  const CFG::Node loop(
      {.id = 4, .pickle_offset = 1ull << 33, .pickle_length = 9, .type = NodeType::StaticLoop, .loop_count = 6});
  for (const uint32_t word : {0x47504500, 2, 0, 4}) out.serialize(word);
  out.serialize(uint8_t{7});
  out.serialize(uint16_t{1});
  const auto set_section_offset = out.make_deferred_serialize();
  set_section_offset(out.size());
  out.serialize(uint8_t{0});
  out.serialize(1);
  loop.serialize(out, Words{8, 9}, Words{3});
}

TEST(ProgramSerializer, CountsWhatItWritesAndThatReadsBack) {
  GpeSerializerT<true> counter;
  write_blob(counter);
  EXPECT_EQ(counter.size(), 36u + 52);

  ByteVector bytes(counter.size());
  GpeSerializerT<false> writer(bytes);
  write_blob(writer);
  const auto blob = GpeDeserializer::deserialize(bytes);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->flag, 7);
  EXPECT_THAT(blob->nodes, ElementsAre(FieldsAre(4, 1ull << 33, 9, NodeType::StaticLoop, ElementsAre(8, 9),
                                                 ElementsAre(3), kNoNextNode, 6)));

  const LogCapture log;
  ByteVector too_short(26);
  GpeSerializerT<false> overflowing(too_short);
  write_blob(overflowing);
  EXPECT_EQ(overflowing.size(), counter.size());
  EXPECT_TRUE(log.contains("write past end of buffer"));
}

TEST(ProgramRegistry, TakesTheSmallestFreeIdAndEmptiesTheIdOfAProgramWhoseReloadFails) {
  const LogCapture log;
  ProgramRegistry& registry = ProgramRegistry::instance();
  for (const uint32_t id : {1, 2, 4}) registry.create(id, kivra::GraphOwner::Client);
  const auto [read, third] = registry.load(0, hand_written(), 0, kivra::GraphOwner::Client);
  ASSERT_EQ(read, ProgramRegistry::Loading::Read);
  EXPECT_EQ(third->id(), 3u);
  // Nobody else finds the program until its load is finished.
  EXPECT_EQ(registry.find(3), nullptr);
  EXPECT_EQ(registry.load(0, hand_written(), 3, kivra::GraphOwner::Client).outcome,
            ProgramRegistry::Loading::LoadingElsewhere);
  EXPECT_EQ(registry.create(3, kivra::GraphOwner::Client), nullptr) << "a creation would write what the load may free";
  registry.finish_load(*third, true);
  EXPECT_EQ(registry.find(3).get(), third);
  EXPECT_EQ(registry.create(3, kivra::GraphOwner::Client).get(), third);
  // The client's program, which another owner's calls leave.
  EXPECT_EQ(registry.create(3, kivra::GraphOwner::Transport), nullptr);
  EXPECT_EQ(registry.load(0, hand_written(), 3, kivra::GraphOwner::Transport).outcome,
            ProgramRegistry::Loading::OtherOwners);
  EXPECT_EQ(registry.withdraw(*third, kivra::GraphOwner::Transport), ProgramRegistry::Withdrawal::OtherOwners);
  EXPECT_EQ(registry.handle_of(3, kivra::GraphOwner::Transport), nullptr);
  EXPECT_EQ(registry.handle_of(3, kivra::GraphOwner::Client), third);

  const ByteString cut = hand_written().padTo(100);
  EXPECT_EQ(registry.load(0, cut, 5, kivra::GraphOwner::Client).outcome, ProgramRegistry::Loading::Unread);
  EXPECT_EQ(registry.find(5), nullptr);
  // A reload that fails leaves the id empty, with nothing that names the program that had it.
  registry.add_container(8, *third);
  EXPECT_EQ(registry.load(0, cut, 3, kivra::GraphOwner::Client).outcome, ProgramRegistry::Loading::Unread);
  EXPECT_EQ(registry.find(3), nullptr);
  EXPECT_EQ(registry.find_by_container(8), nullptr);

  registry.add_container(9, *registry.find(4));
  for (const uint32_t id : {1, 2, 4}) {
    const kivra::gpe::ProgramHold held = registry.find(id);
    EXPECT_EQ(registry.withdraw(*held, kivra::GraphOwner::Client), ProgramRegistry::Withdrawal::Withdrawn);
  }
  EXPECT_EQ(registry.find_by_container(9), nullptr);
}

// A program that its maker cannot write whole is not kept, and the next one takes its id.
TEST(ProgramRegistry, GivesBackTheIdOfAProgramWhoseWritingThrows) {
  ProgramRegistry& registry = ProgramRegistry::instance();
  const size_t before = registry.size();
  uint32_t id = 0;
  EXPECT_THROW(registry.add(kivra::GraphOwner::Client,
                            [&](const GPEProgram& program) {
                              id = program.id();
                              throw std::bad_alloc();
                            }),
               std::bad_alloc);
  EXPECT_EQ(registry.size(), before);
  const GPEProgram& next = registry.add(kivra::GraphOwner::Client, [](GPEProgram&) {});
  EXPECT_EQ(next.id(), id);
  const kivra::gpe::ProgramHold held = registry.find(id);
  ASSERT_EQ(held.get(), &next);
  EXPECT_EQ(registry.withdraw(*held, kivra::GraphOwner::Client), ProgramRegistry::Withdrawal::Withdrawn);
}

}  // namespace
}  // namespace vrek::testing
