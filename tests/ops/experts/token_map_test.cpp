/*
 * Runs the token map ops on small hand-made tensors and compares their output words with expected
 * ones. A map has one row of int32 words per expert: a negative header packing the expert and its
 * entry count, then entries packing a token with the position k at which it chose the expert, then
 * -1 as fill. Small wrappers (build_map, copy_row, count_row, chunk_row) turn plain arguments into
 * an op run, while header and entry compute the expected words. Refused inputs are checked by
 * status.
 */
#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"

namespace vrek::testing::token_map_cases {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr int32_t kEmpty = -1;
constexpr int32_t kUnsupportedStatus = 7;

// Both fields are stored plus one and the sum is negated, so header(0, 2) is -(65536 + 3) =
// -65539. With expert and count at zero or above the result is at most -65537, so a header cannot
// be mistaken for the -1 that marks an empty word.
int32_t header(int32_t expert, int32_t count) { return -(((expert + 1) << 16) + count + 1); }
// The shift binds before the or: entry(3, 1) is 65536 + 3 = 65539. The token must stay below
// 65536, or its upper bits would run into k.
int32_t entry(int32_t token, int32_t k) { return k << 16 | token; }

HostTensor words(Dims dims, const std::vector<int32_t>& values) {
  return HostTensor::from_values({"fi", std::move(dims)}, std::vector<double>(values.begin(), values.end()));
}

std::vector<int32_t> words_of(const HostTensor& tensor) { return tensor.storage_as<int32_t>(); }

// The indices are laid out token by token with top_k choices each, so their number must be tokens
// * top_k. The output gets one row of row_len words per expert, header included.
OpRun build_map(const std::vector<int32_t>& indices, uint32_t tokens, uint32_t top_k, uint32_t experts,
                uint32_t row_len, uint32_t slices = 1) {
  return run_op("MoeBuildTokenMapAll@fi.t", {{"fi", {1, 1, experts, row_len}}}, {words({1, 1, tokens, top_k}, indices)},
                {.slices = slices});
}

TEST(TokenMapTest, BuildsTheRowsOfEveryExpert) {
  const OpRun run = build_map({2, 0, 0, 3, 2, -1}, 3, 2, 4, 4);
  ASSERT_EQ(run.status, 0);
  // The first two rows of numbers are written out rather than built with header(), which checks
  // the packing independently. Token 0 chose {2, 0}, so it appears in expert 0's row with k = 1
  // and in expert 2's row with k = 0.
  EXPECT_THAT(words_of(run.output()), ElementsAre(-(1 << 16) - 3, (1 << 16) | 0, 1, -1,     //
                                                  -(2 << 16) - 1, -1, -1, -1,               //
                                                  -(3 << 16) - 3, 0, 2, -1,                 //
                                                  -(4 << 16) - 2, (1 << 16) | 1, -1, -1));  //
}

TEST(TokenMapTest, SkipsWhatNamesNoExpertAndKeepsWhatFits) {
  // Expert 1 is chosen by five tokens and token 1 names it twice; 7 and -5 name no expert.
  const OpRun run = build_map({1, 7, 1, 1, -5, 1, 1, 0, 1, 1}, 5, 2, 2, 4);
  ASSERT_EQ(run.status, 0);
  // Expert 1 is named seven times, but a row of four words has room for three entries. The header
  // counts the three that were stored, not the seven found, and they are the first in token order,
  // then k order.
  EXPECT_THAT(words_of(run.output()), ElementsAre(header(0, 1), entry(3, 1), kEmpty, kEmpty,  //
                                                  header(1, 3), entry(0, 0), entry(1, 0), entry(1, 1)));
}

TEST(TokenMapTest, ARowOfTwoWordsHoldsOneEntry) {
  const OpRun run = build_map({1, 0, 1}, 3, 1, 2, 2);
  ASSERT_EQ(run.status, 0);
  // Tokens 0 and 2 both choose expert 1, and the earlier token keeps the single place.
  EXPECT_THAT(words_of(run.output()), ElementsAre(header(0, 1), entry(1, 0), header(1, 1), entry(0, 0)));
}

TEST(TokenMapTest, MapsWithoutTokensHaveOnlyHeaders) {
  const OpRun run = build_map({}, 0, 2, 2, 3);
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(words_of(run.output()), ElementsAre(header(0, 0), kEmpty, kEmpty, header(1, 0), kEmpty, kEmpty));
}

TEST(TokenMapTest, RefusesRowsAndSizesThatTheFormatCannotHold) {
  const LogCapture log;
  EXPECT_EQ(build_map({0}, 1, 1, 2, 1).status, kUnsupportedStatus);
  EXPECT_TRUE(log.contains("MoeBuildTokenMapAll: row_len=1 too small for header+entries"));
  // Token 65536 would keep only its low bits and land on token 0.
  EXPECT_EQ(build_map(std::vector<int32_t>(65537, 0), 65537, 1, 1, 4).status, kUnsupportedStatus);
  // One expert more than the 32766 accepted below is refused, even though the row length and the
  // token are valid.
  EXPECT_EQ(build_map({0}, 1, 1, 32767, 2).status, kUnsupportedStatus);
  // What the fields hold at their limits is built: the last of 65536 tokens, 32766 experts, rows of 65535 words.
  std::vector<int32_t> last_token(65536, -1);
  // Only the last token chooses expert 0, so its entry is 65535, the largest value that the low 16
  // bits can hold.
  last_token.back() = 0;
  const OpRun most_tokens = build_map(last_token, 65536, 1, 1, 4);
  ASSERT_EQ(most_tokens.status, 0);
  EXPECT_THAT(words_of(most_tokens.output()), ElementsAre(header(0, 1), entry(65535, 0), kEmpty, kEmpty));
  const OpRun most_experts = build_map({32765}, 1, 1, 32766, 2);
  ASSERT_EQ(most_experts.status, 0);
  const std::vector<int32_t> last_rows = words_of(most_experts.output());
  EXPECT_THAT(std::vector(last_rows.end() - 4, last_rows.end()),
              ElementsAre(header(32764, 0), kEmpty, header(32765, 1), entry(0, 0)));
  // A row of 65535 words has room for 65534 entries, and that count plus one is 65535, which still
  // fits the header's low 16 bits.
  const OpRun longest = build_map({0}, 1, 1, 1, 65535);
  ASSERT_EQ(longest.status, 0);
  const std::vector<int32_t> long_row = words_of(longest.output());
  EXPECT_THAT(std::vector(long_row.begin(), long_row.begin() + 3), ElementsAre(header(0, 1), entry(0, 0), kEmpty));
  EXPECT_EQ(long_row.back(), kEmpty);
  EXPECT_EQ(run_op("MoeBuildTokenMapAll@fi.t", {{"fi", {1, 1, 2, 4}}},
                   {HostTensor::from_values({"fB", {1, 1, 3, 2}}, {0, 1, 0, 1, 0, 1})})
                .status,
            kUnsupportedStatus);
}

TEST(TokenMapTest, SlicesBuildTheSameMap) {
  std::vector<int32_t> indices;
  // The second choice alternates between 0 and 3, so experts 0 and 3 are each named 28 times and
  // overflow the 11 entries of a row, while the others get 8 and leave fill. Slices must therefore
  // agree both on which entries are kept and on where the fill begins.
  for (int32_t t = 0; t < 40; ++t) indices.insert(indices.end(), {t % 5, (3 * t + 1) % 6 - 1});
  const OpRun whole = build_map(indices, 40, 2, 5, 12);
  ASSERT_EQ(whole.status, 0);
  // The engine dispatches at most 11 slices; the last of them finds nothing left.
  for (const uint32_t slices : {2u, 11u}) {
    const OpRun sliced = build_map(indices, 40, 2, 5, 12, slices);
    ASSERT_EQ(sliced.status, 0);
    EXPECT_EQ(words_of(sliced.output()), words_of(whole.output())) << slices << " slices";
  }
}

// The id is a double so that the same helper can pass an integer or, with another id_type, a
// fractional one.
OpRun copy_row(const HostTensor& map, double id, uint32_t out_len, const char* id_type = "fi") {
  return run_op("MoeTokenMapRow@fi.t*2", {{"fi", {1, 1, 1, out_len}}},
                {map, HostTensor::from_values({id_type, {1, 1, 1, 1}}, {id})});
}

TEST(TokenMapTest, CopiesOneExpertsRow) {
  const HostTensor map = words({1, 1, 3, 3}, {header(0, 1), 5, -1, header(1, 2), 3, 4, header(2, 0), -1, -1});
  EXPECT_THAT(words_of(copy_row(map, 1, 3).output()), ElementsAre(header(1, 2), 3, 4));
  // Id 3 is past the map's three rows and yields an empty row that still names expert 3, whereas
  // the negative id below yields fill without a header.
  EXPECT_THAT(words_of(copy_row(map, 3, 3).output()), ElementsAre(header(3, 0), -1, -1));
  EXPECT_THAT(words_of(copy_row(map, -1, 2).output()), ElementsAre(-1, -1));
  EXPECT_THAT(words_of(copy_row(map, 1, 5).output()), ElementsAre(header(1, 2), 3, 4, -1, -1));
  // Copying does not adjust the header: it still counts two entries although the shorter output
  // holds one. The longer output above is filled up with -1.
  EXPECT_THAT(words_of(copy_row(map, 1, 2).output()), ElementsAre(header(1, 2), 3));
  // A fractional id is cut to its whole part, so 2.7 selects row 2 and not row 3.
  EXPECT_THAT(words_of(copy_row(map, 2.7, 3, "ff").output()), ElementsAre(header(2, 0), -1, -1));
}

OpRun count_row(const HostTensor& row, double fallback) {
  return run_op("MoeTokenMapCount@fi.t*2", {{"fi", {1, 1, 1, 1}}},
                {row, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {fallback})});
}

TEST(TokenMapTest, CountsTheEntriesOfARow) {
  // This is header(3, 5) written out: expert 3 with five entries.
  const int32_t five = -(((3 + 1) << 16) + 6);
  const std::vector<int32_t> listed = {five, 1, 2, 3, 4, 5, -1, -1};
  EXPECT_THAT(words_of(count_row(words({1, 1, 1, 8}, listed), 0).output()), ElementsAre(5));
  // The header claims five entries but only three words follow it, so the count is limited to what
  // the row can hold.
  EXPECT_THAT(words_of(count_row(words({1, 1, 1, 4}, {five, 1, 2, 3}), 0).output()), ElementsAre(3));
  const HostTensor headless = words({1, 1, 1, 8}, {0, 1, 2, 3, 4, 5, 6, 7});
  // The first word is 0, not a negative header, so the fallback decides. A fallback of 3 is taken
  // as it is; zero, a negative one and one beyond the row all give the full eight words.
  for (const auto& [fallback, count] : std::vector<std::pair<double, int32_t>>{{3, 3}, {0, 8}, {-2, 8}, {20, 8}}) {
    EXPECT_THAT(words_of(count_row(headless, fallback).output()), ElementsAre(count)) << fallback;
  }
  // Eight bytes are not eight words.
  EXPECT_EQ(count_row(HostTensor::from_codes({"fB", {1, 1, 1, 8}}, {0, 1, 2, 3, 4, 5, 6, 7}), 3).status,
            kUnsupportedStatus);
}

// Start and size count entries, not words, so start 0 means the word right after the header.
OpRun chunk_row(const HostTensor& row, int32_t start, int32_t size, uint32_t out_len) {
  return run_op("MoeTokenMapChunk@fi.t*3", {{"fi", {1, 1, 1, out_len}}},
                {row, HostTensor::scalar(start), HostTensor::scalar(size)});
}

TEST(TokenMapTest, CutsChunksOutOfARow) {
  std::vector<int32_t> listed = {header(7, 10)};
  for (int32_t t = 0; t < 10; ++t) listed.push_back(100 + t);
  listed.push_back(-1);
  const HostTensor row = words({1, 1, 1, 12}, listed);
  // The chunk gets a header of its own with the same expert and the new count: -((8 << 16) + 5) is
  // header(7, 4).
  EXPECT_THAT(words_of(chunk_row(row, 4, 4, 8).output()),
              ElementsAre(-((8 << 16) + 5), 104, 105, 106, 107, -1, -1, -1));
  EXPECT_THAT(words_of(chunk_row(row, 8, 4, 4).output()), ElementsAre(header(7, 2), 108, 109, -1));
  EXPECT_THAT(words_of(chunk_row(row, 12, 4, 3).output()), ElementsAre(header(7, 0), -1, -1));
  // Nine entries are asked for but the output has room for two, and here the header says 2, unlike
  // a copied row, which keeps its old count.
  EXPECT_THAT(words_of(chunk_row(row, 0, 9, 3).output()), ElementsAre(header(7, 2), 100, 101));
  EXPECT_THAT(words_of(chunk_row(row, -3, -1, 3).output()), ElementsAre(header(7, 0), -1, -1));
  // A negative start counts as 0 and does not shorten the chunk: both requested entries arrive. A
  // negative size, as above, gives an empty chunk.
  EXPECT_THAT(words_of(chunk_row(row, -3, 2, 4).output()), ElementsAre(header(7, 2), 100, 101, -1));
}

TEST(TokenMapTest, TheHintPassesTheChoicesOn) {
  const HostTensor choices = words({1, 1, 2, 2}, {3, -1, 0, 2});
  for (const char* signature : {"*ExpertHint@fi*3", "*ExpertHint@Fi*2.fi"}) {
    // Character 12 is the first one after the @, which tells the two signatures apart and picks
    // the matching type for output and choices.
    const OpRun run = run_op(signature, {{signature[12] == 'F' ? "Fi" : "fi", {1, 1, 2, 2}}},
                             {choices.as({signature[12] == 'F' ? "Fi" : "fi", {1, 1, 2, 2}}),
                              HostTensor::scalar(int32_t{4}).as({"fi", {1, 1, 1, 1}})});
    ASSERT_EQ(run.status, 0) << signature;
    EXPECT_THAT(words_of(run.output()), ElementsAre(3, -1, 0, 2));
  }
  // An output smaller than the choices is refused, not written past its end.
  EXPECT_EQ(
      run_op("*ExpertHint@fi*3", {{"fi", {1, 1, 1, 2}}}, {choices, HostTensor::from_values({"fi", {1, 1, 1, 1}}, {4})})
          .status,
      kShapeMismatch);
  const OpRun scalar = run_op("*ExpertHint@fi*2.ni", {{"fi", {1, 1, 2, 2}}}, {choices, HostTensor::scalar(int32_t{4})});
  EXPECT_THAT(words_of(scalar.output()), ElementsAre(3, -1, 0, 2));
}

}  // namespace
}  // namespace vrek::testing::token_map_cases
