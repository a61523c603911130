// The change notifications of MCP 2026-07-28: the client opens a subscriptions/listen request
// whose answer is a stream of the notifications it asked for, each stamped with the listen
// request's id (on stdio, where every subscription shares one channel, that id is how the
// notifications are told apart).
#pragma once

#include <optional>

#include "platform/json.hpp"

namespace qel::mcp::modern {

// The parameters of a subscriptions/listen request for tool-list changes, before the `_meta`
// envelope is added.
json listen_for_tool_changes_params();

enum class ListenEvent {
    acknowledged,        // the first message of the stream; lists what the server agreed to send
    tools_list_changed,  // the cached tools are stale
    other,
};
struct ListenNotification {
    ListenEvent event = ListenEvent::other;
    json subscription_id;      // _meta["io.modelcontextprotocol/subscriptionId"], null when absent
    bool tools_agreed = false;  // acknowledged only: the server will send tool-list changes
};
// `notification` is a JSON-RPC notification (method, params).
ListenNotification read_listen_notification(const json& notification);

}  // namespace qel::mcp::modern
