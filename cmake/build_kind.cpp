// Prints what tells one build of the library from another: the Highway target that its flags give, and how it
// multiplies bytes. Two builds that agree on both take the same paths through the kernels.
#include <cstdio>

#include "kernels/simd.h"

int main() {
  const char* products = !kivra::simd::kHasExactByteDot ? "word multiplies"
                         : HWY_TARGET <= HWY_AVX3       ? "AVX-512 VNNI"
                                                        : "AVX-VNNI";
  std::printf("%s, byte products by %s\n", hwy::TargetName(HWY_TARGET), products);
}
