// An environment for a child process: begun from ours or from nothing,
// changed by name, and handed to exec as the entries "NAME=value".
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

// Entries with the NUL-terminated array of pointers that exec takes; the
// pointers stay valid while this object lives.
class Envp {
public:
    explicit Envp(std::vector<std::string> entries);
    Envp(const Envp&) = delete;
    Envp& operator=(const Envp&) = delete;
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

}  // namespace test_support
