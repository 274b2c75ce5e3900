// Small helpers for a site's own pages. Plain script: every function is global.
//   <script src="/fixed/css/func.js"></script>

// Appends child (an element or a text) to the log element logEl. When the log was
// scrolled to its end before, it is scrolled to its new end, so a reader who scrolled
// up to read older lines is left where he is.
function appendLog(logEl, child) {
  if (typeof logEl === 'string') logEl = document.getElementById(logEl);
  if (!logEl) return;
  var atEnd = logEl.scrollTop + logEl.clientHeight >= logEl.scrollHeight - 2;
  if (typeof child === 'string') {
    var div = document.createElement('div');
    div.textContent = child;
    child = div;
  }
  logEl.appendChild(child);
  if (atEnd) logEl.scrollTop = logEl.scrollHeight - logEl.clientHeight;
}

// Value of key in a query string ("?a=1&b=2", "a=1&b=2" or a whole URL); the query of
// the current page when query is left out. Returns "" when the key is not there.
function getQueryValue(key, query) {
  if (query === undefined || query === null) query = window.location.search;
  var q = String(query);
  var mark = q.indexOf('?');
  if (mark >= 0) q = q.substring(mark + 1);
  var hash = q.indexOf('#');
  if (hash >= 0) q = q.substring(0, hash);
  var pairs = q.split('&');
  for (var i = 0; i < pairs.length; i++) {
    if (!pairs[i]) continue;
    var eq = pairs[i].indexOf('=');
    var name = eq >= 0 ? pairs[i].substring(0, eq) : pairs[i];
    if (decodeQueryPart(name) !== key) continue;
    return eq >= 0 ? decodeQueryPart(pairs[i].substring(eq + 1)) : '';
  }
  return '';
}

function decodeQueryPart(s) {
  s = s.replace(/\+/g, ' ');
  try {
    return decodeURIComponent(s);
  } catch (e) {
    return s;
  }
}

// Start and end of the local day, month and year around a time stamp.
// ts is in milliseconds (a Date works too); the results are milliseconds.
// An end is the last millisecond of its period.
function dayStart(ts) {
  var d = new Date(+ts);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

function dayEnd(ts) {
  var d = new Date(+ts);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime() - 1;
}

function monthStart(ts) {
  var d = new Date(+ts);
  return new Date(d.getFullYear(), d.getMonth(), 1).getTime();
}

function monthEnd(ts) {
  var d = new Date(+ts);
  return new Date(d.getFullYear(), d.getMonth() + 1, 1).getTime() - 1;
}

function yearStart(ts) {
  var d = new Date(+ts);
  return new Date(d.getFullYear(), 0, 1).getTime();
}

function yearEnd(ts) {
  var d = new Date(+ts);
  return new Date(d.getFullYear() + 1, 0, 1).getTime() - 1;
}

// Console timer: prints the seconds since its previous call (since the page
// started on the first call), with an optional label.
var consoleTimerLast = 0;

function consoleTimer(label) {
  var now = window.performance && performance.now ? performance.now() : Date.now();
  var secs = ((now - consoleTimerLast) / 1000).toFixed(3);
  consoleTimerLast = now;
  console.log((label ? label + ' ' : '') + secs + 's');
  return secs;
}
