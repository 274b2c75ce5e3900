// The site chain's step that answers a request whose body is over the limit
// (413, see answerRequestTooLarge) before any handler sees it.
#pragma once
#include "http/context.hpp"

namespace ostrivo {

bool limitRequestSize(Context& ctx);

}  // namespace ostrivo
