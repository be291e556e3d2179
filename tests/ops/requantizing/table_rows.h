// The signatures that the tables of this folder run, as the regular expressions of their rows. Each file adds those
// of its own table as the program starts, so that the walk of the registry sees every row, wherever it is written.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace vrek::testing {

inline std::vector<std::string>& table_patterns() {
  static std::vector<std::string> patterns;
  return patterns;
}

// Adds the pattern of every row of a table, or a list of patterns.
struct TableRows {
  template <typename Rows>
  explicit TableRows(const Rows& rows) {
    for (const auto& row : rows) table_patterns().emplace_back(row.pattern);
  }
  TableRows(std::initializer_list<const char*> patterns) {
    for (const char* pattern : patterns) table_patterns().emplace_back(pattern);
  }
};

// The rows of a table as the parameters of a parameterized test, and the names that those take from the rows.
template <typename Row, size_t kCount>
std::vector<const Row*> each_row(const Row (&rows)[kCount]) {
  std::vector<const Row*> all;
  for (const Row& row : rows) all.push_back(&row);
  return all;
}

struct RowName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return info.param->name;
  }
};

}  // namespace vrek::testing
