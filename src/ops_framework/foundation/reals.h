// The reference form of an elementwise op: a function of floats, applied one element at a time to tensors of any type.
//
//   return map_reals(out, std::tie(a, b), [](float x, float y) { return x + y; }, slice);
//
// Elements are read and written through their interfaces. Unlike those of lanes.h, the function never sees padding.
#pragma once

#include <tuple>

#include "ops_framework/foundation/region.h"
#include "ops_framework/foundation/slice_range.h"
#include "platform/graph_status.h"

namespace kivra {

// Some elements of a tensor, and what they stand for.
class Reals : public Region {
 public:
  Reals(const Tensor& tensor) : Reals(tensor, tensor) {}
  Reals(const Tensor& tensor, const Region& part) : Region(part), interface_(&tensor.interface()) {}

  const Interface& interface() const { return *interface_; }

  float read(const Index4& index) const { return interface_->read(map().at(index)); }
  void write(const Index4& index, float value) const { interface_->write(map().at(index), value); }
  float read(const IndexN& index) const { return interface_->read(map().at(index)); }
  void write(const IndexN& index, float value) const { interface_->write(map().at(index), value); }

  Reals broadcast_to(const IndexN& sizes) const {
    Reals repeated = *this;
    repeated.Region::operator=(Region::broadcast_to(sizes));
    return repeated;
  }

 private:
  const Interface* interface_;
};

// Answers ShapeMismatch unless every input, a tensor or `Reals`, broadcasts to the output.
template <typename... In, typename Function>
[[nodiscard]] GraphStatus map_reals(const Reals& out, const std::tuple<In&...>& inputs, Function function,
                                    OsS slice = {}) {
  const Index4 sizes(out.sizes());
  const auto walk = [&](const auto&... sources) {
    const IndexRange rows = slice_range(sizes.height, slice);
    for_each_index(sizes.with(kHeight, rows.size()), [&](Coord b, Coord row, Coord w, Coord d) {
      const Index4 index(b, rows.first + row, w, d);
      out.write(index, function(sources.read(index)...));
    });
  };
  return std::apply(
      [&](const auto&... each) {
        if (!(Reals(each).broadcasts_to(sizes) && ...)) return GraphStatus::ShapeMismatch;
        if (!sizes.empty()) walk(Reals(each).broadcast_to(sizes)...);
        return GraphStatus::Ok;
      },
      inputs);
}

// Gives every element of `out` the value of its counterpart.
[[nodiscard]] inline GraphStatus convert_reals(const Reals& out, const Reals& in, OsS slice = {}) {
  return map_reals(
      out, std::tie(in), [](float value) { return value; }, slice);
}

}  // namespace kivra
