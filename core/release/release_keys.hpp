// Values that belong to the release process, set as build settings: the
// pinned application-update signing key and the production web origin.
#pragma once

#include <string_view>

namespace qm {

// The key id (16 upper-case hexadecimal digits) of the built-in
// application-update signing key.
[[nodiscard]] std::string_view builtin_application_update_key_id();

// The minisign public key text (56 base64 characters) of that key.
[[nodiscard]] std::string_view builtin_application_update_public_key();

// The next (rotation) application-update key; both texts are empty while no
// rotation is under way.
[[nodiscard]] std::string_view builtin_application_update_next_key_id();
[[nodiscard]] std::string_view builtin_application_update_next_public_key();

// The HTTPS origin of the service's production web application, without a
// trailing "/".
[[nodiscard]] std::string_view production_web_origin();

}  // namespace qm
