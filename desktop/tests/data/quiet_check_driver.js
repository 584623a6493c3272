// Walks the first-run wizard as first_run_driver.js does, then, once the main
// layout shows, presses the Inbox feed's Retry (an attended check), reporting
// each label it pressed. The tray runs it in its window
// twice a second under QM_TRAY_TEST_DRIVER.
(function () {
  var report = function (text) {
    window.webkit.messageHandlers.quillmesh
      .postMessage({ cmd: "tray_test_surface", args: { surface: "clicked:" + text } })
      .catch(function () {});
  };
  window.__qmClicked = window.__qmClicked || {};
  var wizard = document.querySelector('[data-surface="first-run"]');
  if (wizard) {
    if (wizard.getAttribute("aria-busy")) return;
    var buttons = wizard.querySelectorAll("footer button");
    var button = buttons[buttons.length - 1];
    if (!button || button.disabled) return;
    var text = button.textContent.trim();
    if (window.__qmClicked[text]) return;
    window.__qmClicked[text] = true;
    report(text);
    button.click();
    return;
  }
  if (!document.querySelector('[data-surface="main"]')) return;
  var steps = ["Retry"];
  for (var i = 0; i < steps.length; i++) {
    if (window.__qmClicked["main:" + steps[i]]) continue;
    var found = Array.prototype.find.call(document.querySelectorAll("button"), function (b) {
      return b.textContent.trim().indexOf(steps[i]) === 0 && !b.disabled;
    });
    if (!found) return;
    window.__qmClicked["main:" + steps[i]] = true;
    report(steps[i]);
    found.click();
    return;
  }
})();
