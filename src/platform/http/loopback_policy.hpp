// Which Host and Origin headers a loopback-only service accepts.
//
// A browser page can make requests to 127.0.0.1 (cross-site requests, or a DNS name rebound to the
// loopback address); such requests carry a foreign Origin or Host. Local programs that talk to the
// service directly send a loopback Host or none at all.
#pragma once

#include <string_view>

namespace qel::http {

// "127.0.0.1", "localhost" or "[::1]", any case, with an optional ":<port>".
bool is_loopback_host(std::string_view host);

// "http://" or "https://" followed by a loopback host as above, nothing after it.
bool is_loopback_origin(std::string_view origin);

// Whether a Content-Type names the media type application/json (any case, parameters allowed).
// A page can send a POST without asking first only with text/plain, multipart/form-data or
// application/x-www-form-urlencoded (or none): anything else makes the browser ask with a
// preflight OPTIONS request, which the service never grants.
bool is_application_json(std::string_view content_type);

}  // namespace qel::http
