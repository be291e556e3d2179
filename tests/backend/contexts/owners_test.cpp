// The client of the C functions and a backend share the process's graphs, and each door frees only its owner's: the
// client's deletes, of one graph or of all, and its loads under a taken id, leave the core graphs of a backend's
// context, and the context's free leaves the client's graphs.

#include <numeric>

#include "context_fixture.h"
#include "testing/harness/loaded_graph.h"

namespace vrek::daxel {
namespace {

using GraphOwners = ContextTest;

TEST_F(GraphOwners, TheClientsDoorsLeaveTheBackendsGraphsAndTheBackendsLeaveTheClients) {
  ASSERT_EQ(load(twoGraphs()), 0);
  const uint32_t coreId = graph(0).coreGraph;
  VelkorNNGraph* const core = Router::core(graph(0));
  ASSERT_NE(core, nullptr);

  VelkorNNGraph* found = nullptr;
  ASSERT_EQ(velkor_nn_get_graph_from_id(0, &found, coreId), 0);
  EXPECT_EQ(found, core);
  EXPECT_EQ(velkor_nn_delete(0, found), -1) << "a backend's graph";
  EXPECT_EQ(velkor_nn_delete(0, nullptr), 0);
  EXPECT_EQ(Router::core(graph(0)), core);
  EXPECT_NE(Router::core(graph(1)), nullptr);

  // Neither a load under the id nor the address that a load takes is the backend's graph's.
  testing::LoadedGraph client(addingGraph(7).serialize());
  ASSERT_EQ(client.load_status(), 0);
  EXPECT_NE(client.handle(), core);
  VelkorNNGraph* replacing = nullptr;
  EXPECT_EQ(velkor_nn_init(client.env(), &replacing, coreId, nullptr, 0), -1);
  EXPECT_EQ(Router::core(graph(0)), core);

  EXPECT_EQ(run(1), 0);
  EXPECT_EQ(run(5), 0);
  EXPECT_EQ(free(), 0);

  std::vector<double> codes(kCodeCount);
  std::iota(codes.begin(), codes.end(), 0.0);
  testing::Bindings io = client.bind({testing::HostTensor::from_codes({"fB", {1, 1, 1, kCodeCount}}, codes)});
  ASSERT_EQ(client.execute(io), 0) << "the client's graph outlives the backend's free";
  EXPECT_EQ(io.read_outputs()[0].codes()[0], 7);
}

}  // namespace
}  // namespace vrek::daxel
