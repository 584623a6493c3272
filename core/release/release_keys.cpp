// The release build settings, compiled in from the CMake cache.
#include "core/release/release_keys.hpp"

#ifndef QM_APP_UPDATE_KEY_ID
#error "QM_APP_UPDATE_KEY_ID must be defined by the build"
#endif
#ifndef QM_APP_UPDATE_PUBLIC_KEY
#error "QM_APP_UPDATE_PUBLIC_KEY must be defined by the build"
#endif
#ifndef QM_APP_UPDATE_NEXT_KEY_ID
#error "QM_APP_UPDATE_NEXT_KEY_ID must be defined by the build"
#endif
#ifndef QM_APP_UPDATE_NEXT_PUBLIC_KEY
#error "QM_APP_UPDATE_NEXT_PUBLIC_KEY must be defined by the build"
#endif
#ifndef QM_PRODUCTION_WEB_ORIGIN
#error "QM_PRODUCTION_WEB_ORIGIN must be defined by the build"
#endif

namespace qm {

// The #error checks above only prove that a macro is defined, so an empty text still compiles;
// make_pinned_key turns an empty id or key into no key at all. Each macro has to expand to a
// string literal: the returned view then points at static storage and stays valid for the whole
// run.
std::string_view builtin_application_update_key_id() { return QM_APP_UPDATE_KEY_ID; }
std::string_view builtin_application_update_public_key() { return QM_APP_UPDATE_PUBLIC_KEY; }
std::string_view builtin_application_update_next_key_id() { return QM_APP_UPDATE_NEXT_KEY_ID; }
std::string_view builtin_application_update_next_public_key() { return QM_APP_UPDATE_NEXT_PUBLIC_KEY; }
std::string_view production_web_origin() { return QM_PRODUCTION_WEB_ORIGIN; }

}  // namespace qm
