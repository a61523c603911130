// Compact JSON written a piece at a time: for a body put together from parts of a document that
// are never copied into one value.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace qel::http {

using JsonOutput = nlohmann::detail::output_adapter_t<char>;

// Writes every value exactly as dump_compact would write it within a document.
class JsonWriter {
   public:
    explicit JsonWriter(JsonOutput output);

    // Bytes as they are: punctuation, an escape sequence.
    void raw(std::string_view bytes);
    // The value's compact JSON.
    void value(const json& value);
    // What a string value's JSON holds between its quotation marks. Two strings written so with
    // raw("\\n") between them come out as the one string that joins them with a newline would: the
    // newline ends any broken UTF-8 sequence before it, which is replaced alike either way.
    void unquoted(const json& string);

   private:
    class Unquoting;

    JsonOutput output_;
    nlohmann::detail::serializer<json> serializer_;
    // Made on first use: most bodies are written whole.
    std::shared_ptr<Unquoting> unquoting_;
    std::optional<nlohmann::detail::serializer<json>> unquoted_serializer_;
};

// The text `write` makes. When its texts come to many bytes (`text_bytes`, an estimate), `write`
// runs twice, first only to count: a text of many megabytes that grows as it is written holds its
// old and its new buffer at each step.
std::string written_text(const std::function<void(JsonWriter&)>& write, std::size_t text_bytes);

}  // namespace qel::http
