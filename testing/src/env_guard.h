// Sets or clears environment variables for one scope and puts the old values back when it ends.
#pragma once
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace qvtest {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard &) = delete;
  EnvGuard &operator=(const EnvGuard &) = delete;
  ~EnvGuard() {
    for (auto &[name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  // value null clears the variable.
  void set(const char *name, const char *value) {
    if (saved_.count(name) == 0) {
      const char *old = getenv(name);
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qvtest
