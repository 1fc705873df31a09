// The entry point's command line: the single command "serve" and its eight
// flags, the desktop-flag check, and the bootstrap failure line.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/stdio.h"

namespace korvex::app {

// The entry point's failure record, attached as the payload of the Error
// that Run returns; the Error's text is the cause's text and the cause stays
// reachable through it.
struct ProcessFailure {
  std::string Stage;
  std::string Code;
};

inline constexpr const char* kStageHandshake = "handshake";
inline constexpr const char* kStageUnexpectedExit = "unexpected_exit";
inline constexpr const char* kManagerCommandInvalid = "MANAGER_COMMAND_INVALID";
inline constexpr const char* kManagerFlagsInvalid = "MANAGER_FLAGS_INVALID";
inline constexpr const char* kManagerConfigInvalid = "MANAGER_CONFIG_INVALID";
inline constexpr const char* kManagerInitFailed = "MANAGER_INIT_FAILED";
inline constexpr const char* kManagerProtocolFailed = "MANAGER_PROTOCOL_FAILED";

korvex::Error MakeProcessFailure(std::string stage, std::string code, const korvex::Error& cause);

// Builds the application from the simplify setting and the Config.
using AppBuilder = std::function<Result<std::unique_ptr<App>>(bool simplify, Config config)>;

// args: the arguments after the program name. Returns a ProcessFailure
// error or nothing.
korvex::Error Run(const ContextPtr& ctx, const std::vector<std::string>& args, platform::Reader& in,
                  platform::Writer& out, platform::Writer& err, const AppBuilder& build);

// The flags of "serve" parsed into a new Config (ParentIdentity included).
Result<Config> ParseServeFlags(const std::vector<std::string>& args);

// Desktop session, parent identity, installation and generation must come
// together, and the parent executable must normalise.
korvex::Error ValidateDesktopFlags(const Config& config);

// The failure line of err's ProcessFailure (or unexpected_exit /
// MANAGER_PROTOCOL_FAILED without one), written in one write; a write
// failure is ignored.
void WriteBootstrapFailure(platform::Writer& w, const korvex::Error& err);
std::string BootstrapFailureLine(const korvex::Error& err);

}  // namespace korvex::app
