#include "ops_framework/op.h"

#include <typeinfo>

namespace kivra {

const char* Op::true_func() const { return typeid(*this).name(); }

}  // namespace kivra
