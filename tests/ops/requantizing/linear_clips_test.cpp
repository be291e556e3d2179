// The linear clips, on the records that the host prepares for them: from one encoding to another across widths and
// layouts, with a clamp folded in, over step ratios from 2^-20 up to the largest that each record's multiplier holds,
// zero points at both ends of the codes and codes over their whole range, against a double-precision formula; and
// the conversions between widths for the encodings that they are made for, where they must be exact.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing/harness/inspector.h"
#include "testing/layers/requantize.h"
#include "testing/registered_variants.h"
#include "tests/ops/requantizing/table_rows.h"

namespace vrek::testing {
namespace linear_clips {

// How the row chooses the output's encoding from the input's.
enum class Encodings {
  kAny,       // any step ratio and zeros
  kSame,      // the input's own
  kFiner256,  // steps 256 times apart, the zero scaled with them
};

struct Clip {
  const char* name;
  const char* pattern;
  // The ratios below this one; the record's multiplier holds no larger one.
  double ratio_limit;
  // What the op's stated rounding allows: some codes, and a share of the distance from the output's zero for
  // multipliers of few bits.
  double codes;
  double relative;
  bool clamps;  // whether the variant applies the record's range
  Encodings encodings = Encodings::kAny;
  // Whether equal encodings are copied, clamp or not, since a patch may make them equal after the record was written.
  bool copies_equal_encodings = false;
};

// Step ratios from 2^-20 to 2^20, some not powers of two, and one so near 1 that a record takes it for 1.
const double kRatios[] = {0x1p-20,      0.77 * 0x1p-11, 0.1925,        0.77,   1,      1 + 0x1p-20, 1.37,
                          0.77 * 0x1p5, 0x1p6 - 1,      1.37 * 0x1p11, 0x1p13, 0x1p16, 0x1p20};

const Clip kClips[] = {
    {"Bytes", "linearclip@[fFcC]B\\*2\\.fi", 0x1p6, 1, 0x1p-10, true},
    {"BytesToWords", "linearclip@[fFcC]H\\.[fFcC]B\\.fi", 0x1p21, 1, 0x1p-10, true},
    // At a ratio near 1 the record keeps no fraction bits: the product, the offset and the multiplier's last place
    // over 2^15 codes each round by half a code.
    {"WordsToBytes", "linearclip@[fFcC]B\\.[fFcC]H\\.fi", 1, 1.5, 0x1p-10, true},
    {"Words", "linearclip(\\^010)?@([fFcC]H\\.[fFcC]H|[fFcC]H\\*2|[wW]1H\\*2)\\.fi", 0x1p12, 1, 0x1p-14, true},
    {"Unclipped", "linearclip_simple_rq@([cC]B|[cCwW]1?H)\\*2\\.fi", 0x1p6, 1, 0x1p-10, false},
    {"UpdateableBytes", "linearclip_updateable@[fFcC]B\\*2\\.fi", 0x1p6, 1, 0x1p-10, true, Encodings::kAny, true},
    {"UpdateableWords", "linearclip_updateable(\\^010)?@[fFcC]H\\*2\\.fi", 0x1p12, 1, 0x1p-14, true, Encodings::kAny,
     true},
    {"SameEncoding", "linearclip_same@[cC][BH]\\.[cC][BH]\\.fi", 0, 0, 0, false, Encodings::kSame},
    {"FinerWords", "linearclip_256@([fFcC]H\\.[fFcC]B|[cC]B\\.[cCwW]1?H)\\.fi", 0, 0.5, 0, false, Encodings::kFiner256},
};

double highest_code(char element) { return element == 'H' ? 65535 : 255; }

// Every 8-bit code; for 16 bits, the codes next to both ends and a spread between; in whole rows of 32.
std::vector<double> codes_of(char element) {
  std::vector<double> codes;
  if (element != 'H') {
    for (int c = 0; c < 256; ++c) codes.push_back(c);
    return codes;
  }
  for (int c = 0; c < 100; ++c) codes.push_back(c);
  for (int c = 100; c < 65436; c += 293) codes.push_back(c);
  for (int c = 65436; c < 65536; ++c) codes.push_back(c);
  codes.resize((codes.size() + 31) / 32 * 32, 65535);
  return codes;
}

// The first elements that lie further from the formula than the row allows.
std::string misses(const Clip& clip, const std::vector<double>& got, const std::vector<double>& values,
                   Quantization out, double highest, ClipRange range) {
  const double low_code = std::clamp(std::round(range.low / out.step + out.offset), 0.0, highest);
  const double high_code = std::clamp(std::round(range.high / out.step + out.offset), 0.0, highest);
  std::ostringstream wrong;
  int count = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const double exact = out.offset + values[i] / out.step;
    const double allowed = clip.codes + std::abs(exact - out.offset) * clip.relative;
    const auto limited = [&](double code) { return std::clamp(std::clamp(code, 0.0, highest), low_code, high_code); };
    if ((got[i] < limited(exact - allowed) || got[i] > limited(exact + allowed)) && count++ < 4) {
      wrong << "value " << values[i] << ": " << got[i] << " for " << limited(exact) << "; ";
    }
  }
  if (count > 4) wrong << count << " in all";
  return wrong.str();
}

std::string convert(const Clip& clip, const Variant& variant, Quantization in, Quantization out, ClipRange range) {
  const char to = variant.types.at(0).back(), from = variant.types.at(1).back();
  const std::vector<double> codes = codes_of(from);
  const Dims dims{1, 1, static_cast<uint32_t>(codes.size() / 32), 32};
  const HostTensor data = HostTensor::from_codes(variant.operand(1, dims, in), codes);
  const TensorSpec out_spec = variant.operand(0, dims, out);
  const OpRun run = run_op(variant.signature, {out_spec}, {data, linear_clip_record(data.spec(), out_spec, range)});
  if (run.status != 0) return "status " + std::to_string(run.status);
  const bool copied = clip.copies_equal_encodings && in.offset == out.offset && in.step == out.step;
  const ClipRange applied = clip.clamps && !copied ? range : ClipRange{};
  return misses(clip, run.output().codes(), data.values(), out, highest_code(to), applied);
}

// The encodings of a conversion between widths: its input's, with zeros at both ends of the codes that both hold,
// and the output's that its rule is made for.
std::vector<std::pair<Quantization, Quantization>> width_encodings(Encodings encodings, char from) {
  std::vector<std::pair<Quantization, Quantization>> pairs;
  for (const float step : {0x1p-20f, 0.77f, 0x1p20f}) {
    if (encodings == Encodings::kSame) {
      for (const int32_t zero : {0, 255}) pairs.push_back({{zero, step}, {zero, step}});
    } else if (from == 'B') {
      for (const int32_t zero : {0, 255}) pairs.push_back({{zero, step}, {zero * 256, step / 256}});
    } else {
      for (const int32_t zero : {0, 255}) pairs.push_back({{zero * 256, step / 256}, {zero, step}});
    }
  }
  return pairs;
}

class LinearClips : public ::testing::TestWithParam<const Clip*> {};

TEST_P(LinearClips, FollowTheFormulaAtEveryStepRatioTheirRecordsHold) {
  const Clip& clip = *GetParam();
  const std::vector<Variant> variants = variants_matching(clip.pattern);
  ASSERT_FALSE(variants.empty()) << clip.pattern << " matches nothing";
  const float out_step = 0.5f;
  for (const Variant& variant : variants) {
    const char to = variant.types.at(0).back(), from = variant.types.at(1).back();
    if (clip.encodings != Encodings::kAny) {
      for (const auto& [in, out] : width_encodings(clip.encodings, from)) {
        EXPECT_EQ(convert(clip, variant, in, out, {}), "")
            << variant.signature << " zeros " << in.offset << ", " << out.offset << " step " << in.step;
      }
      continue;
    }
    for (const double ratio : kRatios) {
      if (ratio >= clip.ratio_limit) continue;
      for (const int32_t zero_in : {0, static_cast<int32_t>(highest_code(from))}) {
        for (const int32_t zero_out : {0, static_cast<int32_t>(highest_code(to))}) {
          const Quantization in{zero_in, static_cast<float>(ratio * out_step)}, out{zero_out, out_step};
          // Unclamped, and clamped to some 50 codes around the output's zero.
          for (const ClipRange range : {ClipRange{}, ClipRange{-20 * out_step, 30 * out_step}}) {
            EXPECT_EQ(convert(clip, variant, in, out, range), "")
                << variant.signature << " ratio " << ratio << " zeros " << zero_in << ", " << zero_out << " range "
                << range.low << ", " << range.high;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, LinearClips, ::testing::ValuesIn(each_row(kClips)), RowName{});
const TableRows kClipRows(kClips);

}  // namespace linear_clips
}  // namespace vrek::testing
