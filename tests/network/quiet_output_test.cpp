// What the library writes to standard error of its own accord: nothing at the usual log level, its debug lines once a
// log asks for them.
#include <gtest/gtest.h>

#include <vrek/interface.h>

#include <span>
#include <string>

#include "examples/fashion/prepare.h"
#include "testing/api/api_client.h"

namespace vrek::testing {
namespace {

const VrekInterface_Functions_t& api() {
  const VrekInterface_t** providers = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(VrekInterface_getProviders(&providers, &count), VREK_SUCCESS);
  return providers[0]->functions;
}

// Makes a backend that logs to `log`, loads the example's context binary into it and classifies one picture, taking
// what reaches the file descriptor of standard error meanwhile.
std::string standardErrorOfARun(const std::vector<uint8_t>& binary, Vrek_LogHandle_t log = {}) {
  fashion::Image image;
  image.fill(0.5f);
  fashion::Scores scores{};
  ClientTensor input{VREK_DATATYPE_FLOAT_32,
                     {1, fashion::kImageSide, fashion::kImageSide, 1},
                     std::as_writable_bytes(std::span(image))};
  ClientTensor output{
      VREK_DATATYPE_FLOAT_32, {1, 1, 1, fashion::kClassCount}, std::as_writable_bytes(std::span(scores))};

  ::testing::internal::CaptureStderr();
  {
    ApiClient client({}, log);
    EXPECT_EQ(client.load(binary, fashion::kGraphName), VREK_SUCCESS);
    EXPECT_EQ(client.execute(input, output), VREK_SUCCESS);
  }
  return ::testing::internal::GetCapturedStderr();
}

TEST(QuietOutput, NothingReachesStandardErrorUnlessALogAsksForDebugLines) {
  const std::vector<uint8_t> binary = fashion::prepare_context_binary(fashion::read_model(FASHION_WEIGHTS));
  EXPECT_EQ(standardErrorOfARun(binary), "");

  // A log without a callback sends what its level lets through to the platform's debug output, here standard error.
  Vrek_LogHandle_t log = nullptr;
  ASSERT_EQ(api().logCreate(nullptr, VREK_LOG_LEVEL_DEBUG, &log), VREK_SUCCESS);
  const std::string debug = standardErrorOfARun(binary, log);
  ASSERT_EQ(api().logFree(log), VREK_SUCCESS);
  EXPECT_NE(debug.find("getChipFamilyId returns cachedChipFamilyId: 105"), std::string::npos) << debug;

  EXPECT_EQ(standardErrorOfARun(binary), "");
}

}  // namespace
}  // namespace vrek::testing
