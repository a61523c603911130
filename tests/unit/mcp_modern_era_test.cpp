// Telling a modern (MCP 2026-07-28) server from a legacy one by the answer to server/discover,
// and remembering the verdict.
#include <gtest/gtest.h>

#include <variant>

#include "platform/mcp/modern/era.hpp"

namespace qel::mcp::modern {
namespace {

using Kind = EraStep::Kind;

struct Result {
    json value;
};
struct Error {
    json value;
};
struct Timeout {};
struct Closed {};
struct Http {
    int status;
    std::string body;
};
struct Unusable {};
using Event = std::variant<Result, Error, Timeout, Closed, Http, Unusable>;

EraStep answer(EraProbe& probe, const Event& event) {
    struct Visit {
        EraProbe& probe;
        EraStep operator()(const Result& e) { return probe.on_result(e.value); }
        EraStep operator()(const Error& e) { return probe.on_error(e.value); }
        EraStep operator()(const Timeout&) { return probe.on_timeout(); }
        EraStep operator()(const Closed&) { return probe.on_closed(); }
        EraStep operator()(const Http& e) { return probe.on_http_status(e.status, e.body); }
        EraStep operator()(const Unusable&) { return probe.on_unusable_answer(); }
    };
    return std::visit(Visit{probe}, event);
}

json unsupported(std::vector<std::string> supported) {
    return {{"code", -32022}, {"message", "Unsupported protocol version"}, {"data", {{"supported", supported}}}};
}
std::string body_of(const json& error) { return json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", error}}.dump(); }

const std::vector<std::string> legacy_versions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

TEST(EraProbe, VerdictsOfTheProbe) {
    struct Case {
        const char* name;
        Wire wire;
        std::vector<std::string> modern;
        std::vector<Event> answers;
        std::vector<std::string> probed;  // versions of the probes, the first one included
        Kind verdict;
        std::string version;
        bool fresh_process = false;
    };
    const std::vector<std::string> ours = {"2026-07-28"};
    const std::vector<std::string> later_first = {"2027-01-01", "2026-07-28"};
    const json discover = {{"resultType", "complete"},
                           {"supportedVersions", {"2026-07-28"}},
                           {"capabilities", {{"tools", json::object()}}}};
    const std::vector<Case> cases = {
        {"discover result", Wire::stdio, ours, {Result{discover}}, {"2026-07-28"}, Kind::use_modern, "2026-07-28"},
        {"discover result of only later versions", Wire::stdio, ours,
         {Result{{{"supportedVersions", {"2027-01-01"}}}}}, {"2026-07-28"}, Kind::use_legacy, ""},
        {"empty result of a lax legacy server", Wire::stdio, ours, {Result{json::object()}}, {"2026-07-28"},
         Kind::use_legacy, ""},
        {"method not found", Wire::stdio, ours, {Error{{{"code", -32601}, {"message", "Method not found"}}}},
         {"2026-07-28"}, Kind::use_legacy, ""},
        {"invalid params before initialize", Wire::stdio, ours, {Error{{{"code", -32602}, {"message", "m"}}}},
         {"2026-07-28"}, Kind::use_legacy, ""},
        {"timeout", Wire::stdio, ours, {Timeout{}}, {"2026-07-28"}, Kind::use_legacy, ""},
        {"server exits on the probe", Wire::stdio, ours, {Closed{}}, {"2026-07-28"}, Kind::use_legacy, "", true},
        {"unsupported version, then the one it names", Wire::stdio, later_first,
         {Error{unsupported({"2026-07-28"})}, Result{discover}}, {"2027-01-01", "2026-07-28"}, Kind::use_modern,
         "2026-07-28"},
        // The conformance suite's server refuses the first request whatever it names.
        {"unsupported version naming the one asked for", Wire::http, ours,
         {Http{400, body_of(unsupported({"2026-07-28"}))}, Result{discover}}, {"2026-07-28", "2026-07-28"},
         Kind::use_modern, "2026-07-28"},
        {"unsupported version retried only once", Wire::stdio, later_first,
         {Error{unsupported({"2026-07-28"})}, Error{unsupported({"2026-07-28"})}}, {"2027-01-01", "2026-07-28"},
         Kind::fail, ""},
        {"unsupported version naming a legacy one", Wire::stdio, ours, {Error{unsupported({"2025-11-25"})}},
         {"2026-07-28"}, Kind::use_legacy, ""},
        {"unsupported version naming none of ours", Wire::stdio, ours, {Error{unsupported({"2099-01-01"})}},
         {"2026-07-28"}, Kind::fail, ""},
        {"unsupported code without a list", Wire::stdio, ours, {Error{{{"code", -32022}, {"message", "m"}}}},
         {"2026-07-28"}, Kind::use_legacy, ""},
        {"header mismatch is a modern server", Wire::stdio, ours, {Error{{{"code", -32020}, {"message", "m"}}}},
         {"2026-07-28"}, Kind::use_modern, "2026-07-28"},
        {"HTTP 400 with a modern error", Wire::http, later_first,
         {Http{400, body_of(unsupported({"2026-07-28"}))}, Result{discover}}, {"2027-01-01", "2026-07-28"},
         Kind::use_modern, "2026-07-28"},
        {"HTTP 400 with a missing capability", Wire::http, ours,
         {Http{400, body_of({{"code", -32021}, {"message", "m"}})}},
         {"2026-07-28"}, Kind::use_modern, "2026-07-28"},
        // What the SDK's 1.x servers answer, with sessions and without.
        {"HTTP 400 of a legacy session server", Wire::http, ours,
         {Http{400, R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})"}},
         {"2026-07-28"}, Kind::use_legacy, ""},
        {"HTTP 400 of a legacy stateless server", Wire::http, ours,
         {Http{400, R"j({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: Unsupported protocol )j"
                    R"j(version: 2026-07-28 (supported versions: 2025-11-25, 2025-06-18)"},"id":null})j"}},
         {"2026-07-28"}, Kind::use_legacy, ""},
        {"HTTP 400 without a body", Wire::http, ours, {Http{400, ""}}, {"2026-07-28"}, Kind::use_legacy, ""},
        {"HTTP 404 of an SSE-only server", Wire::http, ours, {Http{404, "Not Found"}}, {"2026-07-28"},
         Kind::use_legacy, ""},
        {"HTTP 405", Wire::http, ours, {Http{405, ""}}, {"2026-07-28"}, Kind::use_legacy, ""},
        {"HTTP 500 with a modern-looking body", Wire::http, ours, {Http{500, body_of(unsupported({"2026-07-28"}))}},
         {"2026-07-28"}, Kind::use_legacy, ""},
        {"HTTP 401", Wire::http, ours, {Http{401, ""}}, {"2026-07-28"}, Kind::authorize, "2026-07-28"},
        {"HTTP 200 that is not JSON-RPC", Wire::http, ours, {Unusable{}}, {"2026-07-28"}, Kind::use_legacy, ""},
        {"HTTP connection closed keeps its process rule", Wire::http, ours, {Closed{}}, {"2026-07-28"},
         Kind::use_legacy, ""},
    };
    for (const auto& c : cases) {
        EraProbe probe(c.wire, c.modern, legacy_versions);
        std::vector<std::string> probed;
        EraStep step = probe.start();
        for (const auto& event : c.answers) {
            ASSERT_EQ(step.kind, Kind::probe) << c.name << ": the probe ended before every answer was read";
            probed.push_back(step.version);
            step = answer(probe, event);
        }
        EXPECT_EQ(probed, c.probed) << c.name;
        EXPECT_EQ(step.kind, c.verdict) << c.name << ": " << step.reason;
        if (c.verdict == Kind::use_modern || c.verdict == Kind::authorize) {
            EXPECT_EQ(step.version, c.version) << c.name;
        }
        EXPECT_EQ(step.fresh_process, c.fresh_process) << c.name;
        if (c.verdict == Kind::fail) {
            EXPECT_FALSE(step.reason.empty()) << c.name;
        }
    }
}

TEST(EraProbe, ModernVerdictCarriesTheDiscoverResult) {
    EraProbe probe(Wire::stdio, {"2026-07-28"}, legacy_versions);
    probe.start();
    const auto step = probe.on_result({{"supportedVersions", {"2025-11-25", "2026-07-28"}},
                                       {"_meta", {{"io.modelcontextprotocol/serverInfo", {{"name", "s"}}}}}});
    ASSERT_EQ(step.kind, Kind::use_modern);
    ASSERT_TRUE(step.discover);
    EXPECT_EQ(step.discover->server_info["name"], "s");
}

TEST(EraMemory, RemembersPerKeyAndForgetsAFailedEra) {
    EraMemory memory;
    EXPECT_EQ(memory.opening("files").kind, Kind::probe);

    memory.settled("files", Era::modern, "2026-07-28");
    memory.settled("https://example.com:443", Era::legacy);
    EXPECT_EQ(memory.opening("files").kind, Kind::use_modern);
    EXPECT_EQ(memory.opening("files").version, "2026-07-28");
    EXPECT_EQ(memory.opening("https://example.com:443").kind, Kind::use_legacy);
    EXPECT_EQ(memory.opening("other").kind, Kind::probe);

    // A failure of the other era (a probe's own fallback) leaves what worked before alone.
    memory.failed("files", Era::legacy);
    EXPECT_EQ(memory.opening("files").kind, Kind::use_modern);
    memory.failed("files", Era::modern);
    EXPECT_EQ(memory.opening("files").kind, Kind::probe);
    EXPECT_EQ(memory.opening("https://example.com:443").kind, Kind::use_legacy);

    // A server entry replaced by a legacy build: the probe's new verdict replaces the old one.
    memory.settled("files", Era::legacy);
    EXPECT_EQ(memory.opening("files").kind, Kind::use_legacy);
}

}  // namespace
}  // namespace qel::mcp::modern
