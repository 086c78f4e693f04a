#pragma once

// Environment variables for tests, on POSIX and Windows alike. Changing the environment is safe
// only while no other thread reads it: use these before starting threads, or in a child.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

inline void set_environment(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());  // an empty value removes the variable there
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_environment(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

// Sets and removes variables for its life, then puts back the values they had before.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto saved = saved_.rbegin(); saved != saved_.rend(); ++saved) {
      if (saved->value) {
        set_environment(saved->name.c_str(), *saved->value);
      } else {
        unset_environment(saved->name.c_str());
      }
    }
  }

  void set(const char* name, const std::string& value) {
    remember(name);
    set_environment(name, value);
  }
  void unset(const char* name) {
    remember(name);
    unset_environment(name);
  }

 private:
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };

  void remember(const char* name) {
    for (const Saved& saved : saved_) {
      if (saved.name == name) return;
    }
    const char* value = std::getenv(name);
    saved_.push_back({name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
  }

  std::vector<Saved> saved_;
};

}  // namespace test_support
