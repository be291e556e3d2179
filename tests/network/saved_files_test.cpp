// The files that the example saves load through each door that the README shows, in the README's own words, and give
// the scores that the API gives for the binary that never left memory.
#include <gtest/gtest.h>
#include <unistd.h>
#include <velkor/velkor_nn.h>
#include <vrek/interface.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "examples/fashion/prepare.h"
#include "testing/api/api_client.h"
#include "testing/host/context.h"
#include "testing/log_capture.h"
#include "tests/network/readme_doors.h"

namespace vrek::testing {
namespace {

using fashion::Image;
using fashion::Scores;

// The stream's state is not checked: a file that cannot be opened reads as an empty vector, and
// the caller's own assertions are what notice it.
ByteVector read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

// A grey picture, a gradient and noise: pictures whose scores differ from one another.
std::vector<Image> pictures() {
  // The seed is fixed, so each call gives the same three pictures in the same order. The tests
  // rely on that when they compare their scores with those of the suite's set-up, position by
  // position.
  std::vector<Image> images(3);
  images[0].fill(0.5f);
  for (size_t i = 0; i < images[1].size(); ++i) images[1][i] = static_cast<float>(i % fashion::kImageSide) / 27;
  std::mt19937 random(7);
  std::ranges::generate(images[2], [&] { return std::uniform_real_distribution<float>(0, 1)(random); });
  return images;
}

// The scores to compare with are worked out once for the suite, from a binary prepared in memory,
// while the tests read the files in the folder. Comparisons are exact, with no tolerance.
class SavedFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Of its own, so that programs that run at the same time do not share it.
    folder_ = new std::filesystem::path(std::filesystem::path(::testing::TempDir()) /
                                        ("saved_fashion_" + std::to_string(getpid())));
    // Both pointers are set before the first ASSERT, which returns from this function when it
    // fails, so TearDownTestSuite can still follow them.
    expected_ = new std::vector<Scores>();
    // The fixture's own capture lives only as long as a test's object, so the set-up needs one for
    // itself.
    const LogCapture quiet;
    const fashion::Model model = fashion::read_model(FASHION_WEIGHTS);
    fashion::save_prepared(model, *folder_);

    ApiClient client;
    const ByteVector binary = fashion::prepare_context_binary(model);
    ASSERT_EQ(client.load(binary, fashion::kGraphName), VREK_SUCCESS);
    // A copy, because as_writable_bytes takes no span of const elements.
    for (Image image : pictures()) {
      Scores scores{};
      ClientTensor input{VREK_DATATYPE_FLOAT_32,
                         {1, fashion::kImageSide, fashion::kImageSide, 1},
                         std::as_writable_bytes(std::span(image))};
      ClientTensor output{
          VREK_DATATYPE_FLOAT_32, {1, 1, 1, fashion::kClassCount}, std::as_writable_bytes(std::span(scores))};
      ASSERT_EQ(client.execute(input, output), VREK_SUCCESS);
      expected_->push_back(scores);
    }
  }

  static void TearDownTestSuite() {
    std::filesystem::remove_all(*folder_);
    delete folder_;
    delete expected_;
  }

  static ByteVector saved(const char* name) { return read_file(*folder_ / name); }

  static inline std::filesystem::path* folder_ = nullptr;
  static inline std::vector<Scores>* expected_ = nullptr;
  const LogCapture quiet_;
};

// Without this, a door that ignored its input could pass the other tests by giving one answer
// three times.
TEST_F(SavedFiles, TheScoresDifferFromPictureToPicture) {
  ASSERT_EQ(expected_->size(), 3u);
  EXPECT_NE((*expected_)[0], (*expected_)[1]);
  EXPECT_NE((*expected_)[1], (*expected_)[2]);
}

TEST_F(SavedFiles, TheContextBinaryRunsThroughTheApi) {
  const ByteVector binary = saved(fashion::kBinaryFile);
  std::vector<Scores> scores;
  for (Image image : pictures()) {
    // The new element's memory is filled before the next emplace_back can move the vector's
    // storage.
    ASSERT_EQ(readme_api_scores(binary.data(), binary.size(), image.data(), scores.emplace_back().data()), 0u);
  }
  EXPECT_EQ(scores, *expected_);
}

// The status comes from the reader of context binaries, and <vrek/error.h> does not list it.
TEST_F(SavedFiles, ABinaryOfAnotherLengthFailsWithAStatusThatHasNoMessage) {
  ByteVector binary = saved(fashion::kBinaryFile);
  const VrekInterface_t** providers = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(VrekInterface_getProviders(&providers, &count), VREK_SUCCESS);
  const VrekInterface_Functions_t& api = providers[0]->functions;
  Vrek_BackendHandle_t backend = {};
  ASSERT_EQ(api.backendCreate({}, nullptr, &backend), VREK_SUCCESS);
  const size_t size = binary.size();
  // The extra byte keeps the longer length inside the buffer. The size is taken beforehand, so the
  // lengths tried are one below and one above that of the file.
  binary.push_back(0);
  for (const size_t length : {size - 1, size + 1}) {
    Vrek_ContextHandle_t context = {};
    const Vrek_ErrorHandle_t status =
        api.contextCreateFromBinary(backend, {}, nullptr, binary.data(), length, &context, {});
    EXPECT_EQ(status, 30010u) << length;
    EXPECT_EQ(context, nullptr);
    // Starts as something other than null, so that the null expected below must have been written
    // by the call.
    const char* text = "";
    EXPECT_EQ(api.errorGetMessage(status, &text), VREK_ERROR_INVALID_ERROR_HANDLE);
    EXPECT_EQ(text, nullptr);
  }
  EXPECT_EQ(api.backendFree(backend), VREK_SUCCESS);
}

TEST_F(SavedFiles, TheGraphRunsThroughTheGraphRuntime) {
  const ByteVector graph = saved(fashion::kGraphFile);
  std::vector<Scores> scores;
  for (Image image : pictures()) {
    ASSERT_EQ(readme_graph_scores(graph.data(), graph.size(), image.data(), scores.emplace_back().data()), 0);
  }
  EXPECT_EQ(scores, *expected_);
}

TEST_F(SavedFiles, TheContextBinaryRunsThroughTheHostTransport) {
  namespace host = testing::host;
  const ByteVector binary = saved(fashion::kBinaryFile);
  std::vector<Scores> scores;
  {
    // The execution is declared after its context and is therefore destroyed before it.
    const host::Context context(binary);
    const host::Execution execution = context.prepare("fashion");
    for (const Image& image : pictures()) {
      std::ranges::copy(image, execution.input<float>().begin());
      ASSERT_EQ(execution.execute(), 0u);
      Scores next;
      // One execution serves all the pictures, so its output is copied out before the next run.
      std::ranges::copy(execution.output<float>(), next.begin());
      scores.push_back(next);
    }
  }
  EXPECT_EQ(scores, *expected_);
}

}  // namespace
}  // namespace vrek::testing
