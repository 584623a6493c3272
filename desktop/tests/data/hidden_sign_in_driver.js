// Presses "Continue in browser" on the wizard's sign-in page and hides the
// window at once, as a user who closes it while the browser works; once the
// window is on screen again it reports that with the page's text. The tray
// runs it in its window twice a second under QM_TRAY_TEST_DRIVER.
(function () {
  var main = document.querySelector('[data-surface="first-run"]');
  if (!main) return;
  var post = function (cmd, args) {
    window.webkit.messageHandlers.quillmesh.postMessage({ cmd: cmd, args: args }).catch(function () {});
  };
  if (window.__qmHidden) {
    if (!window.__qmBack && document.visibilityState === "visible" && !main.getAttribute("aria-busy")) {
      window.__qmBack = true;
      post("tray_test_surface", { surface: "back:" + main.textContent.replace(/\s+/g, " ") });
    }
    return;
  }
  var button = Array.prototype.find.call(main.querySelectorAll("footer button"), function (entry) {
    return entry.textContent.trim() === "Continue in browser";
  });
  if (!button || button.disabled || main.getAttribute("aria-busy")) return;
  window.__qmHidden = true;
  post("tray_test_surface", { surface: "hiding" });
  button.click();
  post("plugin:window|hide", { label: "main" });
})();
