// The page's file, path and dialog services, called as the window host calls them.
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "../../command/files/files_testing.hpp"
#include "core/settings.hpp"
#include "host/services/fs_services.hpp"
#include "host/services/services.hpp"
#include "core/reply.hpp"

namespace tolvany::test {
namespace {

namespace fs = std::filesystem;

// Calls a service by its table name, the way the window host routes "host:<name>".
Reply service(std::string_view name, const std::string& args_json = "{}") {
    // Entries are compared by the bare table name, without the "host:" prefix, and the scan runs
    // on to the end, so the last entry with this name would be the one used.
    const services::ServiceEntry* entry = nullptr;
    for (const auto& e : services::service_entries())
        if (e.name == name) entry = &e;
    // This text is kept apart from the texts a service gives itself, so TableHoldsEveryService can
    // tell a missing name from a service that merely failed.
    if (!entry) return Reply::error("no such service");
    auto obj = RawObject::parse(args_json);
    if (!obj) return Reply::error("bad test arguments");
    Call c;
    // The call carries the prefixed name, while the argument errors expected below quote the bare
    // one, as in "for command `fs.write_file`".
    c.cmd = "host:" + std::string(name);
    c.args = std::move(*obj);
    try {
        Reply r = entry->fn(c);
        // Called inside the try on the reply itself, so a throw here also becomes an error reply.
        to_json_payload(r);
        return r;
    } catch (const std::exception& e) {
        // Returned errors and thrown ones end up in the same form, so the tests can check both
        // with error_of.
        return Reply::error(e.what());
    }
}

// The JSON library turns a braced list into an object when each item is a pair starting with a
// string, so {{"path", p}} arrives as {"path":"..."}.
std::string args(const nlohmann::json& j) { return j.dump(); }

// GoogleTest builds a new fixture object for each test, so each test starts with its own TempDir.
class FsServices : public ::testing::Test {
protected:
    TempDir dir;
};

// The services are called with no arguments, so some may well fail here; only the reply for an
// unknown name counts against the table.
TEST_F(FsServices, TableHoldsEveryService) {
    for (const char* name : {"fs.read_text_file", "fs.read_file", "fs.write_text_file", "fs.write_file", "fs.mkdir",
                             "fs.remove", "fs.exists", "path.resource_dir", "path.app_cache_dir", "path.app_data_dir",
                             "path.join", "path.sep", "dialog.open", "dialog.save"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(service(name).payload, "no such service");
    }
}

TEST_F(FsServices, TextAndBytesRoundTrip) {
    fs::path text = dir / "tokens.json";
    // A successful write has nothing to report and answers JSON null, which compares equal to
    // nullptr.
    EXPECT_EQ(value_of(service("fs.write_text_file", args({{"path", text}, {"contents", "{\"totalTokens\":12}"}}))),
              nullptr);
    EXPECT_EQ(value_of(service("fs.read_text_file", args({{"path", text}}))), "{\"totalTokens\":12}");

    fs::path bin = dir / "temp_voice.mp3";
    // The values are NUL, "ID3" and 0xFF: the leading zero shows that contents are not cut at a
    // NUL, and 255 makes the file invalid as UTF-8 for the text read below.
    EXPECT_EQ(value_of(service("fs.write_file", args({{"path", bin}, {"contents", {0, 73, 68, 51, 255}}}))), nullptr);
    // The length 5 must be given, because a string built from the literal alone would end at its
    // first byte, the NUL, and be empty.
    EXPECT_EQ(slurp(bin), std::string("\0ID3\xFF", 5));
    EXPECT_EQ(service("fs.read_file", args({{"path", bin}})).payload, "[0,73,68,51,255]");
    EXPECT_EQ(error_of(service("fs.read_text_file", args({{"path", bin}}))), "stream did not contain valid UTF-8");

    // No parent folders are made for the page: it creates them itself.
    EXPECT_EQ(error_of(service("fs.write_file", args({{"path", dir / "no/such/x.mp3"}, {"contents", {1}}}))),
              "No such file or directory (os error 2)");
    // 300 does not fit in a byte. The path names the file written above, so the read that follows
    // shows that the whole list is checked before the file is touched: not even the valid 1 gets
    // in.
    EXPECT_EQ(error_of(service("fs.write_file", args({{"path", bin}, {"contents", {1, 300}}}))),
              "invalid args `contents` for command `fs.write_file`: invalid value: integer `300`, expected u8");
    EXPECT_EQ(slurp(bin), std::string("\0ID3\xFF", 5));
}

TEST_F(FsServices, FoldersRemovalAndExistence) {
    fs::path nested = dir / "temp/a/b";
    // Neither "temp" nor "temp/a" exists yet, so a plain mkdir has no parent to work in; the
    // recursive call makes all three levels.
    EXPECT_EQ(error_of(service("fs.mkdir", args({{"path", nested}}))), "No such file or directory (os error 2)");
    EXPECT_EQ(value_of(service("fs.mkdir", args({{"path", nested}, {"recursive", true}}))), nullptr);
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_EQ(error_of(service("fs.mkdir", args({{"path", nested}}))), "File exists (os error 17)");
    // With recursive set, a folder that already exists counts as success, whereas the plain call
    // above reports it as error 17.
    EXPECT_EQ(value_of(service("fs.mkdir", args({{"path", nested}, {"recursive", true}}))), nullptr);
    EXPECT_EQ(error_of(service("fs.mkdir", args({{"path", nested}, {"recursive", "yes"}}))),
              "invalid args `recursive` for command `fs.mkdir`: invalid type: string \"yes\", expected a boolean");

    put(dir / "f.txt", "x");
    // A NUL byte would cut the name short, to the file or folder before it: refused, nothing touched.
    const std::string cut = (dir / "f.txt").string() + std::string("\0.bak", 5);
    const std::string cut_dir = (dir / "made").string() + std::string("\0/x", 3);
    // Each call would do visible harm if the name were cut: f.txt would be removed or overwritten,
    // or the folder "made" created. The checks after the loop look for exactly these traces.
    for (const auto& [name, call_args] : std::vector<std::pair<const char*, nlohmann::json>>{
             {"fs.remove", {{"path", cut}}},
             {"fs.mkdir", {{"path", cut_dir}}},
             {"fs.mkdir", {{"path", cut_dir}, {"recursive", true}}},
             {"fs.write_text_file", {{"path", cut}, {"contents", "new"}}},
         }) {
        SCOPED_TRACE(call_args.dump());
        EXPECT_EQ(error_of(service(name, args(call_args))), "file name contained an unexpected NUL byte");
    }
    EXPECT_EQ(slurp(dir / "f.txt"), "x");
    EXPECT_FALSE(fs::exists(dir / "made"));
    // An existence query answers false for such a name instead of failing, even though the
    // shortened name is a real file.
    EXPECT_EQ(value_of(service("fs.exists", args({{"path", cut}}))), false);
    EXPECT_EQ(value_of(service("fs.exists", args({{"path", dir / "f.txt"}}))), true);
    EXPECT_EQ(value_of(service("fs.remove", args({{"path", dir / "f.txt"}}))), nullptr);
    EXPECT_EQ(value_of(service("fs.exists", args({{"path", dir / "f.txt"}}))), false);
    EXPECT_EQ(error_of(service("fs.remove", args({{"path", dir / "f.txt"}}))),
              "No such file or directory (os error 2)");
    // The folder is empty at this point and is still refused, so fs.remove takes files and leaves
    // folders alone.
    EXPECT_EQ(error_of(service("fs.remove", args({{"path", nested}}))), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(nested));
}

TEST_F(FsServices, PathJoinAndSeparator) {
    struct Case {
        // A list of plain strings stays a JSON array. The empty case has to be spelled
        // json::array(), because empty braces would give null.
        nlohmann::json parts;
        std::string joined;
    } cases[] = {
        {{"/data", "LiveResource"}, "/data/LiveResource"},
        {{"/data/", "/LiveResource/", "p"}, "/data/LiveResource/p"},
        {{"a", "", "b.mp3"}, "a/b.mp3"},
        {{"直播", "素材 1"}, "直播/素材 1"},
        {nlohmann::json::array(), ""},
    };
    // Parts meet at exactly one separator and empty parts drop out. A later part with a leading
    // slash does not restart the path, unlike the / operator of std::filesystem, which would turn
    // the second case into "/LiveResource/p".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parts.dump());
        EXPECT_EQ(value_of(service("path.join", args({{"parts", c.parts}}))), c.joined);
    }
    EXPECT_EQ(value_of(service("path.sep")), "/");
}

TEST_F(FsServices, ApplicationFolders) {
    ::setenv("TOLVANY_HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    // The identifier becomes the last folder of the data and cache paths; the resource folder is
    // TOLVANY_HOME itself, with nothing added.
    load_settings_for_test(R"({"app":{"identifier":"org.example.test"}})");
    EXPECT_EQ(value_of(service("path.resource_dir")), (dir / "home").string());
    EXPECT_EQ(value_of(service("path.app_data_dir")), (dir / "data/org.example.test").string());
    EXPECT_EQ(value_of(service("path.app_cache_dir")), (dir / "cache/org.example.test").string());
    ::unsetenv("TOLVANY_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    // Empty settings replace the test identifier, so it does not carry over into tests run later
    // in the same process.
    load_settings_for_test("{}");
}

TEST_F(FsServices, Dialogs) {
    // The fake is declared before the guard that is given its address, so it is destroyed after
    // it. Its files member is what the user picks, and last records the request that reached the
    // host.
    FakeHost fake;
    HostGuard guard(&fake);

    // Without "multiple" the single choice comes back as a plain string, not as a list of one.
    fake.files = std::vector<std::string>{"/music/ref.wav"};
    EXPECT_EQ(value_of(service("dialog.open", args({{"title", "选择参考音频"},
                                                    {"filters",
                                                     {{{"name", "音频"}, {"extensions", {"mp3", "wav"}}},
                                                      {{"name", "全部"}, {"extensions", {"*"}}}}}}))),
              "/music/ref.wav");
    EXPECT_FALSE(fake.last.save);
    EXPECT_FALSE(fake.last.multiple);
    EXPECT_EQ(fake.last.title, "选择参考音频");
    ASSERT_EQ(fake.last.filters.size(), 2u);
    EXPECT_EQ(fake.last.filters[0].name, "音频");
    EXPECT_EQ(fake.last.filters[0].extensions, (std::vector<std::string>{"mp3", "wav"}));
    EXPECT_EQ(fake.last.filters[1].extensions, (std::vector<std::string>{"*"}));

    fake.files = std::vector<std::string>{"/a.mp3", "/b.mp3"};
    EXPECT_EQ(value_of(service("dialog.open", args({{"multiple", true}}))), nlohmann::json({"/a.mp3", "/b.mp3"}));
    EXPECT_TRUE(fake.last.multiple);

    fake.files = std::vector<std::string>{"/out/voice.mp3"};
    EXPECT_EQ(value_of(service("dialog.save", args({{"title", "保存音频文件"},
                                                    {"defaultPath", "voice.mp3"},
                                                    {"filters", {{{"name", "音频文件"}, {"extensions", {"mp3"}}}}}}))),
              "/out/voice.mp3");
    EXPECT_TRUE(fake.last.save);
    EXPECT_EQ(fake.last.default_path, "voice.mp3");

    // No value stands for a dialog closed without a choice: both services answer null, not an
    // error.
    fake.files = std::nullopt;
    EXPECT_EQ(value_of(service("dialog.open")), nullptr);
    EXPECT_EQ(value_of(service("dialog.save")), nullptr);

    EXPECT_EQ(error_of(service("dialog.open", args({{"filters", "mp3"}}))),
              "invalid args `filters` for command `dialog.open`: invalid type: string \"mp3\", expected a sequence");
    // The check reaches down to the single extension, yet the message names the outer argument,
    // `filters`.
    EXPECT_EQ(error_of(service("dialog.open", args({{"filters", {{{"name", "x"}, {"extensions", {1}}}}}}))),
              "invalid args `filters` for command `dialog.open`: invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace tolvany::test
