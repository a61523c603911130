// The keyring side of the token store. libsecret (and with it GLib and GIO) is loaded with
// dlopen at the first use: the service starts as fast without it, and runs where it is not
// installed. Its headers give the types; this file is compiled on its own (GLib's macros stay
// out of the other translation units).
#include <dlfcn.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <stdexcept>

#include "client/oauth_store.hpp"
#include "platform/log/logging.hpp"

namespace qel::oauth {
namespace {

struct Library {
    decltype(&secret_password_store_sync) store = nullptr;
    decltype(&secret_password_lookup_sync) lookup = nullptr;
    decltype(&secret_password_clear_sync) clear = nullptr;
    decltype(&secret_password_free) free_password = nullptr;
    decltype(&g_error_free) free_error = nullptr;

    // Loaded once; never unloaded (GLib does not support it).
    static const Library* get() {
        static const Library* library = [] () -> const Library* {
            void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
            if (!handle) return nullptr;
            static Library loaded;
            loaded.store = reinterpret_cast<decltype(loaded.store)>(::dlsym(handle, "secret_password_store_sync"));
            loaded.lookup = reinterpret_cast<decltype(loaded.lookup)>(::dlsym(handle, "secret_password_lookup_sync"));
            loaded.clear = reinterpret_cast<decltype(loaded.clear)>(::dlsym(handle, "secret_password_clear_sync"));
            loaded.free_password = reinterpret_cast<decltype(loaded.free_password)>(::dlsym(handle, "secret_password_free"));
            loaded.free_error = reinterpret_cast<decltype(loaded.free_error)>(::dlsym(handle, "g_error_free"));
            if (!loaded.store || !loaded.lookup || !loaded.clear || !loaded.free_password || !loaded.free_error)
                return nullptr;
            return &loaded;
        }();
        return library;
    }
};

const SecretSchema* schema() {
    static const SecretSchema value = {
        "org.quivon.qel-ai-agent.oauth",
        SECRET_SCHEMA_NONE,
        {{"server", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &value;
}

class KeyringStore final : public TokenStore {
   public:
    explicit KeyringStore(const Library& library) : library_(library) {}

    std::optional<json> load(const std::string& server_url) override {
        GError* error = nullptr;
        gchar* secret = library_.lookup(schema(), nullptr, &error, "server", server_url.c_str(), nullptr);
        if (error) {
            log::get("client")->warn("Reading OAuth tokens from the keyring failed: {}", error->message);
            library_.free_error(error);
            return std::nullopt;
        }
        if (!secret) return std::nullopt;
        json record = json::parse(secret, nullptr, false);
        library_.free_password(secret);
        if (!record.is_object() || record.value("server_url", "") != server_url) return std::nullopt;
        return record;
    }

    void save(const std::string& server_url, const json& record) override {
        GError* error = nullptr;
        const std::string label = "MCP server authorization: " + server_url;
        library_.store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), record.dump().c_str(), nullptr, &error,
                       "server", server_url.c_str(), nullptr);
        if (error) {
            std::string message = std::string("The keyring refused to store the OAuth tokens: ") + error->message;
            library_.free_error(error);
            throw std::runtime_error(message);
        }
    }

    void erase(const std::string& server_url) override {
        GError* error = nullptr;
        library_.clear(schema(), nullptr, &error, "server", server_url.c_str(), nullptr);
        if (error) library_.free_error(error);
    }

    std::string where() const override { return "the keyring"; }

    // Whether a secret service answers on the session bus at all.
    bool reachable() {
        GError* error = nullptr;
        gchar* secret = library_.lookup(schema(), nullptr, &error, "server", "", nullptr);
        if (secret) library_.free_password(secret);
        if (!error) return true;
        log::get("client")->debug("No Secret Service keyring: {}", error->message);
        library_.free_error(error);
        return false;
    }

   private:
    const Library& library_;
};

}  // namespace

std::unique_ptr<TokenStore> make_keyring_store() {
    // Without a session bus, libsecret would try to start one of its own.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return nullptr;
    const Library* library = Library::get();
    if (!library) return nullptr;
    auto store = std::make_unique<KeyringStore>(*library);
    if (!store->reachable()) return nullptr;
    return store;
}

}  // namespace qel::oauth
