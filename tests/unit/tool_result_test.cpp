// The answer of a tool call, from the result a server sent: the text for the model, and the items
// as sent when the whole result is asked for.
#include <gtest/gtest.h>

#include "handle/tool_result.hpp"
#include "platform/http/message.hpp"
#include "process_probe.hpp"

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
        EXPECT_EQ(answer_body(tool_call_document("s.t", result, true)), http::dump_compact(full));
    }
}

// A result of many megabytes is not copied on its way to the answer.
TEST(ToolCallDocument, APlainAnswerTakesTheTextOverUncopied) {
    json result = {{"content", json::array({{{"type", "text"}, {"text", std::string(1 << 20, 'x')}}})}};
    const char* text = result["content"][0]["text"].get_ref<const std::string&>().data();
    const json document = tool_call_document("s.t", std::move(result), false);
    EXPECT_EQ(document["result"].get_ref<const std::string&>().data(), text);
}

json text_item(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

// The full answer is written as its document would be with "result" a string: byte for byte, broken
// UTF-8 replaced alike, whichever item a broken sequence ends or begins.
TEST(ToolCallDocument, AFullAnswerIsWrittenAsTheDocumentWithItsResultJoined) {
    const json png_item = json::parse(png);
    // Broken sequences on either side of the serializer's 512-byte buffer, in a text large enough
    // to be measured before it is written.
    std::string long_text;
    while (long_text.size() < 300 * 1024) long_text += std::string(509, 'a') + "\xe2\x82" + "\"\\\x01" + "\xc3\xa9";
    struct Case {
        const char* name;
        json result;
        std::string joined;  // "result" as a string
    };
    const Case cases[] = {
        {"a sequence cut between two items",
         {{"content", {text_item("caf\xc3"), text_item("\xa9 and \xf0\x9f"), text_item("\x98\x80")}}},
         "caf\xc3\n\xa9 and \xf0\x9f\n\x98\x80"},
        {"bytes that begin nothing, escapes and an empty text",
         {{"content", {text_item("\xff\x80x\xc0\xaf"), text_item(""), text_item("\"q\" \\ \t\x1f\x7f\r\n")}}},
         "\xff\x80x\xc0\xaf\n\n\"q\" \\ \t\x1f\x7f\r\n"},
        {"an image between broken texts, with structuredContent",
         {{"content", {text_item("above\xe2\x82"), png_item, text_item("\xbf" "below")}},
          {"structuredContent", {{"n\xff", "v\xc3"}}},
          {"isError", true}},
         "above\xe2\x82\n[image: image/png, 8 bytes]\n\xbf" "below"},
        {"lines made from broken names and an embedded text resource",
         {{"content",
           {{{"type", "resource_link"}, {"uri", "file:///\xc3"}, {"name", "n\xe2"}},
            {{"type", "resource"}, {"resource", {{"uri", "file:///t"}, {"text", "\xf0\x9f\x98"}}}},
            {{"type", "hol\xffogram"}}}}},
         "[resource_link: n\xe2, file:///\xc3]\n\xf0\x9f\x98\n[hol\xffogram]"},
        {"a long text with broken sequences throughout", {{"content", {text_item(long_text), text_item("\x82" "end")}}},
         long_text + "\n\x82" "end"},
    };
    const auto written = [](const json& document) { return document.dump(-1, ' ', false, json::error_handler_t::replace); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool flagged = c.result.contains("isError");
        const json plain{{"tool", "s.t"}, {"isError", flagged}, {"result", c.joined}};
        json full = plain;
        full["content"] = c.result["content"];
        if (c.result.contains("structuredContent")) full["structuredContent"] = c.result["structuredContent"];
        EXPECT_EQ(answer_body(tool_call_document("s.t", c.result, false)), written(plain));
        EXPECT_EQ(answer_body(tool_call_document("s.t", c.result, true)), written(full));
        EXPECT_EQ(with_result_spelled_out(tool_call_document("s.t", c.result, true)), full);
    }
}

// The body of a large text holds it twice when the whole result is asked for (in "result" and in
// its item) and once otherwise; the answer on its way to the body holds no further copy.
TEST(ToolCallDocument, ALargeTextIsNotCopiedOnItsWayToTheBody) {
    if (test::built_with_address_sanitizer) GTEST_SKIP() << "resident memory says nothing under AddressSanitizer";
    constexpr std::size_t text_mib = 10;
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "plain");
        json result = {{"content", json::array({text_item(std::string(text_mib << 20, 'x'))})}};
        std::size_t body_bytes = 0;
        const std::size_t growth = test::peak_growth_kib([&] {
            body_bytes = answer_body(tool_call_document("s.t", std::move(result), full)).size();
        });
        const std::size_t body_mib = (full ? 2 : 1) * text_mib;
        EXPECT_GT(body_bytes, body_mib << 20);
        // A copy of the text would add another 10 MiB.
        EXPECT_LT(growth, (body_mib + text_mib / 2) << 10) << "KiB of peak growth";
    }
}

}  // namespace
}  // namespace qel
