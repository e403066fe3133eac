/*
 * Carries the desktop portal's colour-scheme preference over to GTK's dark-theme setting. Control
 * runs through asynchronous callbacks: the session bus arrives, the change signal is subscribed,
 * and then the current value is requested. The reply and later signals meet in one helper, which
 * unwraps the value and sets the property. A failed step ends the chain without a message and
 * leaves the GTK setting as it was.
 */
#include "platform/color_scheme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstring>

namespace platform {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance_namespace = "org.freedesktop.appearance";
constexpr const char* color_scheme_key = "color-scheme";
constexpr guint32 prefer_dark = 1;

// Borrows `value`. No preference (0) and prefer light (2) both turn the dark theme off; a value
// that holds no uint32 leaves the setting alone.
void apply(GVariant* value) {
    auto scheme = color_scheme_value(value);
    if (!scheme) return;
    // GTK 3 does not read the portal itself; WebKit's prefers-color-scheme
    // follows this setting.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 *scheme == prefer_dark ? TRUE : FALSE, nullptr);
}

// `use_read_one` is a flag in pointer form, non-null while the reply belongs to ReadOne. The retry
// with Read passes null, so a second unknown-method error cannot start another round.
void on_read(GObject* source, GAsyncResult* result, gpointer use_read_one) {
    auto* connection = G_DBUS_CONNECTION(source);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(connection, result, &error);
    if (!reply) {
        // Older portals (Debian 12's among them) have only the deprecated Read.
        if (use_read_one && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
            g_dbus_connection_call(connection, portal_name, portal_path, settings_interface, "Read",
                                   g_variant_new("(ss)", appearance_namespace, color_scheme_key), G_VARIANT_TYPE("(v)"),
                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read, nullptr);
        }
        g_error_free(error);
        return;
    }
    GVariant* value = g_variant_get_child_value(reply, 0);
    apply(value);
    g_variant_unref(value);
    g_variant_unref(reply);
}

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                        gpointer) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // `&s` borrows the strings from `parameters`, while `v` hands over a new reference that has to
    // be released even when the key is a different one.
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    if (std::strcmp(ns, appearance_namespace) == 0 && std::strcmp(key, color_scheme_key) == 0) apply(value);
    g_variant_unref(value);
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
    GDBusConnection* connection = g_bus_get_finish(result, nullptr);
    if (!connection) return;  // no session bus: keep the default
    // Subscribing before reading closes the gap in which a change could go unnoticed. The
    // namespace is matched against the signal's first argument, so the handler still has to
    // compare the key.
    g_dbus_connection_signal_subscribe(connection, portal_name, settings_interface, "SettingChanged", portal_path,
                                       appearance_namespace, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr,
                                       nullptr);
    g_dbus_connection_call(connection, portal_name, portal_path, settings_interface, "ReadOne",
                           g_variant_new("(ss)", appearance_namespace, color_scheme_key), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read, GINT_TO_POINTER(1));
    // The connection stays for the process's life: the subscription lives on it.
}

}  // namespace

std::optional<guint32> color_scheme_value(GVariant* value) {
    if (!value) return std::nullopt;
    GVariant* current = g_variant_ref(value);
    // Read wraps the number in one more variant than ReadOne. Peeling until a non-variant remains
    // handles both: <<uint32 1>> and <uint32 1> each give 1.
    while (g_variant_is_of_type(current, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(current);
        g_variant_unref(current);
        current = inner;
    }
    std::optional<guint32> scheme;
    if (g_variant_is_of_type(current, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(current);
    g_variant_unref(current);
    return scheme;
}

void follow_color_scheme() {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
}

}  // namespace platform
