// JSON answers of the services.
#pragma once
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "http/context.hpp"

namespace ostrivo {

void sendJson(Context& ctx, int status, const nlohmann::ordered_json& value, bool indented);

}  // namespace ostrivo
