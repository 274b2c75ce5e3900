/*
 * Renders the "404.html" page with its title and answers with status Gone.
 */
#include "handlers/not_found.hpp"

#include "handlers/templates.hpp"

namespace ostrivo {

void answerNotFound(Context& ctx) {
  TemplateData data;
  data.set("title", "NOT FOUND");
  renderHtml(ctx, Status::Gone, "404.html", data);
}

}  // namespace ostrivo
