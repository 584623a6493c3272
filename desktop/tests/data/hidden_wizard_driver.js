// Presses "Continue in browser" on the wizard's sign-in page and hides the
// window at once, as a user who closes it while the browser works. Once the
// window is on screen again it reports that with the page's text and walks
// the rest of the wizard as a person would: once per screen it presses the
// footer's primary button and reports the label it pressed. The tray runs it
// in its window twice a second under QM_TRAY_TEST_DRIVER.
(function () {
  var main = document.querySelector('[data-surface="first-run"]');
  if (!main) return;
  var post = function (cmd, args) {
    window.webkit.messageHandlers.quillmesh.postMessage({ cmd: cmd, args: args }).catch(function () {});
  };
  if (!window.__qmHidden) {
    var signIn = Array.prototype.find.call(main.querySelectorAll("footer button"), function (entry) {
      return entry.textContent.trim() === "Continue in browser";
    });
    if (!signIn || signIn.disabled || main.getAttribute("aria-busy")) return;
    window.__qmHidden = true;
    post("tray_test_surface", { surface: "hiding" });
    signIn.click();
    post("plugin:window|hide", { label: "main" });
    return;
  }
  if (document.visibilityState !== "visible" || main.getAttribute("aria-busy")) return;
  if (!window.__qmBack) {
    // Reported a tick after the window shows, once the page has painted in it.
    if (!window.__qmShown) {
      window.__qmShown = true;
      return;
    }
    window.__qmBack = true;
    post("tray_test_surface", { surface: "back:" + main.textContent.replace(/\s+/g, " ") });
    return;
  }
  var buttons = main.querySelectorAll("footer button");
  var button = buttons[buttons.length - 1];
  if (!button || button.disabled) return;
  var text = button.textContent.trim();
  window.__qmClicked = window.__qmClicked || {};
  if (window.__qmClicked[text]) return;
  window.__qmClicked[text] = true;
  post("tray_test_surface", { surface: "clicked:" + text });
  button.click();
})();
