#pragma once
// The playlist server of tests/peers/m3u8, started on loopback for the life of the object.
#include <memory>
#include <string>

#include "platform/child.hpp"
#include "testkit.hpp"

namespace tolvany::test {

class PlaylistPeer {
public:
    PlaylistPeer() {
        auto c = platform::Child::start({"/usr/bin/node", (source_dir() / "tests/peers/m3u8/server.js").string()});
        if (!c.ok()) return;
        child_ = std::move(c.value());
        std::string line;
        if (child_->next_line(line, std::chrono::seconds(60)) == platform::Child::Line::line && line.rfind("PORT ", 0) == 0)
            port_ = std::stoi(line.substr(5));
        child_->stop_line_capture();
    }
    bool up() const { return port_ > 0; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // The body the server sends for a segment path.
    static std::string segment(const std::string& name, std::size_t size = 1000) {
        std::string body = name + ":";
        std::size_t head = body.size();
        body.resize(std::max(size, head));
        for (std::size_t i = head; i < body.size(); ++i) body[i] = static_cast<char>((i * 31 + name.size()) & 0xff);
        return body;
    }

private:
    std::unique_ptr<platform::Child> child_;
    int port_ = 0;
};

}  // namespace tolvany::test
