// The command table: each name, the string arguments it reads in order, and its body on the engine thread.
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/desk/desk_state.hpp"
#include "src/desk/engine_thread.hpp"

namespace tessary::desk {
namespace {

using Args = std::vector<std::string>;
using Body = CommandAnswer (*)(DeskState&, const Args&);

// A failed result answers its error text as is; a value answers the JSON text of its converted
// form.
template <class T>
CommandAnswer answer_of(const Result<T, std::string>& r) {
  if (!r) return {false, r.error()};
  return {true, json_text(to_json(*r))};
}

// Success with no value answers the literal JSON "null".
CommandAnswer answer_of(const Status<std::string>& r) {
  if (!r) return {false, r.error()};
  return {true, "null"};
}

// `keys` names the JSON string arguments in order; the body receives their values in the same
// order, so a[0] is the first key.
struct Command {
  std::string_view name;
  std::vector<std::string_view> keys;
  Body body;
};

// Built once, on first use. "progress" is not here; dispatch answers it itself, so is_command
// accepts one more name than the table holds.
const std::array<Command, 16>& commands() {
  static const std::array<Command, 16> table = {{
      {"session", {}, [](DeskState& s, const Args&) { return CommandAnswer{true, json_text(to_json(desk_session(s)))}; }},
      {"create_profile", {}, [](DeskState& s, const Args&) { return answer_of(desk_create_profile(s)); }},
      {"publish", {},
       [](DeskState& s, const Args&) {
         // The count is answered as plain decimal text, which is also valid JSON for that number.
         const auto r = desk_publish(s);
         if (!r) return CommandAnswer{false, r.error()};
         return CommandAnswer{true, std::to_string(*r)};
       }},
      {"conversations", {}, [](DeskState& s, const Args&) { return answer_of(desk_conversations(s)); }},
      {"start", {"address"},
       [](DeskState& s, const Args& a) {
         // The string result is wrapped as a JSON string, quotes and escapes included.
         const auto r = desk_start(s, a[0]);
         if (!r) return CommandAnswer{false, r.error()};
         return CommandAnswer{true, json_text(Json(*r))};
       }},
      {"accept", {"id"}, [](DeskState& s, const Args& a) { return answer_of(desk_accept(s, a[0])); }},
      {"decline", {"id"}, [](DeskState& s, const Args& a) { return answer_of(desk_decline(s, a[0])); }},
      {"dismiss_unsent", {"id"}, [](DeskState& s, const Args& a) { return answer_of(desk_dismiss_unsent(s, a[0])); }},
      {"send", {"id", "text"}, [](DeskState& s, const Args& a) { return answer_of(desk_send(s, a[0], a[1])); }},
      {"sync", {}, [](DeskState& s, const Args&) { return answer_of(desk_sync(s)); }},
      {"messages", {"id"}, [](DeskState& s, const Args& a) { return answer_of(desk_messages(s, a[0])); }},
      {"status", {}, [](DeskState& s, const Args&) { return answer_of(desk_status(s)); }},
      {"identity", {"address"}, [](DeskState& s, const Args& a) { return answer_of(desk_identity(s, a[0])); }},
      {"fund", {}, [](DeskState& s, const Args&) { return answer_of(desk_fund(s)); }},
      {"start_over", {}, [](DeskState& s, const Args&) { return answer_of(desk_start_over(s)); }},
      {"register", {}, [](DeskState& s, const Args&) { return answer_of(desk_register(s)); }},
  }};
  return table;
}

// Exact match against the table's names; null for anything else.
const Command* find_command(std::string_view name) {
  for (const auto& c : commands())
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

bool is_command(std::string_view name) noexcept { return name == "progress" || find_command(name) != nullptr; }

void call_engine(const Desk& desk, Job::Work work, Reply reply) {
  // The job owns the reply from here, so if the desk has no queue or the push is refused, the
  // job's destructor answers "stopped".
  Job job(std::move(work), std::move(reply));
  // A refused push drops the job here, which answers that the thread has stopped.
  if (desk.jobs) (void)desk.jobs->core->push(std::move(job));
}

// "progress", unknown names and bad arguments answer on the caller's thread before this returns;
// only commands that pass all checks become jobs.
void dispatch(const Desk& desk, std::string_view name, std::string_view args_json, Reply reply) {
  if (name == "progress") {
    const auto word = read_progress(desk);
    reply({true, word ? json_text(Json(*word)) : "null"});
    return;
  }
  const Command* command = find_command(name);
  if (command == nullptr) {
    reply({false, fmt::format("unknown command: {}", name)});
    return;
  }
  Args args;
  // Commands without keys never parse args_json, so any text is accepted for them.
  if (!command->keys.empty()) {
    // Malformed argument text reads like an object without the keys.
    const auto object = nlohmann::json::parse(args_json, nullptr, false);
    for (const auto key : command->keys) {
      // Each key must hold a JSON string: {"id":12} fails on "id". Keys the command does not read
      // are ignored.
      const auto it = object.is_object() ? object.find(key) : object.end();
      if (!object.is_object() || it == object.end() || !it->is_string()) {
        reply({false, fmt::format("the command {} needs the text argument {}", name, key)});
        return;
      }
      args.push_back(it->get<std::string>());
    }
  }
  // The body pointer and the parsed arguments are captured by value, so the job does not depend on
  // this call's locals.
  call_engine(
      desk, [body = command->body, args = std::move(args)](DeskState& state) { return body(state, args); },
      std::move(reply));
}

}  // namespace tessary::desk
