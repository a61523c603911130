// Base64 (RFC 4648): the standard alphabet with padding (HTTP Basic credentials, MCP header
// values), and the URL-safe alphabet without padding (OAuth's PKCE and random values).
#pragma once

#include <string>
#include <string_view>

namespace qel {

std::string base64(std::string_view bytes);
std::string base64url(std::string_view bytes);

}  // namespace qel
