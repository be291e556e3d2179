// One context binary, loaded through the Vrek API and through the transport.

#include <gmock/gmock.h>

#include <array>

#include "sim/compute_resource.h"
#include "testing/api/api_client.h"
#include "testing/context/context_writer.h"
#include "testing/host/context.h"
#include "testing/log_capture.h"
#include "testing/ops/test_ops.h"
#include "testing/writer/graph_writer.h"

namespace vrek::testing {
namespace {

// Both doors place the graph in the window of VTCM that its binary gives.
TEST(Doors, PlaceAGraphWhereItsBinarySays) {
  const LogCapture quiet;
  const TensorSpec codes{"fB", {1, 1, 1, 4}};
  std::ptrdiff_t placed = -1;
  const Probe locate([&](const Probe::Call& call) {
    placed = reinterpret_cast<const uint8_t*>(call.graph.vtcm().data()) - sim::vtcm().data();
  });
  GraphWriter graph;
  graph.variable({"FB", {1, 1, 1, 1024}});
  locate.add_to(graph);
  graph.output(graph.op("Nop@t*2", codes, {graph.input(codes)}));
  ContextContents contents;
  daxel::blob::GraphMetadata& entry = contents.addGraph("placed", graph.serialize());
  entry.vtcmOffset = 4096;
  entry.vtcmTotalSize = 1 << 20;
  const std::vector<uint8_t> binary = makeContextBinary(contents);

  ApiClient client;
  ASSERT_EQ(client.load(binary, "placed"), 0u);
  std::array<uint8_t, 4> in{1, 2, 3, 4}, out{};
  ClientTensor input{VREK_DATATYPE_UFIXED_POINT_8, {1, 1, 1, 4}, std::as_writable_bytes(std::span(in))};
  ClientTensor output{VREK_DATATYPE_UFIXED_POINT_8, {1, 1, 1, 4}, std::as_writable_bytes(std::span(out))};
  ASSERT_EQ(client.execute(input, output), 0u);
  EXPECT_EQ(placed, 4096) << "through the Vrek API";
  client.unload();

  placed = -1;
  const host::Context context(binary);
  ASSERT_EQ(context.prepare("placed").execute(), 0u);
  EXPECT_EQ(placed, 4096) << "through the transport";
}

}  // namespace
}  // namespace vrek::testing
