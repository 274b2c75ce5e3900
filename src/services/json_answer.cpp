/*
 * Sends a value as UTF-8 JSON, with indent 4 or, unindented, -1.
 */
#include "services/json_answer.hpp"

namespace ostrivo {

void sendJson(Context& ctx, int status, const nlohmann::ordered_json& value, bool indented) {
  ctx.send(static_cast<Status>(status), "application/json; charset=utf-8", jsonText(value, indented ? 4 : -1));
}

}  // namespace ostrivo
