// Routing by method and exact path (the query string is ignored).
//
// Unknown paths answer 404 and known paths with another method 405 (with an Allow header), both
// with a {"detail": ...} body.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/http/message.hpp"

namespace qel::http {

class Router {
   public:
    using Handler = std::function<awaitable<Response>(const Request&)>;

    void add(Verb method, std::string path, Handler handler);
    // The handler's response, or 404/405. A handler's exception propagates.
    awaitable<Response> dispatch(const Request& request) const;

   private:
    struct Route {
        Verb method;
        std::string path;
        Handler handler;
    };
    std::vector<Route> routes_;
};

}  // namespace qel::http
