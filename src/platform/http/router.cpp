#include "platform/http/router.hpp"

namespace qel::http {

void Router::add(Verb method, std::string path, Handler handler) {
    routes_.push_back(Route{method, std::move(path), std::move(handler)});
}

awaitable<Response> Router::dispatch(const Request& request) const {
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    std::string allowed;
    for (const auto& route : routes_) {
        if (route.path != path) continue;
        if (route.method == request.method()) {
            auto response = co_await route.handler(request);
            co_return response;
        }
        if (!allowed.empty()) allowed += ", ";
        allowed += bhttp::to_string(route.method);
    }
    if (allowed.empty()) co_return detail_response(Status::not_found, "Not Found");
    auto response = detail_response(Status::method_not_allowed, "Method Not Allowed");
    response.set(bhttp::field::allow, allowed);
    co_return response;
}

}  // namespace qel::http
