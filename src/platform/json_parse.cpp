#include "platform/json_parse.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/json_long_strings.hpp"

namespace qel {
namespace {

// Below this many members a walk is cheaper than an index.
constexpr std::size_t index_from_members = 16;

class OrderedBuilder final : public nlohmann::json_sax<json> {
   public:
    // `long_values`: the decoded values of the string values that the text has emptied.
    explicit OrderedBuilder(std::vector<std::pair<std::size_t, std::string>>* long_values = nullptr)
        : long_values_(long_values) {}

    json root;
    std::string error;
    std::size_t error_byte = 0;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool value) override { return put(json(value)); }
    bool number_integer(number_integer_t value) override { return put(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return put(json(value)); }
    bool string(string_t& value) override {
        if (long_values_ && next_long_ < long_values_->size() && (*long_values_)[next_long_].first == strings_seen_)
            value = std::move((*long_values_)[next_long_++].second);
        ++strings_seen_;
        return put(json(std::move(value)));
    }
    bool binary(binary_t& value) override { return put(json::binary(std::move(value))); }

    bool start_object(std::size_t) override {
        json* made = put(json::object());
        frames_.push_back(Frame{made, nullptr});
        return true;
    }
    bool key(string_t& name) override {
        Frame& frame = frames_.back();
        auto& members = frame.container->get_ref<json::object_t&>();
        // ordered_map is a vector of pairs underneath; appending to it directly skips its walk.
        auto& list = static_cast<json::object_t::Container&>(members);
        if (frame.index) {
            const auto found = frame.index->find(name);
            if (found != frame.index->end()) {
                slot_ = &list[found->second].second;
                return true;
            }
        } else {
            for (auto& member : list) {
                if (member.first == name) {
                    slot_ = &member.second;
                    return true;
                }
            }
        }
        if (list.size() == list.capacity()) grow(list);
        list.emplace_back(name, nullptr);
        if (frame.index) {
            frame.index->emplace(std::move(name), list.size() - 1);
        } else if (list.size() >= index_from_members) {
            frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            frame.index->reserve(list.size() * 2);
            for (std::size_t at = 0; at < list.size(); ++at) frame.index->emplace(list[at].first, at);
        }
        slot_ = &list.back().second;
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        json* made = put(json::array());
        frames_.push_back(Frame{made, nullptr});
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& failure) override {
        error = failure.what();
        error_byte = position;
        return false;
    }

   private:
    // The members' vector would copy every value it holds when it grows (a member's name is const,
    // so a member cannot be moved without the risk of a throw), and a server that writes "result"
    // before "id" would have its whole result copied: the values are moved over by hand.
    static void grow(json::object_t::Container& list) {
        json::object_t::Container grown;
        grown.reserve(std::max<std::size_t>(4, list.capacity() * 2));
        for (auto& member : list) grown.emplace_back(std::move(member));
        list.swap(grown);
    }

    struct Frame {
        json* container;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    // Places a value where the document stands now: the root, the end of the open array, or the
    // member whose name came last. Pointers into a container stay valid while it is open: only
    // the innermost open container ever grows.
    json* put(json value) {
        if (frames_.empty()) {
            root = std::move(value);
            return &root;
        }
        json* container = frames_.back().container;
        if (container->is_array()) {
            auto& items = container->get_ref<json::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    std::vector<Frame> frames_;
    json* slot_ = nullptr;
    std::vector<std::pair<std::size_t, std::string>>* long_values_;
    std::size_t next_long_ = 0;
    std::size_t strings_seen_ = 0;
};

bool parse_into(std::string_view text, OrderedBuilder& builder) {
    try {
        return json::sax_parse(text, &builder, json::input_format_t::json, true);
    } catch (const std::exception& failure) {
        builder.error = failure.what();
        return false;
    }
}

}  // namespace

std::optional<json> parse_json_text(std::string_view text, std::string* error, std::size_t* error_byte) {
    if (text.size() > long_string_bytes) {
        if (auto hollowed = hollow_out_long_strings(text)) {
            OrderedBuilder builder(&hollowed->values);
            if (parse_into(hollowed->text, builder)) return std::move(builder.root);
            // The fault lies in the rest of the text; the text as it is gives the message.
        }
    }
    OrderedBuilder builder;
    if (!parse_into(text, builder)) {
        if (error) *error = builder.error.empty() ? std::string("invalid JSON") : builder.error;
        if (error_byte) *error_byte = builder.error_byte;
        return std::nullopt;
    }
    return std::move(builder.root);
}

}  // namespace qel
