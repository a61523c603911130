// The tool calls on one connection that take the server's requests for input to the assistant.
//
// A server's request names no tool call (over stdio nothing links the two), so it goes to the
// one call in progress that takes input. With none, or with several side by side (the service
// cannot tell which one asked), it goes to nobody and is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "platform/mcp/server_request.hpp"

namespace qel {

class InputTakers {
   public:
    using Taker = std::function<void(std::shared_ptr<mcp::ServerRequest>)>;

    // Takes part while it lives.
    class Registration {
       public:
        Registration() = default;
        Registration(std::weak_ptr<InputTakers> takers, std::uint64_t id) : takers_(std::move(takers)), id_(id) {}
        Registration(Registration&& other) noexcept : takers_(std::move(other.takers_)), id_(other.id_) {
            other.takers_.reset();
        }
        Registration& operator=(Registration&&) = delete;
        ~Registration() {
            if (const auto takers = takers_.lock()) takers->takers_.erase(id_);
        }

       private:
        std::weak_ptr<InputTakers> takers_;
        std::uint64_t id_ = 0;
    };

    static Registration add(const std::shared_ptr<InputTakers>& takers, Taker taker) {
        const std::uint64_t id = takers->next_id_++;
        takers->takers_.emplace(id, std::move(taker));
        return Registration(takers, id);
    }

    // Returns whether a call took it; otherwise the request is left to be refused.
    bool route(std::shared_ptr<mcp::ServerRequest> request) const {
        if (takers_.size() != 1) return false;
        takers_.begin()->second(std::move(request));
        return true;
    }
    std::size_t size() const { return takers_.size(); }

   private:
    std::map<std::uint64_t, Taker> takers_;
    std::uint64_t next_id_ = 0;
};

}  // namespace qel
