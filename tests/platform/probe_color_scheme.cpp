// The probe's colour-scheme scenario: a stand-in desktop portal on the test's
// private session bus, and every value GTK's dark-theme preference takes.
#include <gdk/gdkx.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/app.h"
#include "platform/app_state.h"
#include "platform/dialog_service.h"
#include "platform/process_service.h"
#include "tests/platform/probe.h"
#include "tests/support/child.h"
#include "tests/support/x11.h"

namespace probe {
namespace {

using namespace std::chrono_literals;

// A stand-in desktop portal on the test's private session bus, on a
// connection of its own: it answers the colour-scheme read with `initial`
// (through ReadOne, or only through the older Read), and some time after the
// first read announces an unrelated setting and then a change to "prefer light".
struct FakePortal {
    guint32 initial = 0;
    bool with_read_one = true;
    GDBusConnection* connection = nullptr;
    bool announced = false;
};

void announce_later(FakePortal& portal)
{
    if (std::exchange(portal.announced, true))
        return;
    g_timeout_add(
        700,
        [](gpointer data) -> gboolean {
            auto& portal = *static_cast<FakePortal*>(data);
            auto emit = [&](const char* ns, const char* key, GVariant* value) {
                g_dbus_connection_emit_signal(portal.connection, nullptr, "/org/freedesktop/portal/desktop",
                                              "org.freedesktop.portal.Settings", "SettingChanged",
                                              g_variant_new("(ssv)", ns, key, value), nullptr);
            };
            emit("org.freedesktop.appearance", "accent-color", g_variant_new("(ddd)", 1.0, 0.0, 0.0));
            emit("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(2));
            say("portal announced prefer-light");
            return G_SOURCE_REMOVE;
        },
        &portal);
}

bool start_fake_portal(FakePortal& portal)
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address)
        return false;
    portal.connection =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    if (!portal.connection)
        return false;
    const std::string xml =
        std::string("<node><interface name='org.freedesktop.portal.Settings'>") +
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>" +
        (portal.with_read_one ? "<method name='ReadOne'><arg type='s' direction='in'/>"
                                "<arg type='s' direction='in'/><arg type='v' direction='out'/></method>"
                              : "") +
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
            auto& portal = *static_cast<FakePortal*>(data);
            say(std::string("portal answered ") + method);
            GVariant* value = g_variant_new_uint32(portal.initial);
            // Read wraps the value in one more variant than ReadOne does.
            if (std::string(method) == "Read")
                value = g_variant_new_variant(value);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            announce_later(portal);
        },
        nullptr,
        nullptr,
        {}};
    const guint id = g_dbus_connection_register_object(portal.connection, "/org/freedesktop/portal/desktop",
                                                       info->interfaces[0], &vtable, &portal, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    if (id == 0)
        return false;
    GVariant* reply = g_dbus_connection_call_sync(portal.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

// Reports every value the dark-theme preference takes, then ends the run.
void watch_dark_theme(platform::App app)
{
    struct Watch {
        platform::App app;
        int last = -1;
        int changes = 0;
        int ticks = 0;
    };
    auto check = [](gpointer data) -> gboolean {
        auto& watch = *static_cast<Watch*>(data);
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        if (dark != watch.last) {
            say("dark=" + std::to_string(dark));
            watch.last = dark;
            ++watch.changes;
        }
        // Default, dark, light: done. Without a portal, three seconds of nothing.
        if (watch.changes == 3 || ++watch.ticks == 150) {
            watch.app.request_exit(0);
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    };
    auto* watch = new Watch{app};
    check(watch);
    g_timeout_add(20, check, watch);
}

}  // namespace

namespace {
FakePortal portal;  // for the whole run
}  // namespace

void start_portal()
{
    if (action == "none")
        return;
    portal.initial = 1;
    portal.with_read_one = action == "readone";
    if (!start_fake_portal(portal))
        say("fake portal failed");
}

// Before the loop has served anything, so before any portal answer. GTK's
// settings are read before any window: the hook sets GTK up itself.
std::expected<void, std::string> watch_color_scheme(platform::App& app)
{
    if (auto gtk = platform::ensure_gtk(app); !gtk)
        return std::unexpected(gtk.error());
    watch_dark_theme(app);
    return {};
}

// Reading the preference must not hold the start up.
std::optional<int> report_build_wait(platform::App&, std::chrono::steady_clock::duration took)
{
    say(std::string("build waited for the portal=") + (took > 500ms ? "yes" : "no"));
    return std::nullopt;
}

}  // namespace probe
