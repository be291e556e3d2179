// The kinds of handle that the process issues, as its tables of handles name them: one entry for each table that
// exists. A check of what frees do takes its cases from here, so that a new kind of handle is covered by it, or fails
// it, without a list of kinds that someone has to remember.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace vrek {

class HandleKinds {
 public:
  // A table's entry, for as long as the table lives.
  class Listed {
   public:
    explicit Listed(const char* kind) : kind_(kind) {
      const std::lock_guard lock(tables().mutex);
      tables().kinds.insert(kind_);
    }
    Listed(const Listed&) = delete;
    ~Listed() {
      const std::lock_guard lock(tables().mutex);
      tables().kinds.erase(tables().kinds.find(kind_));
    }

   private:
    const char* kind_;
  };

  // Each kind once, however many tables issue it.
  static std::set<std::string> live() {
    const std::lock_guard lock(tables().mutex);
    return {tables().kinds.begin(), tables().kinds.end()};
  }

 private:
  struct Tables {
    std::mutex mutex;  // held for a moment, by nothing that takes another lock
    std::multiset<std::string> kinds;
  };
  // Never destroyed, since tables that are statics may outlive it otherwise.
  static Tables& tables() {
    static Tables& tables = *new Tables;
    return tables;
  }
};

}  // namespace vrek
