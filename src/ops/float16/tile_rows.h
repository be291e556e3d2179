// The table rows of a float16 op of two inputs that broadcast against each other, with the mask operand last: one row
// for each layout triple of out, a and b, the keys that graphs use firm and every other placement as a fallback.
#pragma once

#include "ops_framework/op_variants.h"

#define FLOAT16_TILE_ROWS(function, name)                                                      \
  {op<function>,                                                                               \
   {name "@ce*3.fi", name "@Ce*2.ce.fi", name "@Ce*3.fi"},                                     \
   op_flags::kVector,                                                                          \
   {name "@[c,C]e.[c,C]e.[c,C]e.fi"}},                                                         \
      {op<function>,                                                                           \
       {name "@ce*2.fe.fi", name "@Ce*2.fe.fi", name "@Ce*2.Fe.fi"},                           \
       op_flags::kVector,                                                                      \
       {name "@[c,C]e.[c,C]e.[f,F]e.fi"}},                                                     \
      {op<function>, {}, op_flags::kVector, {name "@[c,C]e.[f,F]e.[c,C]e.fi"}}, {              \
    op<function>, {name "@fe*3.fi", name "@Fe*2.fe.fi", name "@Fe*3.fi"}, op_flags::kVector, { \
      name "@[f,F]e.[f,F]e.[f,F]e.fi"                                                          \
    }                                                                                          \
  }
