// Reading the pieces of rendered pages that tests look at.

/** The tiles of a listing page, in page order. */
export function tiles(html) {
  const re = /<div class="innerbox"><div class="bookname"><a href="([^"]*)" class="([^"]*)">([\s\S]*?)<\/a><\/div><div class="parent_img"><img src="([^"]*)" width="100%" class="round_img" alt="IMAGE"><a href="([^"]*)"><img src="([^"]*)" class="image-on-another" alt=""><\/a><\/div><p>([\s\S]*?)<\/p><div style="[^"]*">([\s\S]*?)<\/div><\/div>/g;
  return [...html.matchAll(re)].map((m) => ({
    link: m[1], linkClass: m[2], title: m[3], image: m[4], iconLink: m[5], icon: m[6], content: m[7], footer: m[8],
  }));
}

/** The links of the language dropdown (empty when it is not drawn). */
export function switcherLinks(html) {
  const at = html.indexOf('<a href="javascript:void(0)">');
  if (at < 0) return [];
  const list = html.slice(at, html.indexOf('</ul>', at));
  return [...list.matchAll(/<li><a href="([^"]*)">([^<]*)<\/a><\/li>/g)].map((m) => ({ link: m[1], name: m[2] }));
}

/** Top-level navigation entries: the first link of each "services" item. */
export function navEntries(html) {
  return [...html.matchAll(/<li class="services">(<a [^>]*>[\s\S]*?<\/a>)/g)].map((m) => m[1])
    .filter((link) => !link.startsWith('<a href="javascript:void(0)">'));
}

export function titleOf(html) {
  return /<title>([\s\S]*?)<\/title>/.exec(html)?.[1];
}
