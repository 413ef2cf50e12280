/*
 * Reads environment variables either from the process or from a fixed map, and in both cases
 * treats a value that is not valid UTF-8 the same as an unset one.
 */
#include "src/desk/env.hpp"

#include <cstdlib>
#include <string>

#include "src/desk/text.hpp"

namespace tessary::desk {
namespace {

class ProcessEnv final : public Env {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    std::string value(v);
    if (!is_valid_utf8(value)) return std::nullopt;
    return value;
  }
};

}  // namespace

const Env& process_env() {
  // One shared instance, made on first use and returned by reference.
  static const ProcessEnv env;
  return env;
}

std::optional<std::string> MapEnv::get(std::string_view name) const {
  const auto it = vars.find(name);
  if (it == vars.end() || !is_valid_utf8(it->second)) return std::nullopt;
  return it->second;
}

}  // namespace tessary::desk
