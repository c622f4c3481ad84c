// The settings file against the built-in settings: a member of the wrong kind, at any depth, is
// reported and its built-in value used, by every reader.
#include <gtest/gtest.h>

#include <fstream>

#include "command/edge_tts/token.hpp"
#include "command/m3u8/fetch.hpp"
#include "core/settings.hpp"
#include "testkit.hpp"

namespace {

using nlohmann::json;

class SettingsFileKinds : public ::testing::Test {
protected:
    tolvany::test::TempDir dir;
    std::string path() const { return (dir / "settings.json").string(); }
    void use(const std::string& text) const {
        std::ofstream(path(), std::ios::trunc) << text;
        tolvany::use_settings_file({path(), false});
    }
    void TearDown() override { tolvany::use_settings_file({}); }

    static json builtin() {
        tolvany::use_settings_file({});
        return tolvany::settings();
    }
    static json builtin_page() {
        tolvany::use_settings_file({});
        return tolvany::page_settings();
    }
};

// Every member of the built-in settings by its dotted path, objects included.
void member_paths(const json& tree, const std::string& prefix, std::vector<std::string>& out) {
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        out.push_back(prefix + it.key());
        if (it->is_object()) member_paths(*it, prefix + it.key() + ".", out);
    }
}

// `value` placed at `dotted` in an otherwise empty file.
json file_with(const std::string& dotted, const json& value) {
    json root = json::object();
    json* cur = &root;
    std::size_t start = 0;
    for (std::size_t dot; (dot = dotted.find('.', start)) != std::string::npos; start = dot + 1)
        cur = &(*cur)[dotted.substr(start, dot - start)];
    (*cur)[dotted.substr(start)] = value;
    return root;
}

bool same_kind(const json& a, const json& b) { return a.is_number() ? b.is_number() : a.type() == b.type(); }

TEST_F(SettingsFileKinds, EveryMemberOfTheWrongKindIsReportedAndItsBuiltInValueUsed) {
    const json defaults = builtin();
    const json page_defaults = builtin_page();
    std::vector<std::string> paths;
    member_paths(defaults, "", paths);
    const json kinds[] = {5, -1, 2.5, "x", true, nullptr, json::array(), json::array({1}), json::object(),
                          json{{"version", 1}}};
    for (const auto& dotted : paths) {
        const json* builtin_value = tolvany::setting_in(defaults, dotted);
        ASSERT_NE(builtin_value, nullptr);
        for (const auto& v : kinds) {
            if (same_kind(*builtin_value, v)) continue;
            SCOPED_TRACE(dotted + " = " + v.dump());
            use(file_with(dotted, v).dump());
            ::testing::internal::CaptureStderr();
            json merged, page, fresh;
            EXPECT_NO_THROW(merged = tolvany::settings());
            EXPECT_NO_THROW(page = tolvany::page_settings());
            EXPECT_NO_THROW(fresh = tolvany::fresh_settings());
            const std::string said = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(merged, defaults);
            EXPECT_EQ(fresh, defaults);
            EXPECT_EQ(page, page_defaults);
            EXPECT_NE(said.find("settings file " + path() + ": `" + dotted + "`"), std::string::npos) << said;
            EXPECT_NE(said.find("using its built-in value"), std::string::npos) << said;
        }
    }
}

TEST_F(SettingsFileKinds, TheReadersSeeBuiltInValues) {
    struct Case {
        const char* file;
    } cases[] = {
        {R"({"app":5})"},
        {R"({"app":{"version":1,"product_name":["x"]}})"},
        {R"({"page":"x"})"},
        {R"({"page":{"shell":7,"proxy":"x"}})"},
        {R"({"proxy":{"echo_host":5,"dns_servers":"1.1.1.1"}})"},
        {R"({"edge_tts":{"token":"x"}})"},
        {R"({"edge_tts":{"token":{"lanes":{},"m":"x"}}})"},
        {R"({"m3u8":{"connect_timeout_ms":"5","stall_timeout_ms":[]}})"},
        {R"({"debug":{"developer_tools":"yes"}})"},
    };
    const json page_defaults = builtin_page();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        use(c.file);
        ::testing::internal::CaptureStderr();
        EXPECT_NO_THROW(EXPECT_EQ(tolvany::page_settings(), page_defaults));
        EXPECT_EQ(tolvany::setting_text("app.product_name"), "Tolvany");
        EXPECT_EQ(tolvany::setting_text("proxy.echo_host"), "httpbin.org");
        EXPECT_EQ(tolvany::app_identifier(), "com.quillmere.tolvany");
        const auto* dns = tolvany::setting("proxy.dns_servers");
        ASSERT_NE(dns, nullptr);
        EXPECT_TRUE(dns->is_array());
        EXPECT_TRUE(tolvany::edge_tts::token_values_from_settings().ok());
        auto limits = tolvany::m3u8::FetchLimits::from_settings();
        EXPECT_EQ(limits.connect.count(), 30000);
        EXPECT_EQ(limits.stall.count(), 60000);
        ::testing::internal::GetCapturedStderr();
    }
}

TEST_F(SettingsFileKinds, MembersOfTheRightKindBesideAWrongOneAreKept) {
    use(R"({"app":{"version":1,"product_name":"Shop"},"page":{"live":"x","shell":{"signing_script":"/s.js"}},)"
        R"("files":{"extra":[1]},"own":{"a":1}})");
    ::testing::internal::CaptureStderr();
    const json page = tolvany::page_settings();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(page["app"]["product_name"], "Shop");
    EXPECT_EQ(page["app"]["version"], "0.0.3");
    EXPECT_EQ(page["shell"]["signing_script"], "/s.js");
    EXPECT_EQ(page["live"]["speech_base_url"], "https://api.siliconflow.cn");
    EXPECT_EQ(tolvany::settings()["files"]["extra"], json::array({1}));  // no built-in value: kept
    EXPECT_EQ(tolvany::settings()["own"]["a"], 1);
    EXPECT_NE(said.find("`app.version` should be a string, not a number"), std::string::npos) << said;
    EXPECT_NE(said.find("`page.live` should be an object, not a string"), std::string::npos) << said;
    EXPECT_EQ(said.find("product_name"), std::string::npos) << said;
}

}  // namespace
