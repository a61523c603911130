#include "builtin/arguments.hpp"

#include <fmt/format.h>

#include "platform/mcp/server_session.hpp"

namespace qel::builtin {
namespace {

const json* find(const json& arguments, std::string_view name) {
    auto found = arguments.find(std::string(name));
    if (found == arguments.end() || found->is_null()) return nullptr;
    return &*found;
}

}  // namespace

std::optional<std::string> string_argument(const json& arguments, std::string_view name) {
    const json* value = find(arguments, name);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw mcp::ToolError(fmt::format("The argument \"{}\" must be a string.", name));
    return value->get<std::string>();
}

std::string required_string_argument(const json& arguments, std::string_view name) {
    auto value = string_argument(arguments, name);
    if (!value || value->empty())
        throw mcp::ToolError(fmt::format("The argument \"{}\" is required and must not be empty.", name));
    return *value;
}

bool bool_argument(const json& arguments, std::string_view name, bool fallback) {
    const json* value = find(arguments, name);
    if (!value) return fallback;
    if (!value->is_boolean()) throw mcp::ToolError(fmt::format("The argument \"{}\" must be true or false.", name));
    return value->get<bool>();
}

std::int64_t int_argument(const json& arguments, std::string_view name, std::int64_t fallback, std::int64_t min,
                          std::int64_t max) {
    const json* value = find(arguments, name);
    if (!value) return fallback;
    auto refuse = [&]() {
        return mcp::ToolError(fmt::format("The argument \"{}\" must be a whole number from {} to {}.", name, min, max));
    };
    if (value->is_number_unsigned()) {
        if (value->get<std::uint64_t>() > static_cast<std::uint64_t>(max)) throw refuse();
        return static_cast<std::int64_t>(value->get<std::uint64_t>());
    }
    if (value->is_number_integer()) {
        auto number = value->get<std::int64_t>();
        if (number < min || number > max) throw refuse();
        return number;
    }
    if (value->is_number_float()) {
        // Models write 10.0 for 10; compared as a double first, so the conversion stays defined.
        double number = value->get<double>();
        if (!(number >= static_cast<double>(min) && number <= static_cast<double>(max)) ||
            number != static_cast<double>(static_cast<std::int64_t>(number)))
            throw refuse();
        return static_cast<std::int64_t>(number);
    }
    throw refuse();
}

std::string format_bytes(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} bytes", bytes);
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string shorten(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t cut = limit;
    // Back off continuation bytes so that a multi-byte character is not split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "…";
}

}  // namespace qel::builtin
