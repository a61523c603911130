// Which era of MCP a server speaks: modern (2026-07-28 on, every request self-describing) or
// legacy (an initialize handshake first). The client asks with server/discover at its preferred
// modern version and reads the answer (MCP 2026-07-28 versioning, "Backward Compatibility";
// stdio and Streamable HTTP, "Backward Compatibility"):
// - a discover result naming a version we speak: modern;
// - a recognised modern error: modern (-32022 lists the versions to retry with, once);
// - anything else, a timeout included: legacy, the initialize handshake as before. Over HTTP
//   that is a status without a modern error body (a 400 of a legacy server, 404, 405), from
//   where the legacy transport falls back further to HTTP+SSE as it always did.
// The era is a property of the server: it is remembered per server entry (stdio) or per origin
// (HTTP), and probed again when the remembered era stops working.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/mcp/modern/results.hpp"

namespace qel::mcp::modern {

enum class Era { modern, legacy };

struct EraStep {
    enum class Kind {
        probe,       // send server/discover at `version`
        use_modern,  // speak `version`; `discover` when the server answered the probe
        use_legacy,  // the initialize handshake
        authorize,   // HTTP 401: authorize as for any request, then probe again
        fail,        // `reason` says why
    };
    Kind kind = Kind::probe;
    std::string version;
    std::optional<DiscoverResult> discover;
    // use_legacy over stdio when the server closed its output during the probe: some legacy
    // servers exit on any request before initialize, so the handshake needs a fresh process.
    bool fresh_process = false;
    std::string reason;
};

enum class Wire { stdio, http };

// One probe of one server. Each on_*() answers the last `probe` step.
class EraProbe {
   public:
    // `modern_versions`: the modern versions we speak, preferred first; `legacy_versions`: the
    // versions the initialize handshake can agree on.
    EraProbe(Wire wire, std::vector<std::string> modern_versions, std::vector<std::string> legacy_versions);

    EraStep start();
    // A JSON-RPC answer: its "result", or its "error" member.
    EraStep on_result(const json& result);
    EraStep on_error(const json& error);
    // No answer within the probe's limit.
    EraStep on_timeout();
    // stdio: the server's output ended before it answered.
    EraStep on_closed();
    // HTTP: a status other than 2xx, with its body.
    EraStep on_http_status(int status, std::string_view body);
    // HTTP: a 2xx answer that holds no JSON-RPC response to the probe.
    EraStep on_unusable_answer();

   private:
    Wire wire_;
    std::vector<std::string> modern_versions_;
    std::vector<std::string> legacy_versions_;
    std::string requested_;
    bool corrected_ = false;

    EraStep legacy(std::string reason, bool fresh_process = false) const;
};

// What a later connection to the same server starts with.
class EraMemory {
   public:
    // stdio: the server entry's name; HTTP: the origin (scheme://host:port).
    EraStep opening(const std::string& key) const;
    // The era (and version) a connection settled on and used successfully.
    void settled(const std::string& key, Era era, std::string version = {});
    // The era a connection opened with on the strength of memory failed: probe next time.
    void failed(const std::string& key, Era era);

   private:
    struct Settled {
        Era era;
        std::string version;
    };
    std::map<std::string, Settled, std::less<>> known_;
};

}  // namespace qel::mcp::modern
