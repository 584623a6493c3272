// On the first-run wizard's blocked page before any sign-in: reports the
// page's text once, presses "Install the Quillmesh CLI" when the page offers
// it, and reports the page's text again once the install has ended. The
// tray runs it in its window twice a second under QM_TRAY_TEST_DRIVER.
(function () {
  var main = document.querySelector('[data-surface="first-run"]');
  if (!main || main.getAttribute("aria-busy")) return;
  var report = function (surface) {
    window.webkit.messageHandlers.quillmesh
      .postMessage({ cmd: "tray_test_surface", args: { surface: surface } })
      .catch(function () {});
  };
  var text = main.textContent.replace(/\s+/g, " ");
  if (text.indexOf("Setup cannot continue yet") < 0) return;
  if (!window.__qmBefore) {
    window.__qmBefore = true;
    report("before:" + text);
  }
  var install = Array.prototype.find.call(main.querySelectorAll("footer button"), function (button) {
    return button.textContent.trim() === "Install the Quillmesh CLI";
  });
  if (install && !window.__qmInstalling) {
    window.__qmInstalling = true;
    install.click();
    return;
  }
  if (window.__qmInstalling && !window.__qmAfter && text.indexOf("was not installed") >= 0) {
    window.__qmAfter = true;
    report("after:" + text);
  }
})();
