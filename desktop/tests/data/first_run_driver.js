// Walks the first-run wizard as a person would: once per screen it presses
// the footer's primary button and reports the label it pressed. The tray runs
// it in its window twice a second under QM_TRAY_TEST_DRIVER.
(function () {
  var main = document.querySelector('[data-surface="first-run"]');
  if (!main || main.getAttribute("aria-busy")) return;
  var buttons = main.querySelectorAll("footer button");
  var button = buttons[buttons.length - 1];
  if (!button || button.disabled) return;
  var text = button.textContent.trim();
  window.__qmClicked = window.__qmClicked || {};
  if (window.__qmClicked[text]) return;
  window.__qmClicked[text] = true;
  window.webkit.messageHandlers.quillmesh
    .postMessage({ cmd: "tray_test_surface", args: { surface: "clicked:" + text } })
    .catch(function () {});
  button.click();
})();
