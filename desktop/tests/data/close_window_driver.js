// Closes the window once the main layout shows, as the page does on a close
// request, and reports it; after the window is built again it reports that.
// The tray runs it in its window twice a second under QM_TRAY_TEST_DRIVER.
(function () {
  if (!document.querySelector('[data-surface="main"]')) return;
  var report = function (surface) {
    window.webkit.messageHandlers.quillmesh
      .postMessage({ cmd: "tray_test_surface", args: { surface: surface } })
      .catch(function () {});
  };
  if (localStorage.getItem("qm-test.closed")) {
    if (!window.__qmReopened) report("reopened");
    window.__qmReopened = true;
    return;
  }
  localStorage.setItem("qm-test.closed", "1");
  // This page is the one being closed: only a page built afresh reports.
  window.__qmReopened = true;
  report("closing");
  window.webkit.messageHandlers.quillmesh
    .postMessage({ cmd: "plugin:window|hide", args: { label: "main" } })
    .catch(function () {});
})();
