// The functions that need each subgraph prepared, serialized or rebuilt. This runtime refuses those steps, so to test
// the program layer's part the linker routes them here, where a test can have them succeed.

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/writer/patch_writer.h"
#include "tests/programs/program_fixture.h"

namespace vrek::testing {
namespace {

// An API record is a serialized graph here, and a graph serializes as its name.
struct Host {
  std::mutex mutex;
  std::map<std::string, std::thread::id> prepared_on;
  std::map<uint32_t, std::string> containers;
  std::vector<uint32_t> patched_tensors;
  // A deque leaves its elements in place as it grows, so a graph built from an earlier record
  // keeps its bytes. They last until the fixture is destroyed, after TearDown has unloaded the
  // program.
  std::deque<GuardedBuffer> records;
};
// Read at each wrapped call: the fixture points it at its own Host, and null sends the call on to
// the runtime.
Host* host = nullptr;

// The length is written before the checks, so a null or too small output still tells the caller
// the room needed. For the text bb, null gives 0 and length 2, while a size of 1 gives -1 and
// copies nothing.
int32_t copy_out(const std::string& text, void* output, uint64_t size, uint64_t* length) {
  *length = text.size();
  if (output == nullptr) return 0;
  if (size < text.size()) return -1;
  std::memcpy(output, text.data(), text.size());
  return 0;
}

}  // namespace

// Under the linker's wrap option a call by the plain name arrives at the __wrap_ function, and
// __real_ names the library's own. The macro ends in the head of the host_ function, so the braces
// after each use become its body.
#define STAND_IN(name, parameters, arguments)                                   \
  extern "C" int32_t __real_velkor_nn_##name parameters;                        \
  static int32_t host_##name parameters;                                        \
  extern "C" int32_t __wrap_velkor_nn_##name parameters {                       \
    return (host != nullptr ? host_##name : __real_velkor_nn_##name) arguments; \
  }                                                                             \
  static int32_t host_##name parameters

#pragma GCC diagnostic ignored "-Wunused-parameter"

STAND_IN(prepare, (velkor_nn_env_t env, VelkorNNGraph* graph), (env, graph)) {
  const std::lock_guard lock(host->mutex);
  host->prepared_on[velkor_nn_get_graph_name(graph)] = std::this_thread::get_id();
  return 0;
}

STAND_IN(init_apirec,
         (velkor_nn_env_t env, VelkorNNGraph** graph, uint32_t id, const void* record, uint64_t size,
          const optionpair* options, uint32_t count),
         (env, graph, id, record, size, options, count)) {
  const GuardedBuffer& kept = host->records.emplace_back(std::span(static_cast<const uint8_t*>(record), size));
  const int32_t status = velkor_nn_deserialize_graph(env, graph, id, kept.data(), size, options, count, nullptr, 0);
  // The new name tells a rebuilt graph from the chain's own; after a failed deserialization *graph
  // is not touched.
  return status != 0 ? status : velkor_nn_set_graph_name(*graph, "rebuilt");
}

STAND_IN(serialize, (velkor_nn_env_t env, VelkorNNGraph* graph, void* output, uint32_t size, uint64_t* length),
         (env, graph, output, size, length)) {
  return copy_out(velkor_nn_get_graph_name(graph), output, size, length);
}

STAND_IN(serialize_to_mem, (VelkorNNGraph * graph, uint32_t* container, uint32_t options),
         (graph, container, options)) {
  *container = host->containers.size() + 1;
  // Handles follow the count, so three subgraphs serialized into an empty map get 1, 2 and 3. The
  // rebuild test relies on 2 being the middle one.
  host->containers[*container] = velkor_nn_get_graph_name(graph);
  return 0;
}

STAND_IN(bin_container_get, (uint32_t container, void* output, uint64_t size, uint64_t* length, uint32_t reserved),
         (container, output, size, length, reserved)) {
  return copy_out(host->containers.at(container), output, size, length);
}

// The count of erased entries less one: 0 for a known handle, -1 for an unknown one.
STAND_IN(bin_container_erase, (uint32_t container), (container)) { return host->containers.erase(container) - 1; }

STAND_IN(get_quant_params_hash, (VelkorNNGraph * graph, uint64_t* hash), (graph, hash)) {
  *hash = std::strlen(velkor_nn_get_graph_name(graph));
  return 0;
}

// Notes which tensors it was asked to patch and leaves the record's bytes as they were.
STAND_IN(get_patched_apirec, (void* record, uint64_t size, const velkor_nn_tensor_update_t* updates, uint32_t count),
         (record, size, updates, count)) {
  for (const velkor_nn_tensor_update_t& update : std::span(updates, count))
    host->patched_tensors.push_back(update.tensor_id);
  return 0;
}

STAND_IN(load_replacement_plan, (velkor_nn_env_t env, VelkorNNGraph* graph, const void* pickle, uint64_t size),
         (env, graph, pickle, size)) {
  // Replaces the name that init_apirec gave, so a test can see that a plan was loaded after the
  // rebuild.
  return velkor_nn_set_graph_name(graph, "planned");
}

namespace {

class ProgramPreparation : public ProgramTest {
 protected:
  ProgramPreparation() {
    host = &host_;
    EXPECT_EQ(load(three_adders().serialize()), 0);
    for (size_t i = 0; const auto& node : program().chain()) {
      velkor_nn_set_graph_name(node.graph(), std::array{"a", "bb", "ccc"}[i++]);
      // The files hold graphs that add 9, 7 and 5, the loaded chain adds 1, 10 and 100, so a sum
      // of 21 or 111 tells which of them ran.
      const ByteVector record = adder(node.id()).serialize().graph;
      // The temporary stream closes at the end of the statement, so the file is complete before a
      // test needs it.
      std::ofstream(base_ + "_subgraph_" + std::to_string(node.id())) << asText(record);
    }
    // The middle node tracks tensors 0x1F and 0x20, listed as hexadecimal text.
    program().preparation().const_tracking[7] = "1f,20";
  }

  ~ProgramPreparation() override {
    host = nullptr;
    std::filesystem::remove_all(folder_);
  }

  // Gives the program base_, which a later rebuild needs for its file names, since
  // gpe_load_apirec_and_update takes no path. The tee is the same handle, so one gpe_delete leaves
  // the mode and a second frees the program.
  void enter_tee_mode() {
    VelkorNNGraph* tee = nullptr;
    int32_t descriptor = 0;
    EXPECT_EQ(gpe_create_graph_tee_with_options(env(), &handle_, &tee, &descriptor, base_.c_str(), 0), 0);
    EXPECT_TRUE(tee == handle_ && descriptor == -1);
  }

  Host host_;
  // mkdtemp fills in the name inside the temporary string, which is copied before it ends. folder_
  // must be declared before base_, which is initialized from it.
  const std::string folder_ = mkdtemp((::testing::TempDir() + "programXXXXXX").data());
  const std::string base_ = folder_ + "/record";
  uint64_t length_ = 0;
};

TEST_F(ProgramPreparation, FailsAtTheFirstSubgraphInThisRuntime) {
  host = nullptr;
  enter_tee_mode();
  VelkorNNGraph* made = nullptr;
  uint32_t container = 0;
  EXPECT_THAT((std::array{gpe_prepare(env(), handle_), gpe_serialize(env(), handle_, nullptr, 0, &length_),
                          gpe_serialize_to_mem(handle_, &container, 0), gpe_get_quant_params_hash(handle_, &length_),
                          gpe_serialize_aux_to_mem(env(), handle_, nullptr, 0, &length_),
                          gpe_prepare_aux_graphs(env(), handle_, base_.c_str(), 0, &made),
                          gpe_load_apirec_and_update(&made, handle_, nullptr, 0, env(), 0, 0)}),
              ::testing::Each(-1));
  // The chain runs 9, 7, 5, so node 9 and subgraph 0 are both the first.
  EXPECT_TRUE(log_.contains("Error preparing CFG node 9"));
  EXPECT_TRUE(log_.contains("Failed to init apirec for subgraph 0"));

  // The first deletion only leaves tee mode.
  EXPECT_EQ(gpe_delete(env(), handle_), 0);
  // 1 + 10 + 100: the failed calls left the chain runnable.
  EXPECT_EQ(amount_added(), 111);
  unload();
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

TEST_F(ProgramPreparation, DealsTheNodesOutToItsThreads) {
  program().preparation().thread_count = 2;
  ASSERT_EQ(gpe_prepare(env(), handle_), 0);
  // The nodes go round the threads in turn, starting with the caller: 0 and 2 stay here, 1 goes to
  // the other.
  EXPECT_EQ(host_.prepared_on.at("a"), std::this_thread::get_id());
  EXPECT_NE(host_.prepared_on.at("bb"), std::this_thread::get_id());
  EXPECT_EQ(host_.prepared_on.at("ccc"), std::this_thread::get_id());
  // Three nodes can occupy three threads at most, so the log must show 4 cut to 3.
  program().preparation().thread_count = 4;
  ASSERT_EQ(gpe_prepare(env(), handle_), 0);
  EXPECT_TRUE(log_.contains("prepare using 3 thread(s)"));
}

TEST_F(ProgramPreparation, LaysTheSubgraphsEndToEnd) {
  std::string direct(6, '-'), contained = direct;
  EXPECT_EQ(gpe_serialize(env(), handle_, nullptr, 0, &length_), 0);
  EXPECT_EQ(length_, 6u);
  EXPECT_EQ(gpe_serialize(env(), handle_, direct.data(), 5, &length_), -1);
  EXPECT_EQ(gpe_serialize(env(), handle_, direct.data(), 6, &length_), 0);
  EXPECT_EQ(direct, "abbccc");
  // The third subgraph starts after a and bb, at 1 + 2.
  EXPECT_EQ(program().chain()[2].record().pickle_offset, 3u);

  uint32_t container = 0;
  ASSERT_EQ(gpe_serialize_to_mem(handle_, &container, 0), 0);
  EXPECT_EQ(gpe_bin_container_get(container, contained.data(), 6, &length_, 0), 0);
  EXPECT_EQ(contained, direct);
  EXPECT_EQ(gpe_bin_container_erase(container), 0);
  // Erasing the program's container must also erase those of its subgraphs.
  EXPECT_TRUE(host_.containers.empty());

  // The hashes 3, 2 and 1 of the nodes 5, 7 and 9, combined by hand.
  uint64_t hash = 0;
  EXPECT_EQ(gpe_get_quant_params_hash(handle_, &hash), 0);
  EXPECT_EQ(hash, 0xFB58C6023E690992u);
}

TEST_F(ProgramPreparation, MakesAndWritesAnAuxiliaryGraphForEachNode) {
  VelkorNNGraph* single = nullptr;
  ASSERT_EQ(gpe_prepare_aux_graphs(env(), handle_, base_.c_str(), 1 << 20, &single), 0) << log_.text();
  // The files are gone once read, which is why the second preparation below fails at node 9.
  EXPECT_TRUE(std::filesystem::is_empty(folder_));
  ASSERT_EQ(gpe_serialize_aux_to_mem(env(), handle_, nullptr, 0, &length_), 0);
  ByteVector blob(length_);
  EXPECT_EQ(gpe_serialize_aux_to_mem(env(), handle_, blob.data(), blob.size() - 1, &length_), -1);
  ASSERT_EQ(gpe_serialize_aux_to_mem(env(), handle_, blob.data(), blob.size(), &length_), 0);
  // After the tag comes the node count, then per node its id, the number of tracked tensors and
  // their ids, the graph's length and its bytes. The 64-bit 7 is the length of "rebuilt", not the
  // node.
  ByteString expected = ByteString().text("PEPG").u32({3, 9, 0}).u64({7}).text("rebuilt");
  expected.u32({7, 2, 0x1F, 0x20}).u64({7}).text("rebuilt").u32({5, 0}).u64({7}).text("rebuilt");
  EXPECT_EQ(blob, expected);

  EXPECT_EQ(gpe_delete_aux_graphs(env(), handle_, nullptr), 0);
  EXPECT_EQ(graphs_alive(), 3);
  EXPECT_EQ(gpe_prepare_aux_graphs(env(), handle_, base_.c_str(), 0, &single), -1);
  EXPECT_TRUE(log_.contains("file not found " + base_ + "_subgraph_9"));
}

TEST_F(ProgramPreparation, RebuildsAProgramThatRunsLikeItsSource) {
  enter_tee_mode();
  ASSERT_EQ(gpe_delete(env(), handle_), 0);
  uint32_t container = 0;
  ASSERT_EQ(gpe_serialize_to_mem(handle_, &container, 0), 0);
  // Node 7 tracks 0x1F and 0x20, so only 0x20 is both tracked and updated.
  const velkor_nn_tensor_update_t updates[] = {{0x20, {}}, {0x21, {}}};
  VelkorNNGraph* other = nullptr;
  // Subgraph 1 is the one to patch, but its container holds just the text bb, where no blob can be
  // located. The count of 3 below shows that nothing of the failed rebuild stays alive.
  EXPECT_EQ(gpe_load_apirec_and_update(&other, handle_, updates, 2, env(), 1, 0), -1);
  EXPECT_TRUE(log_.contains("Error getting blob location for subgraph 1"));
  EXPECT_EQ(graphs_alive(), 3);

  host_.patched_tensors.clear();
  // A real record lets the same call succeed. Its amount of 1 never shows in the sum, as the
  // rebuilt node adds the 7 from its file.
  host_.containers[2] = asText(adder(1).serialize().graph);
  ASSERT_EQ(gpe_load_apirec_and_update(&other, handle_, updates, 2, env(), 1, 0), 0) << log_.text();
  EXPECT_THAT(host_.patched_tensors, ElementsAre(0x20));
  EXPECT_EQ(amount_added(), 111);
  // The source is deleted first, so the rebuilt program has to run without it.
  unload();
  handle_ = other;
  EXPECT_EQ(amount_added(), 9 + 7 + 5);
  EXPECT_STREQ(velkor_nn_get_graph_name(program().chain()[1].graph()), "planned");
}

// A write of weights that graphs read in place looks through the programs for those that run its readers, as a patch of
// another program does here from a thread of its own; a program that a rebuild makes meanwhile is written before that
// look can find it, so it never reads a chain that is being written.
TEST_F(ProgramPreparation, RebuildsAProgramWhileAnotherIsPatched) {
  enter_tee_mode();
  ASSERT_EQ(gpe_delete(env(), handle_), 0);
  GraphWriter patched = adder(1);
  patched.add_aux_record(checksum_record(1));
  const SerializedProgram stored = chain_of({patched}, kAppended).serialize_with_weights_apart();
  const velkor_nn_tagged_arg_t weights = buffer_arg(VELKOR_NN_ARG_TAG_IOVEC_PARAMS_WEIGHTS, keep(stored.weights));
  VelkorNNGraph* other = nullptr;
  ASSERT_EQ(gpe_deserialize_graph(env(), &other, 0, stored.blob.data(), stored.blob.size(), nullptr, 0, &weights, 1,
                                  keep(ByteVector(stored.buffer_size)).data()),
            0)
      << log_.text();
  const uint32_t interface = patched.serialize().interface_numbers.begin()->second;
  const ByteVector patch =
      write_program_patch({PatchWriter(1).replace_pool(1, ByteVector{2}).requantize(interface, {}).serialize()});

  std::atomic<bool> rebuilt = false;
  std::thread patching([&] {
    while (!rebuilt) EXPECT_EQ(gpe_apply_graph_patch(env(), other, patch.data(), patch.size()), 0);
  });
  // The checks in this loop must stay EXPECT: an ASSERT would return with the thread still
  // joinable, and its destructor would end the process.
  for (int i = 0; i < 50; ++i) {
    VelkorNNGraph* made = nullptr;
    EXPECT_EQ(gpe_load_apirec_and_update(&made, handle_, nullptr, 0, env(), 0, 0), 0) << log_.text();
    EXPECT_EQ(gpe_delete(env(), made), 0);
  }
  rebuilt = true;
  // The thread patches other until it sees the flag, so other may be deleted only after the join.
  patching.join();
  EXPECT_EQ(gpe_delete(env(), other), 0);
}

}  // namespace
}  // namespace vrek::testing
