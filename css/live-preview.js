// Live preview (setting live_preview): reloads the page once a file it was
// built from changes, and keeps its scroll position across the reload.
(function () {
  'use strict';
  var page = location.pathname + location.search;
  var key = 'ostrivo live preview scroll ' + page;
  var saved = null;
  try {
    saved = JSON.parse(sessionStorage.getItem(key));
    sessionStorage.removeItem(key);
  } catch (e) {
    saved = null;
  }
  if (saved && saved.length === 2) {
    var restore = function () {
      window.scrollTo(saved[0], saved[1]);
    };
    restore();
    // Pictures may still change the page's height until it has loaded.
    window.addEventListener('load', restore);
  }
  var changes = new EventSource('/_preview?path=' + encodeURIComponent(page));
  changes.addEventListener('change', function () {
    changes.close();
    try {
      sessionStorage.setItem(key, JSON.stringify([window.scrollX, window.scrollY]));
    } catch (e) {
      // Without storage the browser's own restoring has to do.
    }
    location.reload();
  });
})();
