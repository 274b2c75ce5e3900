// Options for the browser-side loader that builds Vue components from .vue files
// (the loader is brought by the page itself). Use after vue.min.js:
//   <script src="/fixed/css/vue.min.js"></script>
//   <script src="/fixed/css/vue3load.js"></script>
//   ... loadModule('/site/comp/app.vue', options) ...
// Plain script: defines the globals "options" and "vue3LoadOptions" (the same object).

var options = {
  // "vue" imported by a component is the page's global Vue object
  moduleCache: {
    vue: window.Vue,
  },

  // component files and their imports are fetched over HTTP
  getFile: function (url) {
    return fetch(url).then(function (res) {
      if (!res.ok) {
        var err = new Error(res.statusText + ' ' + url);
        err.res = res;
        throw err;
      }
      return {
        getContentData: function (asBinary) {
          return asBinary ? res.arrayBuffer() : res.text();
        },
      };
    });
  },

  // component styles go before the first style element of the head, so the
  // page's own styles still win
  addStyle: function (textContent) {
    var style = document.createElement('style');
    style.textContent = textContent;
    var first = document.head.getElementsByTagName('style')[0] || null;
    document.head.insertBefore(style, first);
  },

  log: function (type) {
    var args = Array.prototype.slice.call(arguments, 1);
    (console[type] || console.log).apply(console, args);
  },
};

var vue3LoadOptions = options;
