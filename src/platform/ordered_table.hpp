// An insertion-ordered table from names to values with lookups by name in constant time.
//
// The server and client tables keep the order of every listing, and every request looks a name up
// in them. nlohmann's ordered_map finds a name by walking the whole table, which made a start with
// 100,000 configured servers take minutes (each insertion walked everything before it). Here a
// list keeps the order and a hash index points into it; list nodes never move, so the index can
// refer to the names they hold.
#pragma once

#include <cstddef>
#include <list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/json.hpp"

namespace qel {

template <class V>
class OrderedTable {
   public:
    using value_type = std::pair<const std::string, V>;
    using iterator = typename std::list<value_type>::iterator;
    using const_iterator = typename std::list<value_type>::const_iterator;

    OrderedTable() = default;
    OrderedTable(const OrderedTable& other) : items_(other.items_) { reindex(); }
    OrderedTable(OrderedTable&& other) noexcept = default;
    OrderedTable& operator=(const OrderedTable& other) {
        if (this != &other) {
            items_ = other.items_;
            reindex();
        }
        return *this;
    }
    OrderedTable& operator=(OrderedTable&& other) noexcept = default;

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() {
        index_.clear();
        items_.clear();
    }

    iterator find(std::string_view name) {
        const auto found = index_.find(name);
        return found == index_.end() ? items_.end() : found->second;
    }
    const_iterator find(std::string_view name) const {
        const auto found = index_.find(name);
        return found == index_.end() ? items_.end() : const_iterator(found->second);
    }
    std::size_t count(std::string_view name) const { return index_.count(name); }
    bool contains(std::string_view name) const { return count(name) != 0; }

    V& at(std::string_view name) {
        const auto found = find(name);
        if (found == end()) throw std::out_of_range("no entry named " + std::string(name));
        return found->second;
    }
    const V& at(std::string_view name) const {
        const auto found = find(name);
        if (found == end()) throw std::out_of_range("no entry named " + std::string(name));
        return found->second;
    }

    // The value under `name`; a new name is added at the end with a default value.
    V& operator[](const std::string& name) { return emplace(name, V{}).first->second; }

    // Adds `name` at the end unless it is present; the entry and whether it was added.
    template <class... Args>
    std::pair<iterator, bool> emplace(const std::string& name, Args&&... args) {
        if (const auto found = find(name); found != end()) return {found, false};
        items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name),
                            std::forward_as_tuple(std::forward<Args>(args)...));
        const iterator added = std::prev(items_.end());
        index_.emplace(std::string_view(added->first), added);
        return {added, true};
    }

    std::size_t erase(std::string_view name) {
        const auto found = index_.find(name);
        if (found == index_.end()) return 0;
        const iterator item = found->second;
        index_.erase(found);
        items_.erase(item);
        return 1;
    }
    iterator erase(iterator item) {
        index_.erase(std::string_view(item->first));
        return items_.erase(item);
    }

   private:
    void reindex() {
        index_.clear();
        index_.reserve(items_.size());
        for (auto item = items_.begin(); item != items_.end(); ++item) index_.emplace(std::string_view(item->first), item);
    }

    std::list<value_type> items_;
    std::unordered_map<std::string_view, iterator> index_;
};

// A table of JSON values as one JSON object, members in the table's order.
template <class V>
void to_json(json& document, const OrderedTable<V>& table) {
    document = json::object();
    auto& members = static_cast<json::object_t::Container&>(document.get_ref<json::object_t&>());
    for (const auto& [name, value] : table) members.emplace_back(name, json(value));
}

}  // namespace qel
