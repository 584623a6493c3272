// The pages the loopback sign-in listener answers the browser with: a success
// page and an error page chosen from the authorization server's error code.
// Both are self-contained HTML with their fonts inline.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// The kinds of error page.
enum class CallbackPageKind : std::uint8_t {
  access_denied,
  invalid_request,
  invalid_client,
  rate_limited,
  no_workspace_access,
  expired,
  unsupported,
  unknown,
};

// The kind for an OAuth error code: the part before the first ":", trimmed
// and lower-cased, mapped through the known codes; `unknown` otherwise.
[[nodiscard]] CallbackPageKind callback_page_kind(std::string_view error_code);

// The kind's name, as "access_denied".
[[nodiscard]] std::string_view callback_page_kind_name(CallbackPageKind kind);

// The error page for `error_code`; `retry_url` and `cancel_url` are placed,
// escaped, only inside its script.
[[nodiscard]] std::string render_callback_page(std::string_view error_code, std::string_view retry_url,
                                               std::string_view cancel_url);

// The success page.
[[nodiscard]] std::string render_success_page();

// `url` as a JSON string literal safe inside an inline script: "<", ">" and
// "&" written as \u003c, \u003e and \u0026.
[[nodiscard]] std::string json_for_inline_script(std::string_view url);

// The two @font-face rules with the built-in fonts as data URLs; built once
// per process on first use.
[[nodiscard]] const std::string& callback_font_css();

}  // namespace qm
