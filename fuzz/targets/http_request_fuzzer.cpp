// The HTTP request path from raw bytes to the route's answer: the bytes are what a client sends on
// one keep-alive connection; every request they hold is parsed as the server does (Beast parser,
// the same header and body limits), checked against the loopback name policy, and dispatched
// through the service's routes to a small in-memory agent. Every answer must be a well-formed
// response whose JSON body parses.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_support.hpp"
#include "handle/http_handler.hpp"
#include "platform/http/json_body.hpp"
#include "platform/http/loopback_policy.hpp"

namespace qel {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

// The server's own body limit (ServerOptions::body_limit).
constexpr std::uint64_t body_limit = 8 * 1024 * 1024;

// Two configured servers; starting, stopping and calling behave like a real agent's answers, and
// unknown names fail the way the real one does (an exception with a message).
class MemoryAgent final : public AgentApi {
   public:
    awaitable<json> get_servers() override {
        json servers = json::array();
        for (const auto& name : configured_) servers.push_back({{"name", name}, {"running", running_.count(name) > 0}});
        co_return json{{"servers", servers}};
    }
    awaitable<json> query_server(ServerNames names) override {
        std::vector<std::string> asked;
        if (auto* one = std::get_if<std::string>(&names)) asked.push_back(*one);
        else asked = std::get<std::vector<std::string>>(names);
        json answer = json::object();
        for (const auto& name : asked) answer[name] = configured(name) ? json{{"status", running_.count(name) ? "running" : "stopped"}} : json{{"error", "No such server."}};
        co_return answer;
    }
    awaitable<json> get_tools(std::string server) override {
        require_configured(server);
        co_return json{{"tools", json::array({{{"type", "function"},
                                                     {"function", {{"name", server + ".echo"}, {"description", "Echo"}, {"parameters", {{"type", "object"}}}}}}})}};
    }
    awaitable<json> call_tool(std::string tool, json params) override {
        const auto dot = tool.find('.');
        if (dot == std::string::npos) throw std::runtime_error("Invalid tool name: " + tool);
        require_configured(tool.substr(0, dot));
        co_return json{{"tool_name", tool}, {"isError", false}, {"content", params.dump(-1, ' ', false, json::error_handler_t::replace)}, {"params", params}};
    }
    awaitable<json> start_server(std::string server) override {
        if (!configured(server)) co_return json{{"success", false}, {"error", "No such server."}};
        running_.insert(server);
        co_return json{{"success", true}, {"message", "Server started successfully"}};
    }
    awaitable<json> stop_server(std::string server) override {
        const bool was_running = running_.erase(server) > 0;
        co_return json{{"success", true}, {"message", was_running ? "Server stopped successfully" : "Server is not running."}};
    }
    awaitable<json> sync_servers(std::vector<std::string> dirs) override {
        co_return json{{"sync_completed", true}, {"config_dirs", dirs}, {"total_servers", configured_.size()}};
    }
    std::vector<std::string> server_config_dir() override { return {"/usr/share/fuzz", "/home/fuzz"}; }
    awaitable<void> cleanup() override {
        running_.clear();
        co_return;
    }

   private:
    bool configured(const std::string& name) const {
        return std::find(configured_.begin(), configured_.end(), name) != configured_.end();
    }
    void require_configured(const std::string& name) const {
        if (!configured(name)) throw std::runtime_error("Server " + name + " not found");
    }

    std::vector<std::string> configured_ = {"alpha", "β"};
    std::set<std::string> running_;
};

void check_response(const http::Response& response) {
    const auto status = response.result_int();
    fuzz::require(status >= 200 && status < 600, "status code out of range");
    if (response[bhttp::field::content_type] == "application/json") {
        auto parsed = http::parse_json(response.body());
        fuzz::require(std::holds_alternative<json>(parsed), "a JSON response body does not parse");
        fuzz::require(std::get<json>(parsed).is_object(), "a JSON response body is not an object");
    }
    std::ostringstream wire;
    wire << response;  // the serialiser must accept whatever a route answered
}

// QEL_FUZZ_VERBOSE=1 shows each request's answer (for checking what the seeds reach).
const bool verbose = std::getenv("QEL_FUZZ_VERBOSE") != nullptr;

void serve_bytes(std::string_view bytes) {
    asio::io_context io;
    HttpService service;
    service.instance_dir = fuzz::scratch_dir() / "instance";
    service.register_agent("default-agent", std::make_shared<MemoryAgent>());

    beast::test::stream stream(io, bytes);
    stream.close_remote();
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.body_limit(boost::none);
        beast::error_code error;
        bhttp::read_header(stream, buffer, parser, error);
        if (error) return;  // the server answers 400/431 or closes: no route runs
        const auto& header = parser.get();
        if (auto host = header.find(bhttp::field::host); host != header.end()) http::is_loopback_host(host->value());
        if (auto origin = header.find(bhttp::field::origin); origin != header.end())
            http::is_loopback_origin(origin->value());
        if (auto length = parser.content_length(); length && *length > body_limit) return;
        parser.body_limit(body_limit);
        bhttp::read(stream, buffer, parser, error);
        if (error) return;

        http::Request request = parser.release();
        http::Response response;
        try {
            response = fuzz::run(io, service.app.dispatch(request));
        } catch (const std::exception& failure) {
            // The server would still answer 500, but a route is meant to turn every failure into
            // an answer of its own.
            fuzz::violated(std::string("a route handler threw: ") + failure.what());
        }
        response.version(request.version());
        response.keep_alive(request.keep_alive());
        response.prepare_payload();
        check_response(response);
        if (verbose)
            std::fprintf(stderr, "%s %s -> %u %.200s\n", std::string(request.method_string()).c_str(),
                         std::string(request.target()).c_str(), response.result_int(), response.body().c_str());
        if (!request.keep_alive()) return;
    }
}

}  // namespace
}  // namespace qel

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A fixed port: the service must not probe the network for a free one.
    ::setenv("AGENT_SERVER_PORT", "0", 1);
    qel::fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qel::serve_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
