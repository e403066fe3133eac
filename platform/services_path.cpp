// The "path" service: lexical operations on POSIX paths and the usual base
// directories of the user and the application. Nothing here touches the file
// system: a page learns names, never contents.
#include <glib.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "platform/core_services.h"
#include "platform_core/glib_util.h"

namespace platform {

namespace lexical {
namespace {

// Stops at one character so that the root survives: "a//" becomes "a", "///" becomes "/", and an
// empty path stays empty.
std::string_view without_trailing_slashes(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

}  // namespace

// Trailing slashes do not count: "/a/b/" gives "b". The root has no last component and gives an
// empty string; a path without a slash is returned whole.
std::string basename(std::string_view path)
{
    path = without_trailing_slashes(path);
    if (path == "/")
        return "";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirname(std::string_view path)
{
    path = without_trailing_slashes(path);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    // Stripped a second time because the separator may be a run of slashes: "/a//b" is cut to
    // "/a/" and then to "/a". For "/a" the cut leaves nothing, which means the parent is the root.
    auto parent = without_trailing_slashes(path.substr(0, slash));
    return parent.empty() ? "/" : std::string(parent);
}

std::optional<std::string> extname(std::string_view path)
{
    // Searching the last component alone keeps a dot in a directory name out of it: "/a.b/c" has
    // no extension. "x.tar.gz" gives "gz", without the dot; "x." has none.
    const std::string base = basename(path);
    const auto dot = base.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == base.size())
        return std::nullopt;
    return base.substr(dot + 1);
}

std::string normalize(std::string_view path)
{
    const bool absolute = path.starts_with('/');
    // These views point into the memory behind `path`, so nothing is copied until the result is
    // put together.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The bound is inclusive so that the empty piece after a trailing slash, or an empty path, is
    // still a valid step; it is then dropped like other empty pieces. At the last piece end is
    // path.size(), so start passes the bound and the loop ends.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const auto part = path.substr(start, end - start);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // A ".." removes the component before it, unless that is itself a kept "..". With
            // nothing to remove, it is dropped in an absolute path, since the root is its own
            // parent, and kept in a relative one: "/a/../../b" becomes "/b", "a/../../b" becomes
            // "../b". Symbolic links are not considered.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += '/';
        out += parts[i];
    }
    // A relative path that cancels out, such as "a/..", and an empty one both name the current
    // directory.
    return out.empty() ? "." : out;
}

std::string join(const std::vector<std::string>& parts)
{
    std::string joined;
    for (const auto& part : parts) {
        if (part.empty())
            continue;
        // The separator goes in only once there is text before it; otherwise a relative first part
        // would turn into an absolute path. A later part with a leading slash does not start over:
        // "a" and "/b" give "a/b", unlike in "resolve".
        if (!joined.empty())
            joined += '/';
        joined += part;
    }
    return normalize(joined);
}

}  // namespace lexical

namespace {

using Json = nlohmann::json;

std::string current_dir()
{
    GChars dir(g_get_current_dir());
    return dir ? dir.get() : "/";
}

std::expected<std::string, std::string> special_dir(GUserDirectory which, std::string_view name)
{
    // GLib owns this string, so it is copied into the result. Null means that the user has no such
    // directory configured; the error then repeats the name in the spelling the page used.
    const char* dir = g_get_user_special_dir(which);
    if (!dir)
        return std::unexpected("no " + std::string(name) + " directory is set for this user");
    return std::string(dir);
}

// Maps a page's name for a directory to its path. The names that go through App can fail with
// App's own error; the plain GLib lookups return directly, and the user's special directories come
// last, from the table.
std::expected<std::string, std::string> base_directory(App& app, std::string_view name)
{
    const std::string id = app.context().identifier();
    auto in = [](const char* dir, std::string_view leaf) { return lexical::join({dir, std::string(leaf)}); };
    if (name == "appData" || name == "appLocalData") {
        auto dir = app.app_data_dir();
        if (!dir)
            return std::unexpected(dir.error());
        return dir->string();
    }
    if (name == "appConfig")
        return in(g_get_user_config_dir(), id);
    if (name == "appCache")
        return in(g_get_user_cache_dir(), id);
    if (name == "appLog") {
        auto dir = app.app_data_dir();
        if (!dir)
            return std::unexpected(dir.error());
        return (*dir / "logs").string();
    }
    if (name == "resource") {
        auto dir = app.resource_dir();
        if (!dir)
            return std::unexpected(dir.error());
        return dir->string();
    }
    if (name == "home")
        return std::string(g_get_home_dir());
    if (name == "config")
        return std::string(g_get_user_config_dir());
    if (name == "data" || name == "localData")
        return std::string(g_get_user_data_dir());
    if (name == "cache")
        return std::string(g_get_user_cache_dir());
    if (name == "font")
        return in(g_get_user_data_dir(), "fonts");
    if (name == "temp")
        return std::string(g_get_tmp_dir());
    if (name == "runtime")
        return std::string(g_get_user_runtime_dir());
    // Several spellings lead to one directory, such as "audio" and "music". The array size must
    // equal the number of entries: a larger one would add pairs with an empty name, and an empty
    // `directory` would then match instead of being reported as unknown.
    static constexpr std::array<std::pair<std::string_view, GUserDirectory>, 14> special{{
        {"desktop", G_USER_DIRECTORY_DESKTOP},
        {"document", G_USER_DIRECTORY_DOCUMENTS},
        {"documents", G_USER_DIRECTORY_DOCUMENTS},
        {"download", G_USER_DIRECTORY_DOWNLOAD},
        {"downloads", G_USER_DIRECTORY_DOWNLOAD},
        {"picture", G_USER_DIRECTORY_PICTURES},
        {"pictures", G_USER_DIRECTORY_PICTURES},
        {"audio", G_USER_DIRECTORY_MUSIC},
        {"music", G_USER_DIRECTORY_MUSIC},
        {"video", G_USER_DIRECTORY_VIDEOS},
        {"videos", G_USER_DIRECTORY_VIDEOS},
        {"public", G_USER_DIRECTORY_PUBLIC_SHARE},
        {"template", G_USER_DIRECTORY_TEMPLATES},
        {"templates", G_USER_DIRECTORY_TEMPLATES},
    }};
    for (const auto& [known, which] : special)
        if (name == known)
            return special_dir(which, name);
    return std::unexpected("unknown base directory `" + std::string(name) + "`");
}

class PathService final : public CoreService {
public:
    std::string_view name() const override { return "path"; }

protected:
    std::expected<Json, std::string> answer(App& app, const bridge::ViewLabels*, std::string_view command,
                                            const Json& args) override
    {
        if (command == "join" || command == "resolve") {
            auto parts = strings_arg(args, "paths", command);
            if (!parts)
                return std::unexpected(parts.error());
            if (command == "join")
                return lexical::join(*parts);
            // Works like a series of cd commands: an absolute part replaces what came before, a
            // relative one is appended. Starting in "/home/u", the parts "a", "/b" and "../c" lead
            // to "/b/../c", which is normalized to "/c". With no parts the answer is the current
            // directory.
            std::string resolved = current_dir();
            for (const auto& part : *parts) {
                if (part.starts_with('/'))
                    resolved = part;
                else if (!part.empty())
                    resolved += "/" + part;
            }
            return lexical::normalize(resolved);
        }
        if (command == "resolve_directory") {
            auto directory = string_arg(args, "directory", command);
            if (!directory)
                return std::unexpected(directory.error());
            auto path = optional_string_arg(args, "path", command);
            if (!path)
                return std::unexpected(path.error());
            auto base = base_directory(app, *directory);
            if (!base)
                return std::unexpected(base.error());
            // Without `path` the base is returned exactly as found; with one, even an empty one,
            // the result is joined and normalized.
            return path->has_value() ? lexical::join({*base, **path}) : *base;
        }
        // Checked before `path` is read, so that an unknown command is answered as not found and
        // not with a complaint about its arguments.
        if (command != "basename" && command != "dirname" && command != "extname" && command != "is_absolute" &&
            command != "normalize")
            return command_not_found(command);

        auto path = string_arg(args, "path", command);
        if (!path)
            return std::unexpected(path.error());
        if (command == "dirname")
            return lexical::dirname(*path);
        if (command == "is_absolute")
            return path->starts_with('/');
        if (command == "normalize")
            return lexical::normalize(*path);
        if (command == "extname") {
            auto ext = lexical::extname(*path);
            // The absence of an extension is an error for the page, not a null answer.
            if (!ext)
                return std::unexpected("`" + *path + "` has no extension");
            return *ext;
        }
        auto ext = optional_string_arg(args, "ext", command);
        if (!ext)
            return std::unexpected(ext.error());
        std::string base = lexical::basename(*path);
        // `ext` is compared as a literal suffix, dot included: "x.png" with ".png" gives "x", with
        // "png" it gives "x.". The strict size comparison keeps a name that consists of the suffix
        // alone, so ".png" with ".png" stays ".png" and does not become empty.
        if (*ext && !(*ext)->empty() && base.size() > (*ext)->size() && base.ends_with(**ext))
            base.resize(base.size() - (*ext)->size());
        return base;
    }
};

}  // namespace

std::unique_ptr<CoreService> make_path_service()
{
    return std::make_unique<PathService>();
}

}  // namespace platform
