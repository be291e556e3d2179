// Writes the first corpus of a fuzz target: `fuzz_seeds TARGET FOLDER`. Every seed is made by the project's own
// writers, so the corpus follows the formats as they change.
#include <velkor/skel.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "testing/context/context_writer.h"
#include "testing/host/requests.h"
#include "testing/whole_file.h"
#include "testing/writer/patch_writer.h"
#include "testing/writer/program_writer.h"
#include "tests/fuzz/queue_steps.h"
#include "tests/fuzz/seeds/sample_graphs.h"

namespace vrek::fuzz {
namespace {

using testing::ByteVector, testing::SerializedGraph;
using Seeds = std::vector<ByteVector>;

Seeds graphSeeds() {
  Seeds seeds;
  for (const SerializedGraph& graph : sampleGraphs()) seeds.push_back(graph.graph);
  return seeds;
}

std::vector<uint8_t> contextOf(const std::vector<SerializedGraph>& graphs) {
  testing::ContextContents contents;
  for (size_t i = 0; i < graphs.size(); ++i) contents.addGraph("graph" + std::to_string(i), graphs[i]);
  return testing::makeContextBinary(contents);
}

Seeds contextSeeds() {
  const std::vector<SerializedGraph> graphs = sampleGraphs();
  Seeds seeds;
  for (const SerializedGraph& graph : graphs) seeds.push_back(contextOf({graph}));
  seeds.push_back(contextOf(graphs));
  return seeds;
}

Seeds containerSeeds() {
  const std::vector<SerializedGraph> graphs = sampleGraphs();
  const std::vector<uint8_t> binary = contextOf({graphs.front()});
  Seeds seeds;
  for (const size_t alignment : {1, 64, 4096}) {
    seeds.push_back(testing::makeModelContainer({{"daxel.cache.0", binary}}, alignment));
  }
  seeds.push_back(testing::makeModelContainer(
      {{"daxel.cache.0", binary}, {"daxel.cache.1", contextOf(graphs)}, {"weights.bin", {1, 2, 3, 4}}}, 64));
  return seeds;
}

Seeds programSeeds() {
  const testing::TensorSpec codes{"fB", {1, 1, 1, 4}, {10, 1}};
  const SerializedGraph sum = sampleGraphs().front();
  Seeds seeds;
  for (const int length : {1, 2, 3}) {
    testing::ProgramWriter program;
    uint32_t in = program.input(codes);
    for (int i = 0; i < length; ++i) {
      const uint32_t out = i + 1 < length ? program.intermediate(codes) : program.output(codes);
      program.node(sum, {in}, {out});
      in = out;
    }
    seeds.push_back(program.serialize().blob);
  }
  return seeds;
}

Seeds patchSeeds() {
  const SerializedGraph graph = patchableGraph().serialize();
  const uint8_t amount[] = {9};
  Seeds seeds{testing::PatchWriter(kPatchChecksum).replace_pool(1, amount).serialize()};
  // Several records, so that a patch cut between them or changed in a later one is tried too.
  testing::PatchWriter all(kPatchChecksum);
  all.replace_pool(1, amount);
  for (const auto& [tensor, interface] : graph.interface_numbers) {
    seeds.push_back(testing::PatchWriter(kPatchChecksum).requantize(interface, {3, 0.5f}).serialize());
    all.requantize(interface, {4, 0.25f});
  }
  seeds.push_back(all.serialize());
  return seeds;
}

Seeds transportSeeds() {
  using testing::host::Request;
  const std::vector<SerializedGraph> graphs = sampleGraphs();
  Seeds seeds;
  for (uint64_t id = 1; id <= 2; ++id) {
    const testing::host::GraphRequest load{.contextId = id, .graphId = id, .blob = graphs[id - 1].graph};
    seeds.push_back(load.serialize());
  }
  daxel::blob::ContextMetadata metadata;
  metadata.graphs.push_back({.name = "graph1", .id = 1, .priority = VREK_PRIORITY_NORMAL});
  ByteVector block;
  if (daxel::blob::serializeContextMetadata(metadata, block) == VREK_SUCCESS) {
    seeds.push_back(
        testing::host::ContextRequest{.metadata = block, .graphs = {{.id = 1, .blob = graphs[0].graph}}}.serialize());
  }
  // Every command, with a few fields that are plausible for many of them.
  for (uint32_t command = 0; command <= 64; ++command) {
    seeds.push_back(Request(command).cells(1, 1, 100));
  }
  seeds.push_back(Request(FLAT_DATA_TYPE_CREATE_ENV).cells(150));
  seeds.push_back(Request(FLAT_DATA_TYPE_DESTROY_ENV).cells(150));
  return seeds;
}

// On each road: good requests around a message longer than the road's record, one that carries a buffer, and an empty
// one, with a close and a replacement between them; then all three roads at once.
Seeds queueSeeds() {
  using queues::Action, queues::Road;
  const auto append = [](ByteVector& seed, const ByteVector& bytes) {
    seed.insert(seed.end(), bytes.begin(), bytes.end());
  };
  const Road roads[] = {Road::Priority, Road::Fast, Road::MultiCore};
  Seeds seeds;
  ByteVector all;
  for (const Road road : roads) {
    const uint16_t record = queues::kRecordBytes[static_cast<size_t>(road)];
    const auto request = queues::step(road, Action::Request);
    ByteVector seed{request};
    append(seed, queues::message(road, record + 8, /*execute*/ 1));
    seed.push_back(request);
    append(seed, queues::message(road, record, /*execute*/ 1, /*buffers*/ 1));
    for (const Action action : {Action::Request, Action::Close, Action::Request, Action::Replace, Action::Request}) {
      seed.push_back(queues::step(road, action));
    }
    append(seed, queues::message(road, 0, 0));
    seed.push_back(request);
    append(all, seed);
    seeds.push_back(std::move(seed));
  }
  seeds.push_back(std::move(all));
  return seeds;
}

const std::map<std::string, std::function<Seeds()>> kTargets = {
    {"graph", graphSeeds}, {"context", contextSeeds},     {"container", containerSeeds}, {"program", programSeeds},
    {"patch", patchSeeds}, {"transport", transportSeeds}, {"queues", queueSeeds},
};

}  // namespace
}  // namespace vrek::fuzz

int main(int argc, char** argv) {
  const auto target = argc == 3 ? vrek::fuzz::kTargets.find(argv[1]) : vrek::fuzz::kTargets.end();
  if (target == vrek::fuzz::kTargets.end()) {
    std::fprintf(stderr, "usage: fuzz_seeds TARGET FOLDER\n");
    return 2;
  }
  try {
    const std::filesystem::path folder = argv[2];
    std::filesystem::create_directories(folder);
    const vrek::fuzz::Seeds seeds = target->second();
    for (size_t i = 0; i < seeds.size(); ++i) {
      vrek::testing::write_whole_file(folder / ("seed-" + std::to_string(i)), seeds[i]);
    }
    std::printf("%zu seeds for %s in %s\n", seeds.size(), argv[1], argv[2]);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", error.what());
    return 1;
  }
}
