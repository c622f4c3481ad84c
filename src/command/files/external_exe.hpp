#pragma once
// The resource folder ("resources" beside the program file) and running the programs in it.
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tolvany::external_exe {

inline constexpr const char* kNoAppDir = "无法获取应用目录";

// The resource folder, found anew on each call: the system error text when the program file
// cannot be found, kNoAppDir when its path has no folder part.
Result<std::string> resource_folder();

// `name` joined to `folder` when it stays inside it (relative, no ".." component); nullopt otherwise.
std::optional<std::string> join_inside(const std::string& folder, const std::string& name);

// Runs the program `exe_name` of the resource folder with `args`; its standard output on exit
// code 0, else its error output as the error text (both decoded as UTF-8, lossy).
Result<std::string> execute_external_exe(const std::string& exe_name, const std::vector<std::string>& args);

}  // namespace tolvany::external_exe
