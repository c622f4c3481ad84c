#pragma once
// Helpers shared by the file, folder and resource tests.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/call.hpp"
#include "core/host_port.hpp"
#include "testkit.hpp"

namespace tolvany::test {

inline void put(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// JSON text of one string argument value.
inline std::string q(const std::string& s) { return nlohmann::json(s).dump(); }

inline std::string path_args(const std::filesystem::path& p) { return "{\"path\":" + q(p.string()) + "}"; }

inline nlohmann::json value_of(const Reply& r) {
    EXPECT_TRUE(r.ok) << r.payload;
    return r.ok ? nlohmann::json::parse(r.payload) : nlohmann::json();
}

inline std::string error_of(const Reply& r) {
    EXPECT_FALSE(r.ok) << r.payload;
    return r.ok ? std::string() : r.payload;
}

// Names in a folder, for "nothing else was created" checks.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A window host whose dialogs answer what the test set, recording what they were asked.
class FakeHost final : public HostPort {
public:
    std::optional<std::string> folder;
    std::optional<std::vector<std::string>> files;

    std::optional<std::string> pick_folder() override {
        std::lock_guard lock(mu);
        picked_on = std::this_thread::get_id();
        ++folder_calls;
        return folder;
    }
    std::optional<std::vector<std::string>> pick_files(const FileDialogOptions& o) override {
        std::lock_guard lock(mu);
        last = o;
        return files;
    }
    void emit_event(const std::string&, const std::string&, const std::optional<std::string>&) override {}
    void post_main(std::function<void()> fn) override { fn(); }

    std::mutex mu;
    std::thread::id picked_on;
    int folder_calls = 0;
    FileDialogOptions last;
};

// Installs a host for the lifetime of the guard.
struct HostGuard {
    explicit HostGuard(HostPort* p) { set_host(p); }
    ~HostGuard() { set_host(nullptr); }
};

}  // namespace tolvany::test
