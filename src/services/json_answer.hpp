// JSON answers of the services.
#pragma once
#include <nlohmann/json.hpp>

#include "server/context.hpp"
#include "server/json_text.hpp"

namespace ostrivo {

void sendJson(Context& ctx, int status, const nlohmann::ordered_json& value, bool indented);

}  // namespace ostrivo
