// What a call that uses a graph keeps while it does, so that deleting the graph waits for the call.
#pragma once

#include <cstdint>
#include <utility>

namespace kivra {

class Graph;
class GraphRegistry;

// A live graph, kept from being destroyed for as long as the hold lasts. Empty where there is no such graph.
class GraphHold {
 public:
  GraphHold() = default;
  GraphHold(GraphHold&& other) noexcept
      : graph_(std::exchange(other.graph_, nullptr)), holds_(std::exchange(other.holds_, nullptr)) {}
  GraphHold& operator=(GraphHold&&) = delete;
  ~GraphHold();

  explicit operator bool() const { return graph_ != nullptr; }
  Graph& operator*() const { return *graph_; }
  Graph* operator->() const { return graph_; }
  Graph* get() const { return graph_; }

 private:
  friend class GraphRegistry;
  GraphHold(Graph* graph, uint32_t* holds) : graph_(graph), holds_(holds) {}

  Graph* graph_ = nullptr;
  uint32_t* holds_ = nullptr;  // the registry's count of the graph's holds
};

}  // namespace kivra
