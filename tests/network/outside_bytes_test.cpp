// Bytes that a file's author chose reach the log printable: a graph whose op names hold control bytes, or a very long
// name, is refused, and the line that the log callback gets shows those bytes escaped and the long name cut.
#include <gmock/gmock.h>
#include <velkor/velkor_nn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/writer/graph_writer.h"

namespace vrek::testing {
namespace {

std::vector<std::string> lines;

void keep(int32_t, const char* format, va_list args) {
  char text[2048];
  std::vsnprintf(text, sizeof text, format, args);
  lines.emplace_back(text);
}

// The lines that loading a graph of one op, named `name`, gives.
std::vector<std::string> linesOfLoading(const std::string& name) {
  const TensorSpec values{"fB", {1, 1, 1, 32}};
  GraphWriter writer;
  writer.output(writer.op(name, values, {writer.input(values)}));
  const SerializedGraph serialized = writer.serialize();

  lines.clear();
  velkor_nn_set_log_callback(keep);
  velkor_nn_env_t env = 0;
  EXPECT_EQ(velkor_nn_open(nullptr, &env), 0);
  VelkorNNGraph* graph = nullptr;
  EXPECT_NE(velkor_nn_deserialize_graph(env, &graph, 0, serialized.graph.data(),
                                        static_cast<uint32_t>(serialized.graph.size()), nullptr, 0, nullptr, 0),
            0);
  EXPECT_EQ(velkor_nn_close(env), 0);
  velkor_nn_set_log_callback(nullptr);
  return lines;
}

TEST(OutsideBytes, NamesFromAGraphReachTheLogEscapedAndCut) {
  const std::string long_name = std::string(300, 'A') + "@fB*2";
  const struct {
    std::string name;
    std::string quoted;
  } cases[] = {
      {"\x1b[2sub_op@fB*2", "\\x1b[2sub_op@fB*2"},
      {"Tab\tNew\nline\x7f\xc3\xa9@fB*2", "Tab\\x09New\\x0aline\\x7f\\xc3\\xa9@fB*2"},
      {long_name, std::string(256, 'A') + "..."},
  };
  for (const auto& [name, quoted] : cases) {
    const std::vector<std::string> logged = linesOfLoading(name);
    EXPECT_THAT(logged, ::testing::Contains("deserializer:892::ERROR:Co deserialization failed: op [" + quoted +
                                            "] not found\n"));
    for (const std::string& text : logged) {
      EXPECT_THAT(text, ::testing::Not(::testing::ContainsRegex("[\x01-\x09\x0b-\x1f\x7f]"))) << text;
      EXPECT_LT(text.size(), 400U) << text;
    }
  }
}

}  // namespace
}  // namespace vrek::testing
