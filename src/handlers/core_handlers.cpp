#include "handlers/core_handlers.hpp"

#include "handlers/embedded.hpp"
#include "handlers/static_files.hpp"
#include "handlers/templates.hpp"

namespace ostrivo {

void answerNotFound(Context& ctx) {
  TemplateData data;
  data.set("title", "NOT FOUND");
  renderHtml(ctx, Status::Gone, "404.html", data);
}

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

bool limitRequestSize(Context& ctx) {
  if (!ctx.bodyTooLarge) return true;
  ctx.closeConnection = true;
  ctx.send(Status::PayloadTooLarge, "text/plain; charset=utf-8", "request too large");
  return false;
}

void serveEmbedded(Context& ctx) {
  std::string name = ctx.param("filepath").substr(1);  // "/css/page.css" -> "css/page.css"
  // The tree served here is the css folder of the embedded set.
  bool inTree = name == "css" || name.rfind("css/", 0) == 0;
  if (inTree && name.back() != '/' && embeddedFolder(name)) {
    // A folder is never listed; its directory form is answered by the
    // directory index step.
    std::string location = "/fixed/" + name + "/";
    if (!ctx.rawQuery.empty()) location += "?" + ctx.rawQuery;
    ctx.redirect(Status::MovedPermanently, location);
    return;
  }
  const EmbeddedFile* file = findEmbeddedFile(name);
  if (!file || !inTree) {
    answerNotFound(ctx);
    return;
  }
  serveEmbeddedFile(ctx, *file);
}

}  // namespace ostrivo
