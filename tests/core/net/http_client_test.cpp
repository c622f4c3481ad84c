// The HTTP client's header reading and reason phrases, and kept bodies against a local server that
// writes raw answers (its other exchanges are covered by the relay, page HTTP service, proxy and
// segmented-download tests that use it).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "testkit.hpp"

namespace {

// Accepts one connection, reads the request head, writes `answer` and closes.
class RawServer {
public:
    explicit RawServer(std::string answer) : answer_(std::move(answer)) {
        fd_ = tolvany::test::bind_loopback(4, &port_);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            tolvany::test::read_request_head(c);
            tolvany::test::write_all(c, answer_);
            ::close(c);
        });
    }
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/body", port_); }

private:
    std::string answer_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 11);
    return s;
}

std::string chunked(const std::string& body, std::size_t piece) {
    std::string out;
    for (std::size_t off = 0; off < body.size(); off += piece) {
        auto part = body.substr(off, piece);
        out += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Kept bodies arrive whole, whatever length the server announces: room is taken from the announced
// length only up to a bound, so a server announcing a terabyte cannot make the client allocate it.
TEST(HttpClient, KeptBodies) {
    const std::string big = pattern(3u << 20);
    struct Case {
        const char* what;
        std::string answer;
        bool ok;
        std::string body;
    } cases[] = {
        {"announced length", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", big.size()) + big, true, big},
        {"no length, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(big, 100000), true, big},
        {"no length, until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, true, big},
        {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, ""},
        // Announces a terabyte and ends after 1000 bytes.
        {"a terabyte announced", "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n" + big.substr(0, 1000),
         false, big.substr(0, 1000)},
        {"longer than the bytes sent", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", big.size() + 1) + big,
         false, big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawServer server(c.answer);
        tolvany::net::HttpClient client;
        tolvany::net::HttpRequest req;
        req.url = server.url();
        req.proxy = "";  // none, whatever the environment says
        tolvany::net::HttpResponse res;
        auto st = client.perform(req, res);
        EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error());
        EXPECT_EQ(res.status, 200);
        EXPECT_TRUE(res.headers_done);
        EXPECT_TRUE(res.body == c.body) << res.body.size() << " bytes";
    }
}

TEST(HttpClient, HeaderLines) {
    // The refused lines leave name and value null, so the loop must skip them before it compares.
    struct Case {
        const char* line;
        bool kept;
        const char* name;
        const char* value;
    } cases[] = {
        {"Content-Type: text/plain", true, "content-type", "text/plain"},
        {"X-Odd:\t  spaced value \t", true, "x-odd", "spaced value"},
        {"Empty:", true, "empty", ""},
        {" folded continuation", false},
        {"\tfolded: too", false},
        {": no name", false},
        {"no colon", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Names come back in lower case. Spaces and tabs are trimmed from both ends of a value but
        // kept inside it, and a line starting with either is refused even if it has a colon.
        auto f = tolvany::net::split_header_line(c.line);
        ASSERT_EQ(f.has_value(), c.kept);
        if (!c.kept) continue;
        EXPECT_EQ(f->name, c.name);
        EXPECT_EQ(f->value, c.value);
    }
}

TEST(HttpClient, ReasonPhrasesAndAddressChecks) {
    EXPECT_EQ(tolvany::net::reason_phrase(200), "OK");
    EXPECT_EQ(tolvany::net::reason_phrase(404), "Not Found");
    EXPECT_EQ(tolvany::net::reason_phrase(503), "Service Unavailable");
    // A code without a known phrase gives an empty string, whether it lies in the usual range,
    // like 599, or not, like 42.
    EXPECT_EQ(tolvany::net::reason_phrase(599), "");
    EXPECT_EQ(tolvany::net::reason_phrase(42), "");

    // The scheme is matched without regard to case and returned in lower case.
    EXPECT_EQ(tolvany::net::check_http_url("HTTPS://a.test/x").value(), "https");
    EXPECT_EQ(tolvany::net::check_http_url("file:///etc/passwd").error(),
              "URL scheme `file` is not allowed: only http and https");
    EXPECT_FALSE(tolvany::net::check_http_url("not a url").ok());
}

}  // namespace
