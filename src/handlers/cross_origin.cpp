#include "handlers/cross_origin.hpp"

namespace ostrivo {

bool allowCrossOrigin(Context& ctx) {
  ctx.res.set("Access-Control-Allow-Origin", "*");
  ctx.res.set("Access-Control-Allow-Credentials", "true");
  ctx.res.set("Access-Control-Allow-Headers",
              "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
              "Cache-Control, X-Requested-With");
  ctx.res.set("Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT");
  if (ctx.req.method() == Method::Options) {
    // A preflight needs only a final success carrying the four headers.
    ctx.sendEmpty(Status::Ok);
    return false;
  }
  return true;
}

}  // namespace ostrivo
