#include "tests/support/environment.h"

#include <cstdlib>

extern char** environ;

namespace test_support {

Environment Environment::current()
{
    Environment env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        if (const auto eq = text.find('='); eq != std::string::npos)
            env.vars_[text.substr(0, eq)] = text.substr(eq + 1);
    }
    return env;
}

Environment Environment::empty()
{
    return Environment();
}

Environment& Environment::set(const std::string& name, const std::string& value)
{
    vars_[name] = value;
    return *this;
}

Environment& Environment::unset(const std::string& name)
{
    vars_.erase(name);
    return *this;
}

Environment& Environment::apply(const std::map<std::string, std::optional<std::string>>& changes)
{
    for (const auto& [name, value] : changes) {
        if (value)
            set(name, *value);
        else
            unset(name);
    }
    return *this;
}

Environment& Environment::apply_or_remove_empty(const std::map<std::string, std::string>& changes)
{
    for (const auto& [name, value] : changes) {
        if (value.empty())
            unset(name);
        else
            set(name, value);
    }
    return *this;
}

std::optional<std::string> Environment::get(const std::string& name) const
{
    const auto it = vars_.find(name);
    if (it == vars_.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> Environment::entries() const
{
    std::vector<std::string> out;
    for (const auto& [name, value] : vars_)
        out.push_back(name + "=" + value);
    return out;
}

void clear_proxy_environment()
{
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
}

}  // namespace test_support
