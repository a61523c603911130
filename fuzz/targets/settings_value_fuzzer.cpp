// The conversion of the assistant's stored "ThirdPartyMcp" value, whatever storage class and
// content another program left in the settings database. The first input byte picks the storage
// class, the rest is the value. White space around a text must not change its meaning, a blob
// means what the same text means, and an integer's decimal text means what the integer means.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "fuzz_support.hpp"
#include "util/db_utils.hpp"
#include "util/unicode_space.hpp"

namespace qel {
namespace {

std::optional<bool> convert(const SqlValue& value) {
    try {
        return integer_value_is_nonzero(value);
    } catch (const std::overflow_error&) {
        fuzz::require(std::holds_alternative<double>(value) && std::isinf(std::get<double>(value)),
                      "only an infinite real may overflow");
        return std::nullopt;
    }
}

template <class T>
T take(std::string_view bytes) {
    T value{};
    std::memcpy(&value, bytes.data(), std::min(sizeof value, bytes.size()));
    return value;
}

void check_text(const std::string& text) {
    const auto as_text = convert(text);
    fuzz::require(convert(SqlBlob{text}) == as_text, "a blob and a text of the same bytes differ");
    for (const char* space : {" ", "\t\n", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8"}) {
        fuzz::require(convert(space + text) == as_text, "leading white space changed the value");
        fuzz::require(convert(text + space) == as_text, "trailing white space changed the value");
        fuzz::require(trim_unicode_space(space + text + space) == trim_unicode_space(text), "white space not trimmed");
    }
    const std::string trimmed = trim_unicode_space(text);
    fuzz::require(trimmed.size() <= text.size() && text.find(trimmed) != std::string::npos, "trimming is not a slice");
}

void check(std::uint8_t kind, std::string_view bytes) {
    SqlValue value;
    switch (kind % 5) {
        case 0: value = SqlNull{}; break;
        case 1: value = take<std::int64_t>(bytes); break;
        case 2: value = take<double>(bytes); break;
        case 3: value = std::string(bytes); break;
        default: value = SqlBlob{std::string(bytes)}; break;
    }
    const auto converted = convert(value);
    (void)sql_value_text(value);
    if (auto* integer = std::get_if<std::int64_t>(&value)) {
        fuzz::require(converted == (*integer != 0), "an integer converted wrongly");
        fuzz::require(convert(std::to_string(*integer)) == converted, "an integer's text means something else");
    }
    if (auto* text = std::get_if<std::string>(&value)) check_text(*text);
}

}  // namespace
}  // namespace qel

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qel::fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    qel::check(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
}
