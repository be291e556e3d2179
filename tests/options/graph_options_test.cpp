/*
 * Checks how GraphOptions lists, parses, formats and looks up its options by name. Values go in as
 * text through set_by_name and come back as text through get_by_name or list_all, so a difference
 * between the two shows the conversion that the option's kind applies. Each test starts from a
 * default-constructed object, whose listing also serves as the baseline for what must not change.
 */
#include "options/graph_options.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace kivra {
namespace {

using NamedValue = GraphOptions::NamedValue;

// The starting text is no expected value, so a getter that reports success without writing fails
// the caller's comparison.
std::string get(const GraphOptions& options, const char* name) {
  std::string value = "untouched";
  EXPECT_EQ(options.get_by_name(name, value), GraphOptions::kOk) << name;
  return value;
}

TEST(GraphOptions, ListsEveryOptionInOrderWithItsDefault) {
  const std::pair<size_t, NamedValue> landmarks[] = {
      {0, {"O", "2"}},
      {16, {"seq_sf_tiebreak_list", "io_dist,branch_size,name"}},
      {53, {"seq_sf_mlh_svf_max_tcm_ratio", "0.970000"}},
      {104, {"seq_cbs_min_eligible_ops", "-1"}},
      {203, {"perf_hysteresis", "1"}},
      {251, {"largest_memory_alloc_size", "4294967040"}},
      {255, {"P", "0"}},
      {270, {"op_registry_list", "core,test,Qu16_h8w4d32"}},
      {334, {"serialization_method", "IN_MEMORY_FILE_OUT"}},
      {412, {"dulmar_bounding_dulmar_freq_mhz", "1747.199951"}},
      {441, {"sim_nsp_placement", "0,1,2,3,4,5,6,7"}},
      {459, {"dulmar_type", ""}},
      {523, {"sim_db_write_mc_factor", "1.000000"}},
  };
  const auto listed = GraphOptions().list_all();
  // Stops the test on a wrong size, since the landmarks index up to 523.
  ASSERT_EQ(listed.size(), 524u);
  for (const auto& [index, expected] : landmarks) EXPECT_EQ(listed[index], expected);
}

// Text that does not parse is no error: setting succeeds and a number reads 0. Integers take 0x as
// hex and a leading 0 as octal, and 32-bit ones keep the low half, so 4294967297 reads 1. A huge
// number saturates at 64 bits first, which leaves -1. op_debug reads 1 for 4294967296, so it is
// tested before any narrowing. 16777217 survives in sim_core_freq but rounds to 16777216 in single
// precision. In sim_nsp_placement an empty item reads 0, and the second one adds nothing.
TEST(GraphOptions, ParsesAndFormatsByKind) {
  const struct {
    const char *name, *set, *read;
  } cases[] = {
      {"O", "0x10", "16"},
      {"O", "010", "8"},
      {"O", " 12abc", "12"},
      {"O", "", "0"},
      {"O", "4294967297", "1"},
      {"O", "99999999999999999999999", "-1"},
      {"num_nsps", "-1", "4294967295"},
      {"op_debug", "4294967296", "1"},
      {"memory_alloc_limit", "2147483648", "2147483648"},
      {"memory_alloc_limit", "0x100000001", "4294967297"},
      {"memory_alloc_limit", "-1", "-1"},
      {"op_debug", "1.0", "1"},
      {"perf_hysteresis", "true", "0"},
      {"sim_core_freq", "1e20", "100000000000000000000.000000"},
      {"sim_core_freq", "16777217", "16777217.000000"},
      {"sim_default_cost", "16777217", "16777216.000000"},
      {"sim_payload_factor", "x", "0.000000"},
      {"sched_regions_list", " 1,,2,", " 1,,2,"},
      {"op_registry_list", ",,a,, b,", ",a, b"},
      {"op_registry_list", ",", ""},
      {"sim_nsp_placement", ",1,0x10,,-1", "0,1,16,4294967295"},
      {"sim_nsp_placement", "", ""},
      {"dulmar_type", "bg", "bg"},
      {"dulmar_type", "BG", "unknown_option_value"},
      {"serialization_method", "", ""},
  };
  for (const auto& [name, set, read] : cases) {
    GraphOptions options;
    EXPECT_EQ(options.set_by_name(name, set), GraphOptions::kOk);
    EXPECT_EQ(get(options, name), read) << name << " = " << set;
  }
}

TEST(GraphOptions, SettingChangesOnlyTheNamedField) {
  GraphOptions options;
  options.set_by_name("vtcm_total_kb", "512");
  EXPECT_EQ(options.vtcm_total_kb, 512);

  auto expected = GraphOptions().list_all();
  // 239 is this option's place in the listing, so an option added before it moves this index as
  // well as the later landmarks.
  expected[239] = {"vtcm_total_kb", "512"};
  EXPECT_EQ(options.list_all(), expected);
}

TEST(GraphOptions, UnknownNamesFailAndAreLogged) {
  vrek::testing::LogCapture log(VELKOR_LOG_DEBUG);
  GraphOptions options;
  std::string value = "untouched";
  // "P" exists and "vtcm" begins the name of a real option, so neither a match that ignores case
  // nor one by prefix would pass.
  EXPECT_EQ(options.set_by_name("p", "1"), GraphOptions::kUnknownOption);
  EXPECT_EQ(options.get_by_name("vtcm", value), GraphOptions::kUnknownOption);

  EXPECT_EQ(value, "untouched");
  EXPECT_EQ(options.list_all(), GraphOptions().list_all());
  // The numbers between the colons are part of the text compared, so a change to them in the log
  // breaks this test.
  for (const char* line : {":83:Setting option <p> to <1>\n", ":92::ERROR:Option p not found\n",
                           ":122:Getting option <vtcm>\n", ":131:WARNING:Option vtcm not found\n"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
}

}  // namespace
}  // namespace kivra
