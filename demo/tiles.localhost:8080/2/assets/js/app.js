// Shows where this script was served from and the time, once a second.
(function () {
  var base = "/assets/";
  var clock = document.getElementById("clock");
  function tick() { clock.textContent = "Served from " + base + " at " + new Date().toLocaleTimeString(); }
  tick();
  setInterval(tick, 1000);
})();
