// The conversation commands wait for the engine's send, request and sync paths; until this build
// has them they refuse with a plain sentence rather than pretend.
#include <fmt/format.h>

#include "src/desk/desk_state.hpp"

namespace tessary::desk {
namespace {

std::string missing(std::string_view what) { return fmt::format("this build cannot {} yet", what); }

}  // namespace

Result<MessageView, std::string> desk_send(DeskState&, const std::string&, const std::string&) {
  return unexpected(missing("send messages"));
}
Result<std::string, std::string> desk_start(DeskState&, const std::string&) {
  return unexpected(missing("start conversations"));
}
Status<std::string> desk_accept(DeskState&, const std::string&) { return unexpected(missing("accept requests")); }
Status<std::string> desk_decline(DeskState&, const std::string&) { return unexpected(missing("decline requests")); }
Result<std::uint64_t, std::string> desk_publish(DeskState&) { return unexpected(missing("publish key packages")); }
Result<SyncReport, std::string> desk_sync(DeskState&) { return unexpected(missing("sync")); }

}  // namespace tessary::desk
