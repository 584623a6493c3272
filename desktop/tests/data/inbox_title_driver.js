// Reports "settled" once the main layout names its workspace and lists the
// inbox row titled "Plan the R&D <launch>" as the service wrote it: the page
// has read what it shows first and gone on from there. Reported a tick after
// that is seen, once the page has painted it. The tray runs it in its window
// twice a second under QM_TRAY_TEST_DRIVER.
(function () {
  if (window.__qmSettled) return;
  var main = document.querySelector('[data-surface="main"]');
  var text = main ? main.textContent : "";
  if (text.indexOf("team-a") < 0 || text.indexOf("Plan the R&D <launch>") < 0) {
    window.__qmSeen = false;
    return;
  }
  if (!window.__qmSeen) {
    window.__qmSeen = true;
    return;
  }
  window.__qmSettled = true;
  window.webkit.messageHandlers.quillmesh
    .postMessage({ cmd: "tray_test_surface", args: { surface: "settled" } })
    .catch(function () {});
})();
