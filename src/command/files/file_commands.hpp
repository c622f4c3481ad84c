#pragma once
// File, folder and resource-folder commands: the bodies (plain functions, testable on their own)
// and the adapters of the command table.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/call.hpp"
#include "core/result.hpp"

namespace tolvany {

namespace files {

// -- file commands --
Result<std::string> read_file(const std::string& path);
Status write_file(const std::string& path, std::string_view content);
Status write_file_bytes(const std::string& path, std::span<const std::uint8_t> content);
bool file_exists(const std::string& path);
Result<std::vector<std::string>> list_audio_files(const std::string& path);
Result<std::vector<std::uint8_t>> read_audio_file(const std::string& path);

// -- folder commands (select_directory lives in the dialog module) --
Status ensure_directory_exists(const std::string& path);
Status open_directory(const std::string& path);
Status delete_directory(const std::string& path);
Result<std::vector<std::string>> list_directories(const std::string& path);

// -- resource folder commands (execute_external_exe lives in the external_exe module) --
Result<std::string> get_resource_path(const std::string& resource_name);
Result<std::vector<std::string>> list_resources();

}  // namespace files

// Adapters.
Reply cmd_read_file(const Call& call);
Reply cmd_write_file(const Call& call);
Reply cmd_write_file_bytes(const Call& call);
Reply cmd_file_exists(const Call& call);
Reply cmd_list_audio_files(const Call& call);
Reply cmd_read_audio_file(const Call& call);
Reply cmd_select_directory(const Call& call);
Reply cmd_ensure_directory_exists(const Call& call);
Reply cmd_open_directory(const Call& call);
Reply cmd_delete_directory(const Call& call);
Reply cmd_list_directories(const Call& call);
Reply cmd_get_resource_path(const Call& call);
Reply cmd_list_resources(const Call& call);
Reply cmd_execute_external_exe(const Call& call);

}  // namespace tolvany
