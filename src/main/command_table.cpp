// The command table: every command the page may call, by exact name.
#include <span>

#include "main/commands.hpp"
// -- adapter headers (one per module) --
// @files-include
#include "command/files/file_commands.hpp"
// @http-include
#include "command/http/http_command.hpp"
// @edge_tts-include
#include "command/edge_tts/edge_tts_command.hpp"
// @proxy-include
#include "command/proxy/proxy_commands.hpp"
// @m3u8-include
#include "command/m3u8/downloader.hpp"
// @audio-include
#include "command/audio/audio_commands.hpp"
// @live-include
#include "command/live/live_commands.hpp"
// @browser-include
#include "command/browser/browser_commands.hpp"
// @tiktok_live-include
#include "command/tiktok_live/tiktok_live_commands.hpp"

namespace tolvany {
namespace {

constexpr CommandEntry kCommands[] = {
    // -- file, folder and resource commands --
    // @files-entries
    {"read_file", cmd_read_file, RunsOn::task},
    {"write_file", cmd_write_file, RunsOn::task},
    {"write_file_bytes", cmd_write_file_bytes, RunsOn::task},
    {"file_exists", cmd_file_exists, RunsOn::task},
    {"list_audio_files", cmd_list_audio_files, RunsOn::task},
    {"read_audio_file", cmd_read_audio_file, RunsOn::main_thread},
    {"select_directory", cmd_select_directory, RunsOn::task},
    {"ensure_directory_exists", cmd_ensure_directory_exists, RunsOn::task},
    {"open_directory", cmd_open_directory, RunsOn::task},
    {"delete_directory", cmd_delete_directory, RunsOn::task},
    {"list_directories", cmd_list_directories, RunsOn::task},
    {"get_resource_path", cmd_get_resource_path, RunsOn::task},
    {"list_resources", cmd_list_resources, RunsOn::task},
    {"execute_external_exe", cmd_execute_external_exe, RunsOn::task},
    // -- http relay --
    // @http-entries
    {"http_request", cmd_http_request, RunsOn::task},
    // -- read-aloud synthesis --
    // @edge_tts-entries
    {"run_edge_tts", cmd_run_edge_tts, RunsOn::task},
    // -- proxy manager --
    // @proxy-entries
    {"test_proxy", cmd_test_proxy, RunsOn::task},
    {"cleanup_all_xray_processes", cmd_cleanup_all_xray_processes, RunsOn::task},
    {"cleanup_system_xray", cmd_cleanup_system_xray, RunsOn::main_thread},
    {"check_proxy_status", cmd_check_proxy_status, RunsOn::task},
    {"check_multiple_proxy_status", cmd_check_multiple_proxy_status, RunsOn::task},
    // -- segmented stream download --
    // @m3u8-entries
    {"download_m3u8_to_mp3", cmd_download_m3u8_to_mp3, RunsOn::task},
    {"test_m3u8_download", cmd_test_m3u8_download, RunsOn::task},
    // -- audio output and modification --
    // @audio-entries
    {"get_audio_devices", cmd_get_audio_devices, RunsOn::task},
    {"set_default_audio_device", cmd_set_default_audio_device, RunsOn::task},
    {"play_output_device", cmd_play_output_device, RunsOn::task},
    {"modify_audio", cmd_modify_audio, RunsOn::task},
    {"batch_modify_audio", cmd_batch_modify_audio, RunsOn::task},
    {"get_audio_info", cmd_get_audio_info, RunsOn::task},
    // -- live-room connectors --
    // @live-entries
    {"get_live_html", cmd_get_live_html, RunsOn::task},
    {"open_window", cmd_open_window, RunsOn::task},
    {"greet_you", cmd_greet_you, RunsOn::task},
    // -- browser control --
    // @browser-entries
    {"start_chrome_with_proxy", cmd_start_chrome_with_proxy, RunsOn::task},
    {"get_available_browsers", cmd_get_available_browsers, RunsOn::task},
    {"get_browser_user_data_dir", cmd_get_browser_user_data_dir, RunsOn::task},
    {"get_chrome_processes", cmd_get_chrome_processes, RunsOn::task},
    {"kill_chrome_processes", cmd_kill_chrome_processes, RunsOn::task},
    {"check_port_status", cmd_check_port_status, RunsOn::task},
    {"check_cdp_health", cmd_check_cdp_health, RunsOn::task},
    {"get_chrome_pages", cmd_get_chrome_pages, RunsOn::task},
    // -- TikTok stream lookup --
    // @tiktok_live-entries
    {"get_tiktok_live_stream_url", cmd_get_tiktok_live_stream_url, RunsOn::task},
    {"", nullptr, RunsOn::task},  // sentinel, never matched (names are never empty)
};

}  // namespace

std::span<const CommandEntry> command_entries() noexcept {
    return {kCommands, sizeof(kCommands) / sizeof(kCommands[0]) - 1};
}

}  // namespace tolvany
