// Prints each name under which the library can read an op, sorted, one to a line: the name, who registered it, and
// "firm" or "fallback". Tools that compare the registered signatures with a list read this.
#include <cstdio>

#include "ops_framework/op_registry.h"

int main() {
  for (const std::string& name : kivra::registered_op_deserializers()) {
    const auto entry = kivra::find_op_deserializer(name);
    if (!entry) continue;
    std::printf("%s\t%s\t%s\n", name.c_str(), entry->source.c_str(), entry->fallback ? "fallback" : "firm");
  }
  return 0;
}
