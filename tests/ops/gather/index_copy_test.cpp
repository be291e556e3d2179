#include <gmock/gmock.h>

#include "testing/harness/inspector.h"
#include "testing/log_capture.h"
#include "testing/op_statuses.h"
#include "testing/registered_variants.h"

namespace vrek::testing {
namespace index_copy_cases {

// The updated tensor with source slice k at position index[k] along `axis`, for the indices in range, in order.
std::vector<double> copied(const Dims& dims, size_t axis, const std::vector<double>& self,
                           const std::vector<double>& source, const Dims& source_dims,
                           const std::vector<int32_t>& indices) {
  std::vector<double> out = self;
  for (size_t k = 0; k < indices.size(); ++k) {
    if (indices[k] < 0 || indices[k] >= int32_t(dims[axis])) continue;
    for_each_index(source_dims, [&](const Index& at) {
      if (size_t(at[axis]) != k) return;
      Index to = at;
      to[axis] = indices[k];
      size_t target = 0, from = 0;
      for (size_t d = 0; d < 4; ++d) {
        target = target * dims[d] + size_t(to[d]);
        from = from * source_dims[d] + size_t(at[d]);
      }
      out[target] = source[from];
    });
  }
  return out;
}

struct Case {
  double dimension;
  size_t axis;
  std::vector<int32_t> indices;
};

// Along each dimension of [4, 6, 5, 7], with runs, reversals, repeats and indices outside.
const Case kCases[] = {
    {1, 1, {3, 4, 5}},                             // one run
    {1, 1, {5, 4, 3}},                             // three single slices
    {1, 1, {2, 2}},                                // the later slice stays
    {1, 1, {-1, 6, 0}},                            // -1 and E are skipped
    {2.9, 2, {1, 0}},                              // the dimension is cut toward zero
    {0, 0, {3, 0, 1}},  {-1, 3, {6, 5, 0, 1, 2}},  // -1 and 7 are the last dimension of a flat tensor
    {7, 3, {2}},        {3, 3, {9, -4}},           // nothing to copy
};

// Runs a variant on random data, `source_slices` source slices along the case's dimension, and checks it against the
// model. Source values lie above those of the updated tensor, so that a slice in the wrong place shows.
void expect_copied(const Variant& variant, const Dims& dims, const Case& test, uint32_t source_slices,
                   std::pair<double, double> self_range) {
  Dims source_dims = dims;
  source_dims[test.axis] = source_slices;
  const HostTensor self = HostTensor::random(variant.operand(1, dims), 3, self_range.first, self_range.second);
  const HostTensor source = HostTensor::random(variant.operand(2, source_dims), 4, 60, 100);
  const OpRun run = run_op(variant.signature, {variant.operand(0, dims)},
                           {self, source, HostTensor::from_values({"ff", {1, 1, 1, 1}}, {test.dimension}),
                            HostTensor::from_codes({variant.types[4], {1, 1, 1, uint32_t(test.indices.size())}},
                                                   std::vector<double>(test.indices.begin(), test.indices.end()))});
  ASSERT_EQ(run.status, 0) << variant.signature;
  EXPECT_EQ(run.output().codes(), copied(dims, test.axis, self.codes(), source.codes(), source_dims, test.indices))
      << variant.signature << " dimension " << test.dimension;
}

TEST(IndexCopy, EveryFlatVariantPutsSourceSlicesAtTheirIndices) {
  const std::vector<Variant> variants = variants_matching("index_copy_@f.*");
  EXPECT_EQ(variants.size(), 12u);
  const Dims dims = {4, 6, 5, 7};
  for (const Variant& variant : variants) {
    for (const Case& test : kCases) {
      expect_copied(variant, dims, test, std::max<uint32_t>(uint32_t(test.indices.size()), 1) + 1, {0, 50});
    }
  }
}

TEST(IndexCopy, WeightsTakeRunsAcrossTheirGroupsAndBlocks) {
  const std::vector<Variant> variants = variants_matching("index_copy_@x.*");
  EXPECT_EQ(variants.size(), 5u);
  const Dims dims = {2, 1, 40, 70};
  const Case cases[] = {
      {2, 2, {-1, -1, 5, 6, 7, 8}},  // source 2 .. 5 to output 5 .. 8, across a group of four
      {3, 3, {-1, 30, 31, 32, 33}},  // across a block of 32 outputs
      {3, 3, {69, 64, 0}},          {0, 0, {1, 0}}, {1, 1, {0}},
  };
  for (const Variant& variant : variants) {
    for (const Case& test : cases) {
      expect_copied(variant, dims, test, uint32_t(test.indices.size()), {-50, 0});
    }
  }
}

TEST(IndexCopy, RefusesMoreIndicesThanSourceSlicesAndUnknownWeightDimensions) {
  const Dims dims = {1, 2, 3, 4};
  const auto run = [&](const char* signature, const std::string& type, const Dims& source_dims, double dimension,
                       uint32_t count) {
    return run_op(signature, {{type, dims}},
                  {HostTensor::random({type, dims}, 1), HostTensor::random({type, source_dims}, 2),
                   HostTensor::from_values({"ff", {1, 1, 1, 1}}, {dimension}),
                   HostTensor::from_codes({"fi", {1, 1, 1, count}}, std::vector<double>(count, 0))});
  };
  EXPECT_EQ(run("index_copy_@fB*3.t.fi", "fB", {1, 2, 2, 4}, 2, 3).status, kShapeMismatch);
  EXPECT_EQ(run("index_copy_@fB*3.t.fi", "fB", {1, 2, 3, 5}, 2, 1).status, kShapeMismatch) << "another depth";
  const LogCapture log;
  EXPECT_EQ(run("index_copy_@xsb*3.t.fi", "xsb", dims, 4, 1).status, kivra::to_result(kivra::GraphStatus::Failed));
  EXPECT_TRUE(log.contains("index_copy.cc:120::ERROR:Unexpected dimension 4 for weights"));
}

}  // namespace index_copy_cases
}  // namespace vrek::testing
