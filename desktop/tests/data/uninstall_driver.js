// Asks for an uninstall plan and starts the uninstall with its digest, through
// the bridge exactly as the window's uninstall dialogue does, once the page
// shows a screen past its start-up check (it then holds the tray). The tray
// runs it in its window twice a second under QM_TRAY_TEST_DRIVER; each step is
// reported as a screen.
(function () {
  var shown = document.querySelector("[data-surface]");
  if (!shown || shown.getAttribute("data-surface") === "checking" || window.__qmUninstall) return;
  window.__qmUninstall = true;
  var bridge = window.webkit.messageHandlers.quillmesh;
  var report = function (text) {
    return bridge.postMessage({ cmd: "tray_test_surface", args: { surface: text } }).catch(function () {});
  };
  bridge
    .postMessage({ cmd: "tray_renderer_write", args: { op: "app-uninstall-plan" } })
    .then(function (run) {
      var digest = JSON.parse(run.stdout).plan_digest;
      report("uninstall-plan:" + digest);
      return bridge.postMessage({ cmd: "tray_begin_app_uninstall", args: { planDigest: digest, acceptRemnants: false } });
    })
    .then(function (answer) {
      report("uninstall-answer:" + JSON.stringify(answer));
    })
    .catch(function (error) {
      report("uninstall-error:" + String(error && error.message ? error.message : error));
    });
})();
