#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <thread>

#include "platform/secret_service.hpp"

namespace {

void walk(GType type, std::set<std::string>& names) {
  names.insert(g_type_name(type));
  guint count = 0;
  GType* children = g_type_children(type, &count);
  for (guint i = 0; i < count; ++i) walk(children[i], names);
  g_free(children);
}

std::set<std::string> registered_types() {
  std::set<std::string> names;
  for (GType f = G_TYPE_INTERFACE; f <= G_TYPE_FUNDAMENTAL_MAX; f += GType{1} << G_TYPE_FUNDAMENTAL_SHIFT)
    if (g_type_name(f) != nullptr) walk(f, names);
  return names;
}

bool has_interfaces(const std::string& name) {
  guint count = 0;
  g_free(g_type_interfaces(g_type_from_name(name.c_str()), &count));
  return count > 0;
}

}  // namespace

// A GLib type that carries an interface, first registered on the keyring's thread while the main
// thread's class initialiser needs it, stops both threads. After preparation, a keyring read on
// another thread registers none of GLib's own; libsecret's are never needed by the window.
TEST(KeyringTypes, AReadOnAnotherThreadRegistersNoGLibTypeWithAnInterface) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessary-test-bus", 1);
  tessary::platform::prepare_keyring_types();
  const auto before = registered_types();
  std::thread([] { (void)tessary::platform::keyring_get({"tessary-test", "nobody", "none"}); }).join();
  std::set<std::string> late;
  for (const auto& name : registered_types())
    if (!before.contains(name) && !name.starts_with("Secret") && has_interfaces(name)) late.insert(name);
  EXPECT_EQ(late, std::set<std::string>{});
}
