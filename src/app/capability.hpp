#pragma once
// The allow-list of shell functions the front end may call. A shell function is a command
// named "plugin:<group>|<function>"; the application's own commands are not shell functions
// and pass through the dispatcher unchecked by this list.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace tq::capability {

inline constexpr const char* kIdentifier = "main-capability";
// The only window the capability is bound to (both transports serve its page).
inline constexpr const char* kWindowLabel = "main";
inline constexpr std::string_view kPrefix = "plugin:";

// Every granted function, "plugin:<group>|<function>", grouped as the shell defines them.
const std::vector<std::string>& allowed_functions();

bool is_shell_function(std::string_view command);

// Passes application commands and granted shell functions called from the bound window;
// anything else fails with the access error.
Status check(std::string_view window_label, std::string_view command);

}  // namespace tq::capability
