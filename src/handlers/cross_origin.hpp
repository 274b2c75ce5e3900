// The service chain's first step: the cross-origin headers on every answer,
// and a preflight (OPTIONS) answered 200 at once.
#pragma once
#include "http/context.hpp"

namespace ostrivo {

bool allowCrossOrigin(Context& ctx);

}  // namespace ostrivo
