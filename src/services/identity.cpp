/*
 * Finds the token a request carries, preferring the query parameter to the header.
 */
#include "services/identity.hpp"

namespace ostrivo {

std::string tokenFromAuthorization(std::string_view header) {
  std::size_t space = header.find(' ');
  if (space == std::string_view::npos) return {};
  // "Bearer abc" gives "abc"; with two spaces between the words the result is empty.
  if (header.find(' ', space + 1) != std::string_view::npos) return {};
  return std::string(header.substr(space + 1));
}

std::string requestToken(const Context& ctx) {
  std::string token = ctx.query("token");
  if (!token.empty()) return token;
  return tokenFromAuthorization(ctx.header("Authorization"));
}

}  // namespace ostrivo
