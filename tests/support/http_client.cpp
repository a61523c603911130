/*
 * Sends one HTTP request per call through a fresh curl handle and gathers the reply into an
 * HttpResult. The get and post_json forms all end in request(), which blocks while curl feeds the
 * two collect callbacks. Transport errors come back in the result and do not fail the test; only
 * json_body() does that.
 */
#include "http_client.hpp"

#include <algorithm>
#include <cctype>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace qel::test {
namespace {

std::string lower(std::string text) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which plain
    // char can give for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Called once per chunk, so it appends; returning anything but the full byte count would make curl
// abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

size_t collect_header(char* data, size_t size, size_t count, void* target) {
    auto& headers = *static_cast<std::map<std::string, std::string>*>(target);
    const std::string line(data, size * count);
    // A new status line (after "100 Continue") starts a new set of headers.
    if (line.rfind("HTTP/", 0) == 0) headers.clear();
    // Splits at the first colon, so a value may contain more: "Host: a:80\r\n" is stored as "host"
    // -> "a:80". Lines without a colon, such as the blank last one, are skipped, and a repeated
    // header keeps its last value.
    if (const auto colon = line.find(':'); colon != std::string::npos)
        headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    return size * count;
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
};

}  // namespace

json HttpResult::json_body() const {
    auto document = json::parse(body, nullptr, false);
    if (document.is_discarded()) {
        ADD_FAILURE() << "response body is not JSON: " << body;
        return nullptr;
    }
    return document;
}

std::string HttpResult::header(const std::string& name) const {
    auto found = headers.find(lower(name));
    return found == headers.end() ? "" : found->second;
}

HttpResult HttpClient::request(const std::string& method, const std::string& path, const std::string& body,
                               const Headers& headers) const {
    // Built on the first request and kept until the program exits, so curl's global setup runs
    // once and before any handle exists.
    static CurlGlobal global;
    HttpResult result;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.error = "curl_easy_init failed";
        return result;
    }
    const std::string url = "http://" + host_ + ":" + std::to_string(port_) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The "*" turns off proxies for every host, including those set in the environment.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Keeps curl from using signals for its timeouts, which matters in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
    if (method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        // curl keeps only this pointer, so body must outlive the transfer; the explicit size below
        // lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        // "Name:" with nothing after the colon is curl's form for dropping a header.
        const std::string line = value.empty() ? name + ":" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }
    if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    } else {
        // Status stays 0 here, though body and headers may already hold part of a reply.
        result.error = curl_easy_strerror(code);
    }
    // curl does not copy the list, so it is freed only after the transfer.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return result;
}

HttpResult HttpClient::get(const std::string& path, const Headers& headers) const {
    return request("GET", path, "", headers);
}

HttpResult HttpClient::post_json(const std::string& path, const std::string& body, const Headers& headers) const {
    Headers all;
    // An empty value counts as the caller's own type too, so {"Content-Type", ""} suppresses the
    // default and reaches request() unchanged.
    const bool own_type = std::any_of(headers.begin(), headers.end(),
                                      [](const auto& header) { return lower(header.first) == "content-type"; });
    if (!own_type) all.emplace_back("Content-Type", "application/json");
    all.insert(all.end(), headers.begin(), headers.end());
    return request("POST", path, body, all);
}

HttpResult HttpClient::post_json(const std::string& path, const json& body, const Headers& headers) const {
    return post_json(path, body.dump(), headers);
}

}  // namespace qel::test
