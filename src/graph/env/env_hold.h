// What a call that uses an environment keeps while it does, so that closing the environment waits for the call.
#pragma once

#include <utility>

namespace kivra {

class VelkorNNEnv;

// An open environment, kept from being destroyed for as long as the hold lasts. Empty for a handle that is not open.
class EnvHold {
 public:
  EnvHold() = default;
  EnvHold(EnvHold&& other) noexcept : env_(std::exchange(other.env_, nullptr)) {}
  EnvHold& operator=(EnvHold&&) = delete;
  ~EnvHold();

  explicit operator bool() const { return env_ != nullptr; }
  VelkorNNEnv& operator*() const { return *env_; }
  VelkorNNEnv* operator->() const { return env_; }
  VelkorNNEnv* get() const { return env_; }

 private:
  friend class VelkorNNEnv;
  explicit EnvHold(VelkorNNEnv* env) : env_(env) {}

  VelkorNNEnv* env_ = nullptr;
};

}  // namespace kivra
