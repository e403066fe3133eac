// An environment for a child process: begun from ours or from nothing,
// changed by name, and handed to a start as the entries "NAME=value"; and the
// changes tests make to this process's own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class Environment {
public:
    static Environment current();  // this process's environment as it is now
    static Environment empty();

    Environment& set(const std::string& name, const std::string& value);
    Environment& unset(const std::string& name);
    // A value sets the variable, nullopt removes it.
    Environment& apply(const std::map<std::string, std::optional<std::string>>& changes);
    // The same, where an empty value removes the variable.
    Environment& apply_or_remove_empty(const std::map<std::string, std::string>& changes);

    std::optional<std::string> get(const std::string& name) const;
    // "NAME=value", sorted by name.
    std::vector<std::string> entries() const;

private:
    Environment() = default;
    std::map<std::string, std::string> vars_;
};

// Unsets the proxy variables (http_proxy, https_proxy, all_proxy and
// no_proxy, in either case) in this process, so that requests to the test's
// servers on 127.0.0.1 go there directly whatever proxy the machine running
// the tests is set up with.
void clear_proxy_environment();

}  // namespace test_support
