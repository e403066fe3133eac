/*
 * Keeps GTK's dark-theme setting in step with the desktop portal through a chain of asynchronous
 * D-Bus callbacks. Once the session bus is there, it subscribes to changes and then asks for the
 * current value. Both the answer and later change signals end in the same step, which unwraps the
 * value and sets the GTK property. A failure along the way leaves the property as it was.
 */
#include "platform/color_scheme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>

#include "platform_core/glib_util.h"

namespace platform {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance_namespace = "org.freedesktop.appearance";
constexpr const char* color_scheme_key = "color-scheme";
constexpr guint32 prefer_dark = 1;

// A value of another shape changes nothing. Otherwise 1 turns the dark theme on, while 0 and 2
// both turn it off.
void apply(GVariant* value)
{
    auto scheme = color_scheme_value(value);
    if (!scheme)
        return;
    // GTK 3 does not read the portal itself; WebKit's prefers-color-scheme
    // follows this setting.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", *scheme == prefer_dark ? TRUE : FALSE,
                 nullptr);
}

// `use_read_one` is non-null for the first call and null for the fallback, so a portal that knows
// neither method is not asked again and again.
void on_read(GObject* source, GAsyncResult* result, gpointer use_read_one)
{
    auto* connection = G_DBUS_CONNECTION(source);
    GError* failure = nullptr;
    auto reply = GRef<GVariant>::adopt(g_dbus_connection_call_finish(connection, result, &failure));
    GErrorOwned error(failure);
    if (!reply) {
        // Older portals (Debian 12's among them) have only the deprecated Read.
        if (use_read_one && g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
            g_dbus_connection_call(connection, portal_name, portal_path, settings_interface, "Read",
                                   g_variant_new("(ss)", appearance_namespace, color_scheme_key), G_VARIANT_TYPE("(v)"),
                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read, nullptr);
        }
        return;
    }
    // The reply is a tuple "(v)", so its child is still a variant; `color_scheme_value` takes off
    // that layer and further ones.
    auto value = GRef<GVariant>::adopt(g_variant_get_child_value(reply.get(), 0));
    apply(value.get());
}

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                        gpointer)
{
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
        return;
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // "&s" borrows the strings from `parameters`, while "v" hands over a new reference, which
    // `held` releases.
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    auto held = GRef<GVariant>::adopt(value);
    if (std::strcmp(ns, appearance_namespace) == 0 && std::strcmp(key, color_scheme_key) == 0)
        apply(held.get());
}

void on_bus(GObject*, GAsyncResult* result, gpointer)
{
    GDBusConnection* connection = g_bus_get_finish(result, nullptr);
    if (!connection)
        return;  // no session bus: keep the default
    // Subscribed before the read below, so that a change made between the two is not missed.
    g_dbus_connection_signal_subscribe(connection, portal_name, settings_interface, "SettingChanged", portal_path,
                                       appearance_namespace, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr,
                                       nullptr);
    g_dbus_connection_call(connection, portal_name, portal_path, settings_interface, "ReadOne",
                           g_variant_new("(ss)", appearance_namespace, color_scheme_key), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read, GINT_TO_POINTER(1));
    // The connection stays for the process's life: the subscription lives on it.
}

}  // namespace

std::optional<guint32> color_scheme_value(GVariant* value)
{
    if (!value)
        return std::nullopt;
    auto current = GRef<GVariant>::retain(value);
    // Each child is its own reference, so the outer variant can go as the loop descends: a uint32
    // 1 inside two variants takes two rounds.
    while (g_variant_is_of_type(current.get(), G_VARIANT_TYPE_VARIANT))
        current = GRef<GVariant>::adopt(g_variant_get_variant(current.get()));
    if (!g_variant_is_of_type(current.get(), G_VARIANT_TYPE_UINT32))
        return std::nullopt;
    return g_variant_get_uint32(current.get());
}

void follow_color_scheme()
{
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
}

}  // namespace platform
