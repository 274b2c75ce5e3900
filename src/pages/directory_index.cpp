/*
 * Answers a path ending in "/" with the index.html found there. The page travels as one string:
 * asset links are rewritten, the title filled in, shared head elements and the navigation bar
 * added, then it is sent. A missing index.html gives a 400, while a missing title, head template
 * or bar still lets the page go out. The chain steps return true to let the next one run and false
 * once they have answered; the alias comes first because the later steps read the path it
 * rewrites.
 */
#include "pages/directory_index.hpp"

#include "base/log.hpp"
#include "base/strings.hpp"
#include "handlers/content_coding.hpp"
#include "handlers/embedded.hpp"
#include "handlers/static_files.hpp"
#include "handlers/templates.hpp"
#include "handlers/upload_protection.hpp"
#include "pages/live_preview.hpp"
#include "pages/page_cache.hpp"
#include "platform/files.hpp"
#include "site/navigation.hpp"
#include "site/site.hpp"

namespace ostrivo {

namespace {

// With live preview on, the page's change stream also tells of changes of
// its relocated assets: looking at each of them makes the content snapshot
// hold it, so that a change of it raises its tree's generation.
void lookAtRelocatedAssets(const std::string& dir, int depth = 0) {
  constexpr int kDeepest = 16;
  // The listing comes before the depth test, so a directory at depth 16 is still looked at, but
  // not those below it. Linked directories are skipped, which keeps a link to a parent from
  // sending the walk in circles.
  auto entries = listEntries(dir);
  if (!entries || depth >= kDeepest) return;
  for (const DirEntry& entry : *entries)
    if (entry.hasInfo && entry.info.isDirectory && !entry.info.isLink)
      lookAtRelocatedAssets(dir + "/" + entry.name, depth + 1);
}

void serveDirectoryIndex(Context& ctx, const std::string& site) {
  const std::string& path = ctx.path;
  // Needs a path of two characters or more, as answerDirectoryIndex ensures, since front() below
  // needs a non-empty string. "//x/" becomes "/x/", an absolute path, and is turned away.
  std::string relative = path.substr(1);
  // Only pages inside the working directory: no "..", no absolute path.
  if (hasDotDotElement(path) || relative.front() == '/' || relative.front() == '\\') {
    ctx.sendEmpty(Status::BadRequest);
    return;
  }
  std::string page;
  if (!readFile(relative + "index.html", page)) {
    ctx.sendEmpty(Status::BadRequest);
    return;
  }
  if (livePreviewOn()) lookAtRelocatedAssets(relative + "_assets");
  std::string lang = chooseLanguage(ctx);
  std::string titleFile = relative + "title_" + lang + ".txt";
  std::string title;
  if (!readFile(titleFile, title)) {
    logLine(titleFile);
    title = "READ_TITLE_FAILURE";
  }
  std::string product = path.substr(0, path.size() - 1);
  product = product.substr(product.rfind('/') + 1);
  long long base = groupBase(parseNumber(product));

  // Runs before the head elements and the bar go in, so "/assets/" links in those stay as they
  // are. For the path "/shop/7/" the page's "/assets/a.js" becomes "/shop/7/_assets/a.js".
  replaceAll(page, "/assets/", path + "_assets/");
  replaceFirst(page, "THE_TITLE", title);
  page = addSharedHeadElements(std::move(page), lang);
  page = insertNavigationBar(std::move(page), site, base, std::string(ctx.host()), lang, path, product);
  // Set here because answerDirectoryIndex stops the chain, so addNoCacheHeader does not run for
  // this page.
  ctx.res.set("Cache-Control", "no-cache");
  ctx.send(Status::Ok, "text/html", std::move(page));
  finishGeneratedAnswer(ctx);
}

}  // namespace

std::string addSharedHeadElements(std::string str, const std::string& lang) {
  auto header = embeddedFile("templates/vue_header.htm");
  if (!header) {
    logLine("open templates/vue_header.htm: file does not exist");
    return str;
  }
  // The template takes the place of the tag, so it has to bring its own "</head>".
  replaceFirst(str, "</head>", *header);
  replaceFirst(str, "</title>", "</title><link rel=\"stylesheet\" href=\"/fixed/css/" + lang + ".css\" />");
  replaceFirst(str, "<html lang=\"en\">", "<html lang=\"" + std::string(langTag(lang)) + "\">");
  return str;
}

std::string insertNavigationBar(std::string str, const std::string& host, long long base, const std::string& domain,
                                const std::string& lang, const std::string& path, const std::string& product) {
  auto languages = languageSwitcher(host, [&](const std::string& code) { return path + "?lang=" + code; });
  TemplateData data;
  putNavigation(data, sectionAnchors(lang, host, base, 100, domain, product), languages);
  data.set("corp", companyName(host, lang));
  data.set("logo", "/" + host + "/logo.png");
  std::string bar;
  try {
    bar = renderTemplate("vue_navbar.htm", data);
  } catch (const std::exception& e) {
    logLine(e.what());
    return str;
  }
  replaceFirst(str, "<body>", bar);
  return str;
}

bool resolvePubAlias(Context& ctx) {
  std::size_t alias = ctx.path.find("/pub/");
  // Replaces the first "/pub/" wherever it stands: with the site directory "shop",
  // "/pub/files/a.zip" becomes "/shop/files/a.zip".
  if (alias != std::string::npos) ctx.path.replace(alias, 5, "/" + siteDirectoryOf(ctx.host()) + "/");
  return true;
}

bool answerDirectoryIndex(Context& ctx) {
  if (ctx.path.size() <= 1 || ctx.path.back() != '/') return true;
  // An uploaded index.html never becomes a page: the directory gets what a
  // directory without one gets, with the upload protections.
  if (inUploadDirectory(std::string_view(ctx.path).substr(1))) {
    addUploadProtections(ctx.res);
    ctx.sendEmpty(Status::BadRequest);
    return false;
  }
  std::string site = siteDirectoryOf(ctx.host());
  // The callback holds site by reference, so it has to run before this function returns.
  answerKeptPage(ctx, [&site](Context& c) { serveDirectoryIndex(c, site); });
  return false;
}

bool addNoCacheHeader(Context& ctx) {
  if (ctx.isGetOrHead()) ctx.res.set("Cache-Control", "no-cache");
  return true;
}

}  // namespace ostrivo
