#include "platform/http/json_writer.hpp"

namespace qel::http {
namespace {

// From this many bytes of text, a body is measured before it is written.
constexpr std::size_t measure_from_bytes = 256 * 1024;

using OutputProtocol = nlohmann::detail::output_adapter_protocol<char>;

// Counts what a serializer writes, and keeps nothing.
class ByteCounter final : public OutputProtocol {
   public:
    void write_character(char) override { ++bytes; }
    void write_characters(const char*, std::size_t length) override { bytes += length; }
    std::size_t bytes = 0;
};

}  // namespace

// Passes on what is written of one string value without its first and last byte, the quotation
// marks; the last byte seen is held back until more follows.
class JsonWriter::Unquoting final : public OutputProtocol {
   public:
    explicit Unquoting(JsonOutput output) : output_(std::move(output)) {}

    void start() {
        opened_ = false;
        held_.reset();
    }
    void write_character(char c) override { write_characters(&c, 1); }
    void write_characters(const char* bytes, std::size_t length) override {
        if (length > 0 && !opened_) {
            opened_ = true;
            ++bytes;
            --length;
        }
        if (length == 0) return;
        if (held_) output_->write_character(*held_);
        output_->write_characters(bytes, length - 1);
        held_ = bytes[length - 1];
    }

   private:
    JsonOutput output_;
    bool opened_ = false;
    std::optional<char> held_;
};

JsonWriter::JsonWriter(JsonOutput output)
    : output_(output), serializer_(output, ' ', json::error_handler_t::replace) {}

void JsonWriter::raw(std::string_view bytes) { output_->write_characters(bytes.data(), bytes.size()); }

void JsonWriter::value(const json& value) { serializer_.dump(value, false, false, 0); }

void JsonWriter::unquoted(const json& string) {
    if (!unquoting_) {
        unquoting_ = std::make_shared<Unquoting>(output_);
        unquoted_serializer_.emplace(unquoting_, ' ', json::error_handler_t::replace);
    }
    unquoting_->start();
    unquoted_serializer_->dump(string, false, false, 0);
}

std::string written_text(const std::function<void(JsonWriter&)>& write, std::size_t text_bytes) {
    std::string text;
    if (text_bytes >= measure_from_bytes) {
        auto counter = std::make_shared<ByteCounter>();
        JsonWriter counting(counter);
        write(counting);
        text.reserve(counter->bytes);
    }
    JsonWriter writer(std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(text));
    write(writer);
    return text;
}

}  // namespace qel::http
