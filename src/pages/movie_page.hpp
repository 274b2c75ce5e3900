// The movie page: a section's HLS stream in the browser's video player.
#pragma once
#include "http/context.hpp"

namespace ostrivo {

// GET /movie/:lang/:product.
void serveMoviePage(Context& ctx);

}  // namespace ostrivo
