/*
 * Both checks parse the address with GLib and answer false for a null or malformed one.
 */
#include "platform/gtk/page_policy.h"

#include <glib.h>

#include <cstring>

#include "sys/gobject_ptr.h"

namespace orvanta::platform::gtk {
namespace {

constexpr const char* kBridgeHost = "127.0.0.1";

}  // namespace

bool same_origin(const char* uri, uint16_t port) {
  if (!uri || port == 0) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  bool same = std::strcmp(g_uri_get_scheme(parsed), "http") == 0 && g_uri_get_host(parsed) &&
              std::strcmp(g_uri_get_host(parsed), kBridgeHost) == 0 && g_uri_get_port(parsed) == port &&
              !g_uri_get_userinfo(parsed);
  g_uri_unref(parsed);
  return same;
}

bool opens_outside(const char* uri) {
  if (!uri) return false;
  GCharPtr scheme(g_uri_parse_scheme(uri));
  if (!scheme) return false;
  // The scheme comes back as written, so case is ignored here: HTTPS: passes, file: does not.
  for (const char* s : {"http", "https", "mailto"})
    if (g_ascii_strcasecmp(scheme.get(), s) == 0) return true;
  return false;
}

}  // namespace orvanta::platform::gtk
