#include "platform/mcp/modern/subscriptions.hpp"

#include "platform/mcp/modern/protocol.hpp"

namespace qel::mcp::modern {

json listen_for_tool_changes_params() { return json{{"notifications", {{"toolsListChanged", true}}}}; }

ListenNotification read_listen_notification(const json& notification) {
    ListenNotification out;
    if (!notification.is_object()) return out;
    const auto method = notification.find("method");
    const auto params = notification.find("params");
    if (params != notification.end() && params->is_object()) {
        if (const auto meta = params->find("_meta"); meta != params->end() && meta->is_object())
            if (const auto id = meta->find(meta_subscription_id); id != meta->end()) out.subscription_id = *id;
    }
    if (method == notification.end()) return out;
    if (*method == notification_tools_list_changed) {
        out.event = ListenEvent::tools_list_changed;
    } else if (*method == notification_acknowledged) {
        out.event = ListenEvent::acknowledged;
        if (params != notification.end() && params->is_object())
            if (const auto agreed = params->find("notifications"); agreed != params->end() && agreed->is_object()) {
                const auto tools = agreed->find("toolsListChanged");
                out.tools_agreed = tools != agreed->end() && *tools == true;
            }
    }
    return out;
}

}  // namespace qel::mcp::modern
