// The answer of a tool call, from the result a server sent: the text for the model, and the items
// as sent when the whole result is asked for.
#include <gtest/gtest.h>

#include "handle/tool_result.hpp"

namespace qel {
namespace {

// "iVBORw0KGgo=" is the 8-byte PNG signature; "AAEC" three bytes.
constexpr const char* png = R"({"type": "image", "data": "iVBORw0KGgo=", "mimeType": "image/png"})";

std::string with(const char* text) {
    std::string result = text;
    for (std::size_t at; (at = result.find("$PNG")) != std::string::npos;) result.replace(at, 4, png);
    return result;
}

TEST(ToolCallDocument, PlainAndFullAnswers) {
    struct Case {
        const char* name;
        std::string result;          // the tools/call result
        const char* plain;           // the answer without full_result
        std::string added_in_full;   // what full_result adds after "result"
    };
    const Case cases[] = {
        {"text items joined", R"({"content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]})",
         R"({"tool": "s.t", "isError": false, "result": "a\nb"})",
         R"({"content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]})"},
        {"an image alone", with(R"({"content": [$PNG]})"),
         R"({"tool": "s.t", "isError": false, "result": "[image: image/png, 8 bytes]"})",
         with(R"({"content": [$PNG]})")},
        {"an image between two texts stays in its place",
         with(R"({"content": [{"type": "text", "text": "above"}, $PNG, {"type": "text", "text": "below"}]})"),
         R"({"tool": "s.t", "isError": false, "result": "above\n[image: image/png, 8 bytes]\nbelow"})",
         with(R"({"content": [{"type": "text", "text": "above"}, $PNG, {"type": "text", "text": "below"}]})")},
        {"audio and an embedded blob, URL-safe and unpadded base64 counted alike",
         R"({"content": [{"type": "audio", "data": "AAEC", "mimeType": "audio/wav"},
                         {"type": "resource", "resource": {"uri": "file:///a.bin", "mimeType": "application/pdf", "blob": "_-8"}}]})",
         R"({"tool": "s.t", "isError": false, "result": "[audio: audio/wav, 3 bytes]\n[resource: application/pdf, 2 bytes]"})",
         R"({"content": [{"type": "audio", "data": "AAEC", "mimeType": "audio/wav"},
                         {"type": "resource", "resource": {"uri": "file:///a.bin", "mimeType": "application/pdf", "blob": "_-8"}}]})"},
        {"an embedded text resource gives its text, a resource link its name and URI",
         R"({"content": [{"type": "resource", "resource": {"uri": "file:///n.txt", "text": "notes"}},
                         {"type": "resource_link", "uri": "file:///r.md", "name": "README", "mimeType": "text/markdown"}]})",
         R"({"tool": "s.t", "isError": false, "result": "notes\n[resource_link: README, file:///r.md]"})",
         R"({"content": [{"type": "resource", "resource": {"uri": "file:///n.txt", "text": "notes"}},
                         {"type": "resource_link", "uri": "file:///r.md", "name": "README", "mimeType": "text/markdown"}]})"},
        {"kinds we do not know are named, not dropped",
         R"({"content": [{"type": "hologram"}, 7, {"type": "video", "mimeType": "video/mp4"}]})",
         R"({"tool": "s.t", "isError": false, "result": "[hologram]\n[unknown]\n[video: video/mp4]"})",
         R"({"content": [{"type": "hologram"}, 7, {"type": "video", "mimeType": "video/mp4"}]})"},
        {"structuredContent alone is its compact JSON",
         R"({"content": [], "structuredContent": {"temperature": 21.5, "städte": ["Köln"]}})",
         R"({"tool": "s.t", "isError": false, "result": "{\"temperature\":21.5,\"städte\":[\"Köln\"]}"})",
         R"({"content": [], "structuredContent": {"temperature": 21.5, "städte": ["Köln"]}})"},
        {"content wins over structuredContent, which full adds",
         R"({"structuredContent": {"n": 1}, "content": [{"type": "text", "text": "{\"n\": 1}"}], "isError": true})",
         R"({"tool": "s.t", "isError": true, "result": "{\"n\": 1}"})",
         R"({"content": [{"type": "text", "text": "{\"n\": 1}"}], "structuredContent": {"n": 1}})"},
        {"nothing at all", R"({"content": []})", R"({"tool": "s.t", "isError": false, "result": null})",
         R"({"content": []})"},
        {"no content member", R"({"isError": false})", R"({"tool": "s.t", "isError": false, "result": null})",
         R"({"content": []})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json result = json::parse(c.result);
        EXPECT_EQ(tool_call_document("s.t", result, false).dump(), json::parse(c.plain).dump());
        json full = json::parse(c.plain);
        const json added = json::parse(c.added_in_full);
        for (const auto& [key, value] : added.items()) full[key] = value;
        EXPECT_EQ(tool_call_document("s.t", result, true).dump(), full.dump());
    }
}

// A result of many megabytes is not copied on its way to the answer.
TEST(ToolCallDocument, APlainAnswerTakesTheTextOverUncopied) {
    json result = {{"content", json::array({{{"type", "text"}, {"text", std::string(1 << 20, 'x')}}})}};
    const char* text = result["content"][0]["text"].get_ref<const std::string&>().data();
    const json document = tool_call_document("s.t", std::move(result), false);
    EXPECT_EQ(document["result"].get_ref<const std::string&>().data(), text);
}

}  // namespace
}  // namespace qel
