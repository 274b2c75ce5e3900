// Small readers for the pages the server renders (whitespace is stripped by
// the templates, so plain regular expressions are enough).

/** The navigation entries: [{ link, subLinks: [...] }] in page order. */
export function anchors(html) {
  const menu = /<div class="menu" id="menu">([\s\S]*?)<\/div><\/ul><\/nav>/.exec(html);
  if (!menu) throw new Error('no navigation menu in page');
  const out = [];
  const re = /<li class="services">([\s\S]*?)<ul class="dropdown">([\s\S]*?)<\/ul><\/li>/g;
  for (let m; (m = re.exec(menu[1]));) {
    if (m[1].startsWith('<a href="javascript:void(0)">')) continue; // the language menu
    const subLinks = [...m[2].matchAll(/<li>([\s\S]*?)<\/li>/g)].map((s) => s[1]);
    out.push({ link: m[1], subLinks });
  }
  return out;
}

/** The top-level links of the navigation, in page order. */
export function navLinks(html) {
  return anchors(html).map((a) => a.link);
}

/** The language menu's links: [{ link, name }]; empty when it is not drawn. */
export function languages(html) {
  const m = /<a href="javascript:void\(0\)">[\s\S]*?<ul class="dropdown">([\s\S]*?)<\/ul>/.exec(html);
  if (!m) return [];
  return [...m[1].matchAll(/<li><a href="([^"]*)">([^<]*)<\/a><\/li>/g)].map((x) => ({ link: x[1], name: x[2] }));
}

/** The tiles of a listing page, in page order; a tile without an overlay icon has icon ''. */
export function tiles(html) {
  const re = /<div class="innerbox"><div class="bookname"><a href="([^"]*)" class="([^"]*)">([\s\S]*?)<\/a><\/div><div class="parent_img"><img src="([^"]*)" width="100%" class="round_img" alt="IMAGE">(?:<a href="([^"]*)"><img src="([^"]*)" class="image-on-another" alt=""><\/a>)?<\/div><p>([\s\S]*?)<\/p><div style="[^"]*">([\s\S]*?)<\/div><\/div>/g;
  return [...html.matchAll(re)].map((m) => ({
    link: m[1], linkClass: m[2], title: m[3], image: m[4], iconLink: m[5], icon: m[6] ?? '', content: m[7], footer: m[8],
  }));
}

/** The ids of the part blocks of a product page, in order (q0, q1, ...). */
export function partIds(html) {
  return [...html.matchAll(/<div class="(?:parent-three|container)" id="(q\d+)">/g)].map((m) => m[1]);
}

export function title(html) {
  return /<title>([\s\S]*?)<\/title>/.exec(html)?.[1];
}

export function head(html) {
  return html.slice(0, html.indexOf('</head>'));
}
