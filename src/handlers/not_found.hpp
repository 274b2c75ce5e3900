// The answer for a path nothing serves.
#pragma once
#include "http/context.hpp"

namespace ostrivo {

// Template "404.html" with the title "NOT FOUND" and status 410 (the status
// stays as sites and their visitors have always seen it).
void answerNotFound(Context& ctx);

}  // namespace ostrivo
