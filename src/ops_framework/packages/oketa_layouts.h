// The layouts as plug-ins know them.
#pragma once

#include <oketa/oketa.h>

namespace kivra {

constexpr bool is_oketa_crouton(OketaLayout layout) {
  return layout >= OKETA_LAYOUT_CROUTON_8 && layout <= OKETA_LAYOUT_WIDE_CROUTON_2X2_8;
}

}  // namespace kivra
