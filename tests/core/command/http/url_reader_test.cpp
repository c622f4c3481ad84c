// The relay's address reader against Node's URL, over a corpus of spellings (url_corpus.json, read
// by url_reference.mjs): every text read to the same serialisation, or refused by both.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "command/http/address.hpp"
#include "node_peer.hpp"
#include "testkit.hpp"

namespace {

using nlohmann::json;

// Checks the address reader in three ways: against Node's answers for a corpus, by the wording of
// its refusals, and by the separate parts of a reading. For the corpus, node_reading runs the
// reference script once over the whole file and returns an array, which the test walks by index
// beside the corpus, so order and length must agree. A null in that array means that Node refused
// the text. The node program has to be on the path.
std::filesystem::path here() { return tolvany::test::source_dir() / "tests" / "core" / "command" / "http"; }

json node_reading(const std::filesystem::path& corpus) {
    auto child = tolvany::test::spawn_with_stdout({"node", (here() / "url_reference.mjs").string(), corpus.string()});
    std::string out;
    char buf[4096];
    // Reads to the end of the output before waiting for the child; the other way round, a full
    // pipe could block both processes. An interrupted read is tried again, and another error ends
    // the loop with what has arrived.
    for (ssize_t n; (n = ::read(child.out, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // With exceptions turned off, text that is not JSON gives a discarded value, so the caller's
    // is_array check fails the test instead of an exception.
    return json::parse(out, nullptr, false);
}

TEST(UrlReader, ReadsEverySpellingOfTheCorpusAsNodesUrlDoes) {
    const auto corpus_path = here() / "url_corpus.json";
    std::ifstream in(corpus_path);
    std::stringstream text;
    text << in.rdbuf();
    const json corpus = json::parse(text.str());
    const json expected = node_reading(corpus_path);
    ASSERT_TRUE(expected.is_array());
    ASSERT_EQ(expected.size(), corpus.size());
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        // An entry is [text] or [text, base]; without a base, parse_url gets a null pointer below.
        const std::string given = corpus[i][0];
        std::optional<tolvany::http::WebUrl> base;
        if (corpus[i].size() > 1) {
            auto b = tolvany::http::parse_url(corpus[i][1].get<std::string>());
            ASSERT_TRUE(b.ok()) << corpus[i][1];
            base = std::move(b).value();
        }
        auto got = tolvany::http::parse_url(given, base ? &*base : nullptr);
        SCOPED_TRACE(json(corpus[i]).dump());
        if (expected[i].is_null()) {
            // Where Node refuses, a reading is still accepted if its special flag is false. A
            // special one counts as a failure.
            EXPECT_FALSE(got.ok() && got.value().special) << "read as " << got.value().href();
        } else if (got.ok()) {
            EXPECT_EQ(got.value().href(), expected[i].get<std::string>());
        } else {
            ADD_FAILURE() << "refused (" << got.error() << "), Node reads " << expected[i];
        }
    }
}

TEST(UrlReader, RefusalsAreWordedAsBefore) {
    using namespace std::string_view_literals;
    // 65536 is one above the largest port and 256 one above the largest byte. The sv suffix keeps
    // the text after the NUL, where a C string would end. E2 80 8D is U+200D, the zero width
    // joiner.
    struct Case {
        std::string_view given;
        const char* error;
    } cases[] = {
        {"https://api.siliconflow.cn:.localhost:8443/v1", "invalid port number"},
        {"http://h:80a:/", "invalid port number"},
        {"http://h:65536/", "invalid port number"},
        {"http:///", "empty host"},
        {"http://a@/", "empty host"},
        {"api/v1/x", "relative URL without a base"},
        {"http://[::1", "invalid IPv6 address"},
        {"http://[::1\0garbage]:443/"sv, "invalid IPv6 address"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://a<b/", "invalid domain character"},
        {"http://a%00b/", "invalid domain character"},
        {"http://\xE2\x80\x8D.com/", "invalid international domain name"},
    };
    for (const auto& c : cases) {
        auto r = tolvany::http::parse_url(c.given);
        ASSERT_FALSE(r.ok()) << c.given << " read as " << r.value().href();
        EXPECT_EQ(r.error(), c.error) << c.given;
    }
}

TEST(UrlReader, PartsOfTheReading) {
    // The last "@" ends the user name, so the earlier one becomes %40. Scheme and host are
    // lowered, and /v1/../x shrinks to /x.
    auto u = tolvany::http::parse_url("HTTPS://a@b@API.Example.COM:8443/v1/../x?q=1#f");
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u.value().scheme, "https");
    EXPECT_EQ(u.value().username, "a%40b");
    EXPECT_EQ(u.value().host, "api.example.com");
    EXPECT_EQ(u.value().port, 8443);
    EXPECT_EQ(u.value().origin(), "https://api.example.com:8443");
    EXPECT_EQ(u.value().href(), "https://a%40b@api.example.com:8443/x?q=1#f");
    auto plain = tolvany::http::parse_url("http://h");
    ASSERT_TRUE(plain.ok());
    // origin() writes out the default port, while href() leaves it out and adds the root path.
    EXPECT_EQ(plain.value().origin(), "http://h:80");
    EXPECT_EQ(plain.value().href(), "http://h/");
}

}  // namespace
