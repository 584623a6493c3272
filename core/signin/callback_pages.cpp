// The success and error pages of the loopback sign-in callback.
#include "core/signin/callback_pages.hpp"

#include <sodium.h>

#include <array>
#include <cstddef>
#include <mutex>

#include "core/base/json.hpp"

namespace qm {
namespace callback_fonts {
// The symbols are declared here and defined elsewhere. Without `extern`, a namespace-scope `const`
// object would have internal linkage and could not refer to that definition. The arrays have no
// bound at this point, so `sizeof` cannot measure them and each one needs its `_size` companion.
extern const unsigned char kCallbackSansFont_bytes[];
extern const std::size_t kCallbackSansFont_size;
extern const unsigned char kCallbackMonoFont_bytes[];
extern const std::size_t kCallbackMonoFont_size;
}  // namespace callback_fonts

namespace {

// The fixed wording for one kind of error page. The views point at string literals, which live as
// long as the program, so a KindTexts can be returned and copied freely. Text built at run time
// would need an owner that outlives the rendering.
struct KindTexts {
  std::string_view eyebrow;
  std::string_view title;
  std::string_view body;
  // When false, the page has no retry button. The page script then finds no `retry-button` element
  // and skips its click handler, but leaving the page still posts the cancel.
  bool retry;
};

// The switch has no default label, so a compiler that checks enum switches can point out a kind
// added without wording. `unknown` breaks out to the general text at the end, which also serves
// any value outside the enumerators.
KindTexts texts_of(CallbackPageKind kind) {
  switch (kind) {
    case CallbackPageKind::access_denied:
      return {"Request declined", "Access was not granted",
              "The authorization request was declined, so nothing was connected. If that was a mistake, start the "
              "connection again from the application.",
              true};
    case CallbackPageKind::invalid_request:
      return {"Request incomplete", "This request could not be completed",
              "The authorization request was incomplete or is no longer valid. Start the connection again from the "
              "application.",
              true};
    case CallbackPageKind::invalid_client:
      return {"Application unknown", "This application is not recognized",
              "The application needs to register with Quillmesh again before it can connect. Reconnect from the "
              "application to retry.",
              false};
    case CallbackPageKind::rate_limited:
      return {"Too many attempts", "Too many attempts",
              "Sign-in attempts from this device were paused for a moment. Wait a short while before trying again.",
              true};
    case CallbackPageKind::no_workspace_access:
      return {"No workspace access", "You do not have access to that workspace",
              "Your account is not a member of the workspace this request selected. Choose a different workspace, or "
              "ask an owner to invite you.",
              true};
    case CallbackPageKind::expired:
      return {"Request expired", "This request has expired",
              "Authorization requests are short-lived, and this one is no longer valid. Start the connection again "
              "from the application.",
              true};
    case CallbackPageKind::unsupported:
      return {"Not supported", "This application is not supported",
              "The application requested a sign-in method Quillmesh does not support. Update it to the latest "
              "version, or contact your workspace owner.",
              false};
    case CallbackPageKind::unknown:
      break;
  }
  return {"Authentication failed", "Something went wrong",
          "Authentication could not be completed. Start the connection again from the application; if it keeps "
          "failing, contact your workspace owner.",
          true};
}

// The `id` must stay equal to the one the script in kErrorBody looks up, because the button does
// nothing by itself: that script's click handler does the navigation.
constexpr std::string_view kRetryAction =
    R"(<div class="actions"><button id="retry-button" type="button" class="button button-primary">Try again</button></div>)";

// The head shared by both pages; {{PAGE_TITLE}} and {{STATUS_COLORS}} are
// filled per page before the public placeholders.
constexpr std::string_view kHead = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{PAGE_TITLE}}</title>
<meta name="theme-color" content="#fbf9f3" media="(prefers-color-scheme: light)">
<meta name="theme-color" content="#0b1915" media="(prefers-color-scheme: dark)">
<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 32 32'%3E%3Crect width='32' height='32' rx='7' fill='%23043322'/%3E%3Cpath d='M11 23 15 9h3l-4 14zm6 0 4-14h3l-4 14z' fill='%23f2efe5'/%3E%3C/svg%3E">
<style>
{{FONT_CSS}}
:root{--canvas:#fbf9f3;--ink:#0c2a1f;--primary:#0f4a35;--tint:#0f3a2a;{{STATUS_COLORS}}
--bg:color-mix(in srgb,var(--tint) 2%,var(--canvas));--border:color-mix(in srgb,var(--tint) 12%,transparent);
--muted:color-mix(in srgb,var(--ink) 72%,var(--canvas));--wash:color-mix(in srgb,var(--status) 15%,transparent);
--outline:color-mix(in srgb,var(--status) 30%,transparent);--glyph:color-mix(in srgb,var(--status) var(--glyph-mix),var(--ink));color-scheme:light dark}
@media (prefers-color-scheme:dark){:root{--canvas:#0b1915;--ink:#f2efe5;--primary:#ede6d2;--tint:var(--ink);{{STATUS_DARK}}
--bg:var(--canvas);--muted:color-mix(in srgb,var(--ink) 60%,var(--canvas));--glyph:var(--status)}}
*{box-sizing:border-box}
html,body{margin:0;min-height:100%}
body{background:var(--bg);color:var(--ink);font:14px/20px "Geist",system-ui,sans-serif}
.auth-page{min-height:100vh;display:flex;align-items:center;justify-content:center;padding:40px 28px}
.auth-shell{width:100%;max-width:440px;display:flex;flex-direction:column;gap:28px;animation:qm-rise 420ms ease-out both}
.brand{font:500 13px/16px "Geist Mono",ui-monospace,monospace;letter-spacing:.08em;color:var(--primary)}
.brand-mark{margin:0 2px;opacity:.6}
.auth-card{background:var(--canvas);border:1px solid var(--border);border-radius:8px;padding:40px 30px 34px;
box-shadow:0 1px 2px rgba(12,42,31,.04),0 8px 24px rgba(12,42,31,.06);display:flex;flex-direction:column;align-items:flex-start;gap:20px}
.status-icon{width:56px;height:56px;border-radius:50%;display:flex;align-items:center;justify-content:center;
background:var(--wash);box-shadow:inset 0 0 0 1px var(--outline);color:var(--glyph)}
.status-copy{display:flex;flex-direction:column;gap:8px}
.eyebrow,.reference,.credential-note,.protocol{margin:0;font:11px/16px "Geist Mono",ui-monospace,monospace;color:var(--muted)}
.eyebrow,.credential-note,.protocol{text-transform:uppercase;letter-spacing:.08em}
h1{margin:0;font-size:20px;line-height:24px;font-weight:500}
.body-copy{margin:0;max-width:{{BODY_WIDTH}};color:var(--muted)}
.button{height:36px;padding:0 16px;border-radius:6px;border:0;font:500 14px/20px "Geist",system-ui,sans-serif;cursor:pointer}
.button-primary{background:var(--primary);color:var(--canvas)}
.credential-note,.protocol{text-align:center}
.check-path{stroke-dasharray:30;stroke-dashoffset:30;animation:qm-draw 520ms ease-out 240ms forwards}
@keyframes qm-rise{from{transform:translateY(6px);opacity:0}to{transform:none;opacity:1}}
@keyframes qm-draw{to{stroke-dashoffset:0}}
@media (prefers-reduced-motion:reduce){.auth-shell,.check-path{animation:none}.check-path{stroke-dashoffset:0}}
</style>
</head>
)HTML";

constexpr std::string_view kBrand =
    R"HTML(<div class="brand" aria-label="Quillmesh"><span>QUILL<span class="brand-mark" aria-hidden="true">//</span>MESH</span></div>)HTML";

// The two URL placeholders stand without quotes because the inserted JSON literals bring their
// own. On `pagehide` the script posts to the cancel URL, so closing the tab ends the wait.
// `retryStarted` suppresses this when the retry button caused the navigation, and `left` keeps it
// to one post per page. If `sendBeacon` is missing, throws or returns false, a `fetch` with
// `keepalive` is tried, which may outlive the page.
constexpr std::string_view kErrorBody = R"HTML(<body>
<main class="auth-page">
<div class="auth-shell">
{{BRAND}}
<section class="auth-card" aria-labelledby="auth-title">
<div class="status-icon"><svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" aria-hidden="true"><path d="M7 7l10 10"/><path d="M17 7L7 17"/></svg></div>
<div class="status-copy">
<p class="eyebrow">{{EYEBROW}}</p>
<h1 id="auth-title">{{TITLE}}</h1>
<p class="body-copy">{{BODY}}</p>
</div>
{{RETRY_ACTION}}
<p class="reference">Reference: {{REFERENCE}}</p>
</section>
<p class="credential-note">No credentials were issued</p>
</div>
</main>
<script>
(function () {
  const retryUrl = {{RETRY_URL_JSON}};
  const cancelUrl = {{CANCEL_URL_JSON}};
  let retryStarted = false;
  let left = false;
  const retry = document.getElementById("retry-button");
  if (retry) {
    retry.addEventListener("click", function () {
      retryStarted = true;
      window.location.assign(retryUrl);
    });
  }
  window.addEventListener("pagehide", function () {
    if (left || retryStarted) return;
    left = true;
    let sent = false;
    try {
      sent = typeof navigator.sendBeacon === "function" && navigator.sendBeacon(cancelUrl);
    } catch (e) {
      sent = false;
    }
    if (!sent) {
      try {
        fetch(cancelUrl, { method: "POST", keepalive: true }).catch(function () {});
      } catch (e) {}
    }
  });
})();
</script>
</body>
</html>
)HTML";

// Has no script and posts nothing when it is closed. Its only placeholder is the brand, so once
// page_template has run, just the font CSS in the head is still to be filled.
constexpr std::string_view kSuccessBody = R"HTML(<body>
<main class="auth-page">
<div class="auth-shell">
{{BRAND}}
<section class="auth-card" aria-labelledby="auth-title">
<div class="status-icon"><svg width="26" height="26" viewBox="0 0 26 26" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path class="check-path" d="M6 13.5l4.5 4.5L20 8.5"/></svg></div>
<div class="status-copy">
<p class="eyebrow">Session authorized</p>
<h1 id="auth-title">Authentication complete</h1>
<p class="body-copy">You may close this window and return to the application.</p>
</div>
</section>
<p class="protocol">OAuth 2.1 · Model Context Protocol</p>
</div>
</main>
</body>
</html>
)HTML";

// Replaces each occurrence in place, from left to right; a placeholder that does not occur leaves
// the text as it was. `placeholder` must not be empty, since an empty search string matches at
// every position and the loop would not end. `value` must not view into `text`, which is modified
// while `value` is still in use.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  std::size_t pos = 0;
  while ((pos = text.find(placeholder, pos)) != std::string::npos) {
    text.replace(pos, placeholder.size(), value);
    // Continues after the inserted value, so a value that contains its own placeholder is not
    // expanded again within this call. With "{{A}}-{{A}}" and the value "xy", `pos` goes from 0 to
    // 2, the next match is at 3, and the result is "xy-xy".
    pos += value.size();
  }
}

// Encodes with the standard alphabet ("+" and "/") and "=" padding, the form a base64 data URL
// takes.
std::string base64_standard(const unsigned char* bytes, std::size_t size) {
  // sodium_base64_encoded_len counts the terminating NUL, and sodium_bin2base64 needs room to
  // write it. For 4 input bytes that makes 9: 8 characters and the NUL, with 8 left after the
  // resize. For empty input it is 1, which leaves an empty string.
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Builds one rule with the font embedded, so the page needs no second request for it. `family`
// goes between the quotes unescaped, so it must not contain a quote or backslash. It must also
// match the family names used in kHead, or the browser falls back to the system fonts listed
// there.
std::string font_face(std::string_view family, const unsigned char* bytes, std::size_t size) {
  std::string rule = "@font-face{font-family:\"";
  rule += family;
  // The weight range lets this one rule serve both the normal text and the 500 weight used for
  // headings and buttons. `swap` shows text in a fallback font until the embedded one is ready.
  rule += "\";font-style:normal;font-weight:100 900;font-display:swap;src:url(\"data:font/woff2;base64,";
  rule += base64_standard(bytes, size);
  rule += "\") format(\"woff2\")}";
  return rule;
}

// The page templates before the public placeholders: the shared head with the
// page's title and status colours, and its body.
std::string page_template(bool error_page) {
  // Head and body are joined before any replacement, because {{BRAND}} occurs only in the body
  // while the other placeholders filled here are in the head.
  std::string page(kHead);
  page += error_page ? kErrorBody : kSuccessBody;
  replace_all(page, "{{PAGE_TITLE}}",
              error_page ? "Quillmesh authentication failed" : "Quillmesh authentication complete");
  // `--status` tints the icon's background and outline, and `--glyph-mix` sets how much of it goes
  // into the icon's stroke, the rest being the ink colour: 87% to 13% on the error page.
  replace_all(page, "{{STATUS_COLORS}}",
              error_page ? "--status:#d2332c;--glyph-mix:87%;" : "--status:#1e7f47;--glyph-mix:80%;");
  // Carries no `--glyph-mix`, because the dark rules set `--glyph` to the plain status colour.
  replace_all(page, "{{STATUS_DARK}}", error_page ? "--status:#f06a5e;" : "--status:#5edb8c;");
  replace_all(page, "{{BODY_WIDTH}}", error_page ? "340px" : "320px");
  replace_all(page, "{{BRAND}}", kBrand);
  return page;
}

}  // namespace

// For example, " Access_Denied : user said no" is cut to " Access_Denied ", trimmed to
// "Access_Denied" and lowered to "access_denied". Without a colon, `find` gives `npos` and
// `substr` keeps the whole code.
CallbackPageKind callback_page_kind(std::string_view error_code) {
  std::string_view code = error_code.substr(0, error_code.find(':'));
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = code.find_first_not_of(kSpace);
  // Covers an empty or blank code and one that starts with the colon, such as ": detail". It must
  // come before the trimming, where `substr` would throw for a start of `npos`.
  if (first == std::string_view::npos) return CallbackPageKind::unknown;
  code = code.substr(first, code.find_last_not_of(kSpace) - first + 1);
  std::string lower(code);
  for (char& c : lower) {
    // Lowers ASCII letters only, so the result does not depend on the process locale and other
    // bytes pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The comparisons are against the whole remaining code, so a longer code that merely begins with
  // a known one ends as `unknown`.
  if (lower == "access_denied") return CallbackPageKind::access_denied;
  if (lower == "invalid_request") return CallbackPageKind::invalid_request;
  if (lower == "invalid_client") return CallbackPageKind::invalid_client;
  if (lower == "slow_down") return CallbackPageKind::rate_limited;
  if (lower == "forbidden") return CallbackPageKind::no_workspace_access;
  if (lower == "not_found" || lower == "invalid_grant") return CallbackPageKind::expired;
  if (lower == "invalid_redirect_uri" || lower == "unsupported_grant_type" || lower == "invalid_client_metadata" ||
      lower == "unsupported_response_type") {
    return CallbackPageKind::unsupported;
  }
  return CallbackPageKind::unknown;
}

// The name is that of the kind, not of the code received: "slow_down" comes back as
// "rate_limited", and both "not_found" and "invalid_grant" as "expired". render_callback_page
// shows it in upper case as the page's reference.
std::string_view callback_page_kind_name(CallbackPageKind kind) {
  switch (kind) {
    case CallbackPageKind::access_denied:
      return "access_denied";
    case CallbackPageKind::invalid_request:
      return "invalid_request";
    case CallbackPageKind::invalid_client:
      return "invalid_client";
    case CallbackPageKind::rate_limited:
      return "rate_limited";
    case CallbackPageKind::no_workspace_access:
      return "no_workspace_access";
    case CallbackPageKind::expired:
      return "expired";
    case CallbackPageKind::unsupported:
      return "unsupported";
    case CallbackPageKind::unknown:
      break;
  }
  return "unknown";
}

std::string json_for_inline_script(std::string_view url) {
  const std::string literal = json::quote(url);
  std::string out;
  // A lower bound only: each escaped character grows from one to six, and the string then
  // reallocates as needed.
  out.reserve(literal.size());
  for (const char c : literal) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// Concurrent first callers wait in `call_once` until the string is complete, and after that it is
// only read. The returned reference stays valid until static objects are destroyed at exit.
const std::string& callback_font_css() {
  static std::once_flag once;
  static std::string css;
  std::call_once(once, [] {
    // Assigns rather than appends. If building throws, `call_once` lets a later call run the
    // lambda again, and the assignment discards whatever the failed run left behind.
    css = font_face("Geist", callback_fonts::kCallbackSansFont_bytes, callback_fonts::kCallbackSansFont_size);
    css += '\n';
    css += font_face("Geist Mono", callback_fonts::kCallbackMonoFont_bytes, callback_fonts::kCallbackMonoFont_size);
  });
  return css;
}

// The received error code only selects a kind; its own text is not written to the page. Each
// placeholder that page_template leaves must be filled here, or it would show up literally in the
// browser.
std::string render_callback_page(std::string_view error_code, std::string_view retry_url, std::string_view cancel_url) {
  const CallbackPageKind kind = callback_page_kind(error_code);
  const KindTexts texts = texts_of(kind);
  std::string reference(callback_page_kind_name(kind));
  for (char& c : reference) {
    // Upper-cases the name for display and leaves underscores alone, so "no_workspace_access" is
    // shown as "NO_WORKSPACE_ACCESS".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string page = page_template(true);
  replace_all(page, "{{FONT_CSS}}", callback_font_css());
  replace_all(page, "{{EYEBROW}}", texts.eyebrow);
  replace_all(page, "{{TITLE}}", texts.title);
  replace_all(page, "{{BODY}}", texts.body);
  // An empty view removes the placeholder, leaving a blank line in the HTML.
  replace_all(page, "{{RETRY_ACTION}}", texts.retry ? kRetryAction : std::string_view{});
  replace_all(page, "{{REFERENCE}}", reference);
  replace_all(page, "{{RETRY_URL_JSON}}", json_for_inline_script(retry_url));
  replace_all(page, "{{CANCEL_URL_JSON}}", json_for_inline_script(cancel_url));
  return page;
}

std::string render_success_page() {
  std::string page = page_template(false);
  replace_all(page, "{{FONT_CSS}}", callback_font_css());
  return page;
}

}  // namespace qm
