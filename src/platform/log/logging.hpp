// Named loggers that all write through one shared set of sinks at one threshold.
//
// Loggers may be fetched before logging is configured (tests, static set-up); they start
// writing once sinks are installed.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace qel::log {

// The logger of the given name ("main", "server", "host", "agent.handle", ...), created on first use.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Adds a sink to every logger, present and future, with the service's line format.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// Threshold for every logger, present and future.
void set_level(spdlog::level::level_enum level);

// Removes one sink added earlier (tests that capture log lines).
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Removes all sinks (tests).
void reset_sinks();

}  // namespace qel::log
