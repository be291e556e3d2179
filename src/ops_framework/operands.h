// The tensors that an op works on, and the view through which a function takes any number of them.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>

#include "tensors/tensor.h"

namespace kivra {

// The arrays lie in the graph's crate.
struct Operands {
  std::span<Tensor*> outputs;
  std::span<const Tensor*> inputs;
  const void* plan = nullptr;  // What the op's compile step prepared, if it has one.
};

// Some operands, each seen as a `T`: `Tensor` or one of its typed layers, const for inputs.
template <typename T>
class TensorList {
  using Pointer = std::conditional_t<std::is_const_v<T>, const Tensor*, Tensor*>;

 public:
  class iterator {
   public:
    using value_type = std::remove_const_t<T>;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    explicit iterator(const Pointer* position) : position_(position) {}

    T& operator*() const { return static_cast<T&>(**position_); }
    iterator& operator++() { return *this = iterator(position_ + 1); }
    iterator operator++(int) { return iterator(position_++); }
    bool operator==(const iterator&) const = default;

   private:
    const Pointer* position_ = nullptr;
  };

  TensorList() = default;
  explicit TensorList(std::span<const Pointer> tensors) : tensors_(tensors) {}

  // A list of typed tensors is also a list of tensors.
  template <typename Typed>
  requires std::is_convertible_v<Typed*, T*> TensorList(TensorList<Typed> typed) : tensors_(typed.pointers()) {}

  size_t size() const { return tensors_.size(); }
  bool empty() const { return tensors_.empty(); }
  T& operator[](size_t index) const { return static_cast<T&>(*tensors_[index]); }
  iterator begin() const { return iterator(tensors_.data()); }
  iterator end() const { return iterator(tensors_.data() + size()); }
  std::span<const Pointer> pointers() const { return tensors_; }

 private:
  std::span<const Pointer> tensors_;
};

using Outputs = TensorList<Tensor>;
using Inputs = TensorList<const Tensor>;

}  // namespace kivra
