#include "platform/mcp/modern/era.hpp"

#include "platform/mcp/modern/errors.hpp"

namespace qel::mcp::modern {

namespace {

using Kind = EraStep::Kind;

EraStep make_step(Kind kind, std::string version = {}, std::string reason = {}) {
    EraStep step;
    step.kind = kind;
    step.version = std::move(version);
    step.reason = std::move(reason);
    return step;
}

std::string listed(const std::vector<std::string>& versions) {
    std::string out;
    for (const auto& version : versions) out += (out.empty() ? "" : ", ") + version;
    return out;
}

}  // namespace

EraProbe::EraProbe(Wire wire, std::vector<std::string> modern_versions, std::vector<std::string> legacy_versions)
    : wire_(wire), modern_versions_(std::move(modern_versions)), legacy_versions_(std::move(legacy_versions)) {}

EraStep EraProbe::legacy(std::string reason, bool fresh_process) const {
    EraStep step = make_step(Kind::use_legacy, {}, std::move(reason));
    step.fresh_process = fresh_process;
    return step;
}

EraStep EraProbe::start() {
    requested_ = modern_versions_.empty() ? std::string() : modern_versions_.front();
    if (requested_.empty()) return legacy("no modern version to probe with");
    return make_step(Kind::probe, requested_);
}

EraStep EraProbe::on_result(const json& result) {
    auto discover = parse_discover_result(result);
    if (!discover) return legacy("the answer to server/discover is not a discover result");
    auto version = mutual_version(discover->supported_versions, modern_versions_);
    if (!version)
        return legacy("the server offers no modern version we speak: " + listed(discover->supported_versions));
    EraStep step = make_step(Kind::use_modern, std::move(*version));
    step.discover = std::move(discover);
    return step;
}

EraStep EraProbe::on_error(const json& error) {
    const auto classified = classify_error(error);
    if (classified.kind == ErrorKind::other)
        return legacy("server/discover failed: " + (classified.message.empty() ? error.dump() : classified.message));
    if (classified.kind != ErrorKind::unsupported_version)
        // The server is modern and found fault with the request itself; falling back would
        // only hide that.
        return make_step(Kind::use_modern, requested_);
    if (auto modern = mutual_version(classified.supported, modern_versions_); modern && !corrected_) {
        corrected_ = true;
        requested_ = *modern;
        return make_step(Kind::probe, requested_);
    }
    if (mutual_version(classified.supported, legacy_versions_))
        return legacy("the server supports a legacy version: " + listed(classified.supported));
    return make_step(Kind::fail, {},
                     "The server supports none of our protocol versions (it supports " +
                         listed(classified.supported) + ")");
}

EraStep EraProbe::on_timeout() { return legacy("no answer to server/discover in time"); }

EraStep EraProbe::on_closed() {
    return legacy("the server closed its output during server/discover", wire_ == Wire::stdio);
}

EraStep EraProbe::on_http_status(int status, std::string_view body) {
    if (status == 401) return make_step(Kind::authorize, requested_, "HTTP 401");
    if (status >= 400 && status < 500)
        if (auto error = error_of_body(body); error && recognised(classify_error(*error))) return on_error(*error);
    return legacy("server/discover answered HTTP " + std::to_string(status));
}

EraStep EraProbe::on_unusable_answer() { return legacy("the answer to server/discover is not JSON-RPC"); }

EraStep EraMemory::opening(const std::string& key) const {
    const auto found = known_.find(key);
    if (found == known_.end()) return make_step(Kind::probe);
    if (found->second.era == Era::legacy) return make_step(Kind::use_legacy);
    return make_step(Kind::use_modern, found->second.version);
}

void EraMemory::settled(const std::string& key, Era era, std::string version) {
    known_.insert_or_assign(key, Settled{era, std::move(version)});
}

void EraMemory::failed(const std::string& key, Era era) {
    const auto found = known_.find(key);
    if (found != known_.end() && found->second.era == era) known_.erase(found);
}

}  // namespace qel::mcp::modern
