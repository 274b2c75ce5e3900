/*
 * Returns false once it has answered, true to let the chain continue.
 */
#include "handlers/size_limit.hpp"

#include "http/request_steps.hpp"

namespace ostrivo {

bool limitRequestSize(Context& ctx) {
  if (!ctx.bodyTooLarge) return true;
  answerRequestTooLarge(ctx);
  return false;
}

}  // namespace ostrivo
