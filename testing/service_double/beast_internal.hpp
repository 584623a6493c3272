// Internal: the hand-over of an upgraded connection from the HTTP server to
// the wake-signal hub. Only server.cpp and wake_socket.cpp include it, since
// the Beast headers are slow to compile.
#pragma once

#include <boost/beast/http.hpp>

#include "testing/service_double/double_state.hpp"

namespace qm::testing {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Completes the WebSocket handshake on the connected socket `fd` (whose
// ownership passes to the hub) for the upgrade `request`, then serves it.
void accept_wake_client(WakeHub& hub, int fd, BeastRequest request);

}  // namespace qm::testing
