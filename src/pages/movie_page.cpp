#include "pages/movie_page.hpp"

#include "handlers/not_found.hpp"
#include "pages/page_shell.hpp"

namespace ostrivo {

void serveMoviePage(Context& ctx) {
  const std::string requestHost(ctx.host());
  const std::string site = siteDirectoryOf(requestHost);
  const std::string language = chooseLanguage(ctx);
  const std::string product = ctx.param("product");
  std::string title;
  if (!isProductName(product) || !readProductTitle(site, product, language, title)) {
    answerNotFound(ctx);
    return;
  }
  TemplateData data;
  fillShell(data, site, requestHost, language, product, "/movie", title);
  // "/pub/" is the request's own site directory; the browser fetches both
  // files, and the playlist's segments, from the site's static mount.
  data.set("movie", "/pub/" + product + "/movie.m3u8");
  data.set("poster", "/pub/" + product + "/page.webp");
  renderPage(ctx, "movie.html", data);
}

}  // namespace ostrivo
