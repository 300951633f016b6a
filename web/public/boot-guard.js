// Replaces a blank window by a bilingual error panel when the interface fails before it has drawn anything.
// It runs before the application script and cannot use its command client, so it reaches the host directly.
(function () {
  "use strict";
  var shown = false;

  function send(args) {
    var w = window;
    var handler = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.corvane;
    if (handler && typeof handler.postMessage === "function") {
      var r = handler.postMessage({ cmd: "diagnostics_log_frontend_error", args: args });
      if (r && typeof r.then === "function") r.then(null, function () {});
      return;
    }
    if ((location.protocol === "http:" || location.protocol === "https:") && typeof fetch === "function") {
      fetch("/invoke/diagnostics_log_frontend_error", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(args),
        credentials: "same-origin",
      }).then(null, function () {});
    }
  }

  function report(kind, message, stack) {
    try {
      send({
        kind: kind,
        message: String(message),
        stack: typeof stack === "string" && stack !== "" ? stack : null,
        context: "boot-guard",
      });
    } catch (e) {
      // The guard itself never fails.
    }
  }

  function mountEmpty() {
    var root = document.getElementById("root");
    return !!root && root.firstElementChild === null;
  }

  function showPanel(message) {
    var root = document.getElementById("root");
    if (shown || !root || root.firstElementChild !== null) return;
    shown = true;
    var dark = window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches;
    var panel = document.createElement("div");
    panel.setAttribute("role", "alert");
    panel.style.cssText =
      "position:fixed;inset:0;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:12px;" +
      "padding:32px;text-align:center;font:13px -apple-system,BlinkMacSystemFont,'Segoe UI',Cantarell,Ubuntu,sans-serif;" +
      (dark ? "background:#1c1c1e;color:#f5f5f7;" : "background:#f5f5f7;color:#1d1d1f;");
    var title = document.createElement("div");
    title.style.cssText = "font-size:17px;font-weight:600;";
    title.textContent = "Corvane could not start · Corvane не вдалося запустити";
    var pre = document.createElement("pre");
    pre.style.cssText = "max-width:640px;white-space:pre-wrap;word-break:break-word;opacity:0.7;margin:0;";
    pre.textContent = message;
    var button = document.createElement("button");
    button.type = "button";
    button.style.cssText =
      "padding:6px 14px;border-radius:6px;border:none;background:#0a84ff;color:#fff;font:inherit;cursor:pointer;";
    button.textContent = "Reload · Перезавантажити";
    button.addEventListener("click", function () {
      location.reload();
    });
    panel.appendChild(title);
    panel.appendChild(pre);
    panel.appendChild(button);
    root.appendChild(panel);
  }

  window.addEventListener("error", function (e) {
    var message = (e && e.message) || "Unknown error";
    if (!mountEmpty()) return;
    report("boot-error", message, e && e.error && e.error.stack);
    showPanel(message);
  });

  window.addEventListener("unhandledrejection", function (e) {
    var reason = e ? e.reason : undefined;
    var message = reason && reason.message ? reason.message : String(reason);
    if (!mountEmpty()) return;
    report("boot-rejection", message, reason && reason.stack);
    showPanel(message);
  });

  setTimeout(function () {
    if (!mountEmpty()) return;
    var message = "The interface did not load within 10 seconds.";
    report("boot-timeout", message, null);
    showPanel(message);
  }, 10000);
})();
