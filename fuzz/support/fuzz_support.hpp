// Shared by the fuzz targets: running a coroutine to its end, quiet logging, a private temporary
// directory, and failing loudly when an invariant does not hold.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async/asio.hpp"
#include "platform/log/logging.hpp"

namespace qel::fuzz {

// An invariant broken: report and abort, so that libFuzzer keeps the input.
[[noreturn]] inline void violated(std::string_view what) {
    std::fprintf(stderr, "fuzz invariant violated: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

inline void require(bool condition, std::string_view what) {
    if (!condition) violated(what);
}

// Every logger formats its lines (debug included, so the formatting of outside text is exercised)
// but no sink writes them: the fuzzer's own output stays readable and fast.
inline void quiet_logging() {
    log::reset_sinks();
    log::set_level(spdlog::level::debug);
}

// Runs the loop until `task` ends; its exception is rethrown. The loop runs until it has no work
// left, so tasks the target spawned in the background finish too.
template <class T>
T run(asio::io_context& io, awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
        done = true;
        failure = error;
        if (!error) result.emplace(std::move(value));
    });
    io.restart();
    io.run();
    if (!done) violated("the task was still waiting when its event loop ran out of work");
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

inline void run(asio::io_context& io, awaitable<void> task) {
    auto wrapped = [](awaitable<void> inner) -> awaitable<bool> {
        co_await std::move(inner);
        co_return true;
    };
    run<bool>(io, wrapped(std::move(task)));
}

// A directory of this process's own, removed at exit.
inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qel-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) violated("cannot create a temporary directory");
        return std::filesystem::path(pattern);
    }();
    static const struct Remove {
        ~Remove() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } remove;
    return dir;
}

}  // namespace qel::fuzz
