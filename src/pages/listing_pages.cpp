/*
 * Answers the home page and two numbered groups, all through serveListingPage. A ready-made
 * index.html of the site wins, then a home product from the settings; otherwise a list is rendered
 * from the section directories. One pass over the section numbers fills the heading from the base
 * section and collects books from the others, which then go into the template in reverse, along
 * with the bar's anchors. Listing also relocates section assets, so that the pages it links to
 * find them.
 */
#include "pages/listing_pages.hpp"

#include <set>
#include <vector>

#include "base/build_info.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "handlers/content_coding.hpp"
#include "handlers/templates.hpp"
#include "pages/product_page.hpp"
#include "platform/files.hpp"
#include "site/asset_relocation.hpp"
#include "site/navigation.hpp"
#include "site/site.hpp"

namespace ostrivo {

namespace {

constexpr const char* kNoTitle = "title_en.txt is empty";

std::string sectionDir(const std::string& site, long long i) { return site + "/" + std::to_string(i); }

void relocateSectionAssets(const std::string& site, long long i) {
  std::string dir = sectionDir(site, i);
  // For section 7 of "shop" the last argument is "/shop/7/_assets/", the same prefix
  // serveDirectoryIndex writes into the page; the two have to agree.
  relocateAssets(dir + "/assets", dir + "/_assets", "/" + dir + "/_assets/");
}

// The site's own index.html stands in for every listing page.
void serveReadyMadeHome(Context& ctx, const std::string& site) {
  relocateAssets(site + "/assets", site + "/_assets", "/" + site + "/_assets/");
  std::string page;
  if (!readFile(site + "/index.html", page)) {
    ctx.sendEmpty(Status::BadRequest);
    return;
  }
  replaceAll(page, "/assets/", "/" + site + "/_assets/");
  ctx.res.set("Cache-Control", "no-cache");
  ctx.send(Status::Ok, "text/html", std::move(page));
  finishGeneratedAnswer(ctx);
}

// The defaults for description and introduction reach the page when the base section has no title
// text, since the loop then moves on before reading them.
struct Heading {
  std::string title;
  std::string description = "--head description here--";
  std::string introduction = "introduction";
  std::string footer;
};

// Link, icon, class and image of a titled section that is not the group base.
Book sectionBook(const SectionFiles& files, const std::string& site, long long i, const std::string& language,
                 const std::string& requestHost, std::string title, std::string footer, std::string content,
                 std::string description) {
  std::string dir = sectionDir(site, i);
  Book book;
  book.Title = title;
  book.LinkTitle = std::move(title);
  book.Description = std::move(description);
  book.Content = std::move(content);
  book.Footer = std::move(footer);

  // on_https.txt wins when both markers exist; with neither, the link names no host and stays on
  // the one the reader is on.
  std::string prefix = files.has("on_https.txt")  ? "https://" + requestHost
                       : files.has("on_http.txt") ? "http://" + requestHost
                                                  : "";
  bool needLogin = files.has("need_login.txt");
  book.LinkClass = needLogin ? "anchor_need_login" : "anchor_ball";
  std::string number = std::to_string(i);
  // A movie wins over an index.html and shows the movie or live icon even when login is needed;
  // the link class still tells of the login.
  if (files.has("movie.m3u8")) {
    book.LinkURL = prefix + "/movie/" + language + "/" + number;
    book.Icon = files.has("live.bat") ? "/fixed/css/live.png" : "/fixed/css/movie.png";
  } else {
    book.Icon = needLogin ? "/fixed/css/locked.png" : "";
    if (files.has("index.html")) {
      book.LinkURL = prefix + "/" + site + "/" + number + "/?lang=" + language;
      // serveDirectoryIndex rewrites links to _assets but moves nothing there, so the assets are
      // relocated while the link is made.
      relocateSectionAssets(site, i);
    } else {
      book.LinkURL = prefix + "/page/" + language + "/" + number;
    }
  }
  book.LinkImage = files.has("page.webp") ? "/" + dir + "/page.webp" : "/fixed/css/no_image.webp";
  return book;
}

// Adds one row to "books". sectionBook does not set Align, ID, LineStart and LineEnd, so they
// arrive with Book's defaults.
void putBook(TemplateData& data, const Book& book) {
  data.add("books")
      .set("Title", book.Title)
      .set("Description", book.Description)
      .set("Content", book.Content)
      .set("LinkTitle", book.LinkTitle)
      .set("LinkURL", book.LinkURL)
      .set("LinkImage", book.LinkImage)
      .set("Align", book.Align)
      .set("ID", book.ID)
      .set("LineStart", book.LineStart)
      .set("LineEnd", book.LineEnd)
      .set("Icon", book.Icon)
      .set("LinkClass", book.LinkClass)
      .set("Footer", book.Footer);
}

}  // namespace

// Covers sections 0 to 19; the two groups below span 100 numbers, the first from 1000000 to
// 1000099.
void serveHomeListing(Context& ctx) { serveListingPage(ctx, 0, 20); }
void serveListingGroup1(Context& ctx) { serveListingPage(ctx, 1000000, 100); }
void serveListingGroup2(Context& ctx) { serveListingPage(ctx, 2000000, 100); }

void serveListingPage(Context& ctx, long long base, long long length) {
  std::string requestHost(ctx.host());
  std::string site = siteDirectoryOf(requestHost);
  if (pathExists(site + "/index.html")) {
    serveReadyMadeHome(ctx, site);
    return;
  }

  std::string language = chooseLanguage(ctx);
  SiteSettings settings = readSiteSettings(site);
  // Zero means no home product. Any other number replaces the list on the group pages too, as the
  // test ignores base.
  if (settings.home != 0) {
    renderProductPage(ctx, requestHost, language, std::to_string(settings.home), true);
    return;
  }

  SiteListing listing(site);
  std::vector<Anchor> anchors = sectionAnchors(language, listing, base, length, requestHost, std::to_string(base));

  // Absent numbers have no files at all: one listing of the site saves
  // probing each, and one listing per section, shared with the bar, answers
  // its marker questions.
  std::set<long long> present = listing.numbers;
  present.insert(base);  // the base names the page even without a directory
  Heading heading;
  std::vector<Book> books;
  for (auto it = present.lower_bound(base); it != present.end() && *it <= base + length - 1; ++it) {
    long long i = *it;
    const SectionFiles& files = listing.section(i);
    std::string title, footer, content, description;
    bool titled = readSectionText(files, site, i, "title", language, title);
    readSectionText(files, site, i, "footer", language, footer);
    // titled keeps its value: a base without a title still gets this text as its heading, while
    // other sections without one are dropped below.
    if (title.empty()) title = kNoTitle;
    if (i == base) {
      heading.title = title;
      heading.footer = footer;
      // The base never reaches sectionBook, which relocates for the others.
      if (files.has("index.html")) relocateSectionAssets(site, i);
    }
    if (!titled) continue;
    readSectionText(files, site, i, "content", language, content);
    if (!readSectionText(files, site, i, "description", language, description)) description = content;
    if (i == base) {
      heading.introduction = content;
      heading.description = description;
      continue;
    }
    Book book = sectionBook(files, site, i, language, requestHost, title, footer, content, description);
    // Has to follow sectionBook: a section left out of the list here has still had its assets
    // relocated, and an earlier test would skip that.
    if (files.has("on_navbar.txt") && !files.has("on_both.txt")) continue;
    books.push_back(std::move(book));
  }

  // Base 0 gives no number, so the home page's language links read like "/pages/en".
  std::string group = base >= kGroupSize ? std::to_string(base / kGroupSize) : "";
  auto languages = languageSwitcher(site, [&](const std::string& code) { return "/pages" + group + "/" + code; });

  TemplateData data;
  data.set("title", heading.title);
  data.set("corp", companyName(site, language));
  data.set("logo", "/" + site + "/logo.png");
  data.set("description", heading.description);
  data.set("introduction", heading.introduction);
  putNavigation(data, anchors, languages);
  // The highest number comes first.
  for (auto it = books.rbegin(); it != books.rend(); ++it) putBook(data, *it);
  data.set("lang", language);
  data.set("lang_tag", std::string(langTag(language)));
  data.set("versionName", versionName());
  data.set("footer", heading.footer);
  std::string name = pageTemplateName("pages") + ".html";
  std::string body;
  // The body is rendered whole before anything is sent, so a template error can still become a
  // 500.
  try {
    body = renderTemplate(name, data);
  } catch (const std::exception& e) {
    logLine(e.what());
    ctx.sendEmpty(Status::InternalServerError);
    return;
  }
  ctx.send(Status::Ok, "text/html; charset=utf-8", std::move(body));
  finishGeneratedAnswer(ctx);
}

}  // namespace ostrivo
