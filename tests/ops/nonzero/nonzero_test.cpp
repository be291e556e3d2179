// NonZero in every form: worked examples, the zero of each element type, and agreement with a plain model on random
// tensors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "testing/harness/inspector.h"
#include "testing/op_statuses.h"
#include "testing/writer/checks.h"
#include "testing/writer/selections.h"

namespace vrek::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Runs each registered shape of the op on small tensors and compares the stored output integers
// with expected coordinate lists. The table from forms() says which operand types a signature
// takes and whether its output is laid out with one row per element or one row per axis. That flag
// goes to both out_dims, which sizes the output, and model, which fills the expected list, so the
// two must agree on the layout. Literal lists in the worked examples check results without the
// model, and the last test feeds the op into a graph that verifies its own result.
struct Form {
  std::string signature;
  std::string out_code;
  std::string in_code;
  bool transposed;
};

// Every form, with placements of its own.
const std::vector<Form>& forms() {
  // The layout does not follow from the signature's name alone: the .non.tcm forms here are
  // transposed for FH and Fe inputs but not for fB and FB, so a new row must set the flag to what
  // its signature writes.
  static const std::vector<Form> all = {
      {"NonZero.ref@t*2", "fi", "fB", false},
      {"NonZero@Fi.FB", "Fi", "FB", false},
      {"NonZero@Fs.FB", "Fs", "FB", false},
      {"NonZero.fast@Fi.FB", "Fi", "FB", false},
      {"NonZero@Fi.FH", "Fi", "FH", false},
      {"NonZero.fast@Fi.Fe", "Fi", "Fe", false},
      {"NonZero.non.tcm@fi.fB", "fi", "fB", false},
      {"NonZero.bitonic.tcm@Fi.FB", "Fi", "FB", false},
      {"NonZero.non.tcm.fast@fi.FB", "fi", "FB", false},
      {"NonZero.non.tcm@fi.FH", "fi", "FH", true},
      {"NonZero.non.tcm.fast@Fi.Fe", "Fi", "Fe", true},
  };
  return all;
}

// The model: the last `columns` coordinates of every element whose value is not zero, -1 after.
std::vector<double> model(const std::vector<double>& values, Dims dims, size_t columns, size_t capacity,
                          bool transposed) {
  // Filling with -1 first makes the unused tail right in both layouts, since the loop below writes
  // only the slots of listed elements.
  std::vector<double> out(columns * capacity, -1);
  size_t count = 0;
  for (size_t i = 0; i < values.size() && count < capacity; ++i) {
    // A NaN does not equal 0 and would be listed here, unlike in the reference form, so the model
    // is given finite values only.
    if (values[i] == 0) continue;
    size_t rest = i;
    std::array<double, 4> at{};
    // The last axis varies fastest. Element 3 of {1, 1, 2, 3} gives 3 % 3 = 0, then 1 % 2 = 1, so
    // its coordinates are (0, 0, 1, 0). A dimension of 0 never reaches the remainder, because
    // there are then no values to loop over.
    for (size_t axis = 4; axis-- > 0; rest /= dims[axis]) at[axis] = double(rest % dims[axis]);
    // Two columns take at[2] and at[3]; more than four would index before the array. With capacity
    // 6, the first coordinate of the second listed element goes to slot 1 when transposed and to
    // slot 2 otherwise.
    for (size_t c = 0; c < columns; ++c)
      out[transposed ? c * capacity + count : count * columns + c] = at[4 - columns + c];
    ++count;
  }
  return out;
}

Dims out_dims(const Form& form, uint32_t columns, uint32_t capacity) {
  return form.transposed ? Dims{1, 1, columns, capacity} : Dims{1, 1, capacity, columns};
}

TEST(NonZero, ListsTheWorkedExampleInEveryForm) {
  const std::vector<double> values = {0, 5, 0, 7, 0, 0};
  for (const Form& form : forms()) {
    const HostTensor in = HostTensor::from_values({form.in_code, {1, 1, 2, 3}}, values);
    for (const uint32_t columns : {1u, 2u, 3u, 4u}) {
      const OpRun run = run_op(form.signature, {{form.out_code, out_dims(form, columns, 6)}}, {in});
      ASSERT_EQ(run.status, 0) << form.signature;
      EXPECT_EQ(run.output().codes(), model(values, {1, 1, 2, 3}, columns, 6, form.transposed))
          << form.signature << " K " << columns;
    }
  }
  // The 5 lies at (0, 1) and the 7 at (1, 0), so the rows read as pairs.
  const OpRun two =
      run_op("NonZero@Fi.FB", {{"Fi", {1, 1, 6, 2}}}, {HostTensor::from_values({"FB", {1, 1, 2, 3}}, values)});
  EXPECT_THAT(two.output().codes(), ElementsAre(0, 1, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1));
  // The same pairs transposed: the first row holds both row coordinates, 0 and 1, and the second
  // both column coordinates, 1 and 0, each padded to six.
  const OpRun flipped =
      run_op("NonZero.non.tcm@fi.Fe", {{"fi", {1, 1, 2, 6}}}, {HostTensor::from_values({"Fe", {1, 1, 2, 3}}, values)});
  EXPECT_THAT(flipped.output().codes(), ElementsAre(0, 1, -1, -1, -1, -1, 1, 0, -1, -1, -1, -1));
}

TEST(NonZero, TheZeroOfEachElementType) {
  // Stored 128 is the zero of an offset of 128, and stored 0 is not.
  const HostTensor offset = HostTensor::from_codes({"FB", {1, 1, 1, 3}, {128, 0.5f}}, {128, 0, 129});
  for (const std::string signature : {"NonZero@Fi.FB", "NonZero.bitonic@fi.FB"}) {
    EXPECT_THAT(
        run_op(signature, {{signature.ends_with("Fi.FB") ? "Fi" : "fi", {1, 1, 3, 1}}}, {offset}).output().codes(),
        ElementsAre(1, 2, -1));
  }
  EXPECT_THAT(run_op("NonZero.ref@t*2", {{"fi", {1, 1, 3, 1}}}, {offset}).output().codes(), ElementsAre(1, 2, -1));

  // Float16 -0.0 is zero everywhere; a NaN is listed by the forms that test bits, not by the reference.
  const HostTensor halves = HostTensor::from_values({"Fe", {1, 1, 1, 3}}, {-0.0, NAN, 1});
  EXPECT_THAT(run_op("NonZero@Fi.Fe", {{"Fi", {1, 1, 3, 1}}}, {halves}).output().codes(), ElementsAre(1, 2, -1));
  // With a single coordinate the transposed output is one row of three, which holds the same
  // sequence as three rows of one.
  EXPECT_THAT(run_op("NonZero.non.tcm@Fi.Fe", {{"Fi", {1, 1, 1, 3}}}, {halves}).output().codes(),
              ElementsAre(1, 2, -1));
  EXPECT_THAT(run_op("NonZero.ref@t*2", {{"fi", {1, 1, 3, 1}}}, {halves}).output().codes(), ElementsAre(2, -1, -1));

  // A quantized output receives plain integers, whatever its step and offset.
  const OpRun quantized = run_op("NonZero@Fs.FB", {{"Fs", {1, 1, 3, 1}, {3, 0.5f}}}, {offset});
  // Were the results quantized with step 0.5 and offset 3, the index 1 would be stored as 5 and
  // the filler -1 as 1.
  EXPECT_THAT(quantized.output().codes(), ElementsAre(1, 2, -1));
}

TEST(NonZero, StopsAtTheOutputsRowsAndRefusesOtherColumnCounts) {
  const HostTensor dense = HostTensor::from_values({"fB", {1, 1, 2, 3}}, {1, 2, 3, 4, 5, 6});
  // Five listed elements, room for three: the first three, and nothing written beyond the output.
  EXPECT_THAT(run_op("NonZero.ref@t*2", {{"fi", {1, 1, 3, 2}}}, {dense}).output().codes(),
              ElementsAre(0, 0, 0, 1, 0, 2));
  EXPECT_THAT(run_op("NonZero.non.tcm@fi.fB", {{"fi", {1, 1, 3, 2}}}, {dense}).output().codes(),
              ElementsAre(0, 0, 0, 1, 0, 2));
  // The capacity is the last dimension here, so three elements fit: their row coordinates are all
  // 0 and their column coordinates 0, 1 and 2.
  EXPECT_THAT(run_op("NonZero.non.tcm@fi.FH", {{"fi", {1, 1, 2, 3}}},
                     {HostTensor::from_values({"FH", {1, 1, 2, 3}}, {1, 2, 3, 4, 5, 6})})
                  .output()
                  .codes(),
              ElementsAre(0, 0, 0, 0, 1, 2));
  // These are the counts just outside the accepted range of 1 to 4.
  for (const uint32_t columns : {0u, 5u}) {
    EXPECT_EQ(run_op("NonZero.ref@t*2", {{"fi", {1, 1, 3, columns}}}, {dense}).status, kShapeMismatch);
    EXPECT_EQ(run_op("NonZero.non.tcm@fi.fB", {{"fi", {1, 1, 3, columns}}}, {dense}).status, kShapeMismatch);
  }
  // Four axes hold the elements of a rank-5 input only where its fifth is 1.
  EXPECT_EQ(run_op("NonZero.ref@t*2", {{"fi", {1, 1, 3, 4}}}, {HostTensor({"f5B", {1, 1, 3, 3, 0}})}).status,
            kShapeMismatch);
  // The 7 is element 1, at (0, 0, 0, 1) in the first four axes; the fifth coordinate can only be 0
  // and is not listed.
  EXPECT_THAT(
      run_op("NonZero.ref@t*2", {{"fi", {1, 1, 2, 4}}}, {HostTensor::from_values({"f5B", {1, 1, 1, 2, 1}}, {0, 7})})
          .output()
          .codes(),
      ElementsAre(0, 0, 0, 1, -1, -1, -1, -1));
}

TEST(NonZero, EveryFormAgreesWithTheModelOnRandomTensors) {
  std::mt19937 random(5);
  // The last shape has no elements, so its whole output must be -1.
  const std::vector<Dims> shapes = {{1, 1, 1, 130}, {3, 5, 7, 8}, {1, 1, 4, 8}, {2, 3, 1, 300}, {1, 2, 2, 0}};
  for (const Dims& dims : shapes) {
    for (const double density : {0.0, 0.1, 0.7, 1.0}) {
      const size_t count = size_t{dims[0]} * dims[1] * dims[2] * dims[3];
      std::vector<double> values(count);
      // Nonzero values are the integers 1 to 200, which fit in a byte and are exact in a float16,
      // so none can turn into a zero on the way to the input.
      for (double& v : values) v = std::bernoulli_distribution(density)(random) ? double(1 + random() % 200) : 0.0;
      for (const Form& form : forms()) {
        const HostTensor in = HostTensor::from_values({form.in_code, dims}, values);
        // Three spare places beyond the element count keep the output from being empty and leave a
        // tail of -1 to check even at density 1.
        const uint32_t columns = 1 + static_cast<uint32_t>(random() % 4), capacity = static_cast<uint32_t>(count + 3);
        const OpRun run = run_op(form.signature, {{form.out_code, out_dims(form, columns, capacity)}}, {in});
        ASSERT_EQ(run.status, 0) << form.signature;
        EXPECT_EQ(run.output().codes(), model(values, dims, columns, capacity, form.transposed))
            << form.signature << " density " << density << " K " << columns;
      }
    }
  }
}

}  // namespace
}  // namespace vrek::testing

namespace vrek::testing {
namespace {

TEST(NonZero, EndsAGraphInAVerification) {
  const TensorSpec spec{"fB", {1, 1, 2, 3}};
  GraphWriter graph;
  const TensorId listed = non_zero(graph, graph.input(spec), 4, 2);
  check_bit_exact(graph, listed,
                  graph.constant(HostTensor::from_values({"fi", {1, 1, 4, 2}}, {0, 1, 1, 0, -1, -1, -1, -1})));
  EXPECT_EQ(inspect(graph, {HostTensor::from_values(spec, {0, 5, 0, 7, 0, 0})}).status, 0);
  // The changed last element adds (1, 2) as a third row where the constant has -1, -1, so the
  // bit-exact check must fail.
  EXPECT_EQ(inspect(graph, {HostTensor::from_values(spec, {0, 5, 0, 7, 0, 1})}).status, 3);
}

}  // namespace
}  // namespace vrek::testing
