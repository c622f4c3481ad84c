// Audio modification commands: argument checks, bytes written, and no loss on a failed write.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "audio_testing.hpp"

namespace tolvany::test {
namespace {

using ::testing::HasSubstr;

// Several values differ from neutral, yet BytesWritten expects output equal to the input: the
// command checks these parameters but does not apply them to the bytes.
const std::string kParams = R"({"speed":1.05,"pitch":-1.5,"volume":1,"tempo":0.97,"reverb":0.05,"echo":0})";

// `params` goes in as raw JSON text, unquoted, so a case can pass null, a string, an array or
// repeated keys. The paths are quoted by q().
std::string modify_args(const std::filesystem::path& in, const std::filesystem::path& out,
                        const std::string& params = kParams) {
    return "{\"inputPath\":" + q(in.string()) + ",\"outputPath\":" + q(out.string()) + ",\"params\":" + params + "}";
}

// Makes 4004 bytes: four of header and 4000 of pattern. As 37 is odd, i * 37 % 256 passes through
// all 256 byte values in every 256 steps, NUL and newline included, so a copy that treats the data
// as text would show. The size must stay above the 1000-byte limit set in FailedWriteLosesNothing.
std::string mp3_bytes() {
    std::string b = "ID3\x03";
    for (int i = 0; i < 4000; ++i) b += static_cast<char>(i * 37 % 256);
    return b;
}

TEST(ModifyAudio, ParamsChecks) {
    TempDir dir;
    put(dir / "a.mp3", mp3_bytes());
    const std::string pre = "invalid args `params` for command `modify_audio`: ";
    struct Case {
        std::string params;
        std::string want;  // empty: accepted
    };
    // Each text reaches the command unparsed, so repeated keys survive up to its own parser.
    // Unknown keys are ignored, even with repeats inside their value, while a known field may come
    // once only. Six plain numbers in an array are accepted in place of named fields.
    const Case cases[] = {
        {R"({"pitch":0,"volume":1,"tempo":1,"reverb":0,"echo":0})", pre + "missing field `speed`"},
        {R"({"speed":1,"pitch":0,"volume":1,"tempo":1,"reverb":0})", pre + "missing field `echo`"},
        {R"({"speed":1,"pitch":0,"pitch":1,"volume":1,"tempo":1,"reverb":0,"echo":0})", pre + "duplicate field `pitch`"},
        {R"({"speed":1,"pitch":0,"volume":1,"tempo":1,"reverb":0,"echo":0,"x":{"a":1,"a":2}})", ""},
        {R"("fast")", pre + "invalid type: string \"fast\", expected struct AudioModificationParams"},
        {"null", pre + "invalid type: null, expected struct AudioModificationParams"},
        {R"({"speed":1,"pitch":0,"volume":"1","tempo":1,"reverb":0,"echo":0})",
         pre + "invalid type: string \"1\", expected f32"},
        {R"({"speed":1,"pitch":0,"volume":null,"tempo":1,"reverb":0,"echo":0})", pre + "invalid type: null, expected f32"},
        {R"({"speed":1,"pitch":0,"volume":1,"tempo":1,"reverb":0,"echo":0,"extra":true})", ""},
        // An ignored key may come twice; a field twice is refused even after ignored repeats.
        {R"({"speed":1,"x":1,"pitch":0,"volume":1,"x":2,"tempo":1,"reverb":0,"echo":0})", ""},
        {R"({"x":1,"x":2,"speed":1,"pitch":0,"volume":1,"tempo":1,"echo":0,"reverb":0,"echo":0})",
         pre + "duplicate field `echo`"},
        {"[1, 0, 1, 1, 0, 0]", ""},
    };
    for (const auto& c : cases) {
        // The folder "out" does not exist at first; the first accepted case has to create it.
        auto r = call("modify_audio", modify_args(dir / "a.mp3", dir / "out" / "b.mp3", c.params));
        if (c.want.empty()) {
            EXPECT_EQ(r.payload, "null") << c.params;
        } else {
            EXPECT_EQ(error_of(r), c.want) << c.params;
        }
    }
    // Keys are checked in order, before the body runs.
    EXPECT_EQ(error_of(call("modify_audio", R"({"params":{}})")),
              "invalid args `inputPath` for command `modify_audio`: command modify_audio missing required key inputPath");
    // The output names a folder "n" that does not exist, so the check below can tell whether the
    // command touched the disk before it refused the missing `params`.
    EXPECT_EQ(error_of(call("modify_audio", "{\"inputPath\":\"a\",\"outputPath\":" + q((dir / "n" / "x").string()) + "}")),
              "invalid args `params` for command `modify_audio`: command modify_audio missing required key params");
    EXPECT_FALSE(std::filesystem::exists(dir / "n"));
}

TEST(ModifyAudio, BytesWritten) {
    TempDir dir;
    const std::string bytes = mp3_bytes();
    put(dir / "line.mp3", bytes);
    // In place: every byte kept, the file not even rewritten.
    struct stat before{}, after{};
    ::stat((dir / "line.mp3").c_str(), &before);
    EXPECT_EQ(call("modify_audio", modify_args(dir / "line.mp3", dir / "line.mp3")).payload, "null");
    ::stat((dir / "line.mp3").c_str(), &after);
    EXPECT_EQ(slurp(dir / "line.mp3"), bytes);
    // A rewrite through a temporary file and a rename would give a new inode. Equal bytes alone
    // would not reveal that.
    EXPECT_EQ(before.st_ino, after.st_ino);
    // Into a new nested folder: equal bytes.
    auto nested = dir / "a" / "b" / "c" / "out.mp3";
    EXPECT_EQ(call("modify_audio", modify_args(dir / "line.mp3", nested)).payload, "null");
    EXPECT_EQ(slurp(nested), bytes);
    // A text file named .mp3 is copied unchanged, over an older different output.
    put(dir / "text.mp3", "just text\n");
    // The output still holds 4004 bytes from the step before and must shrink to 10, so a leftover
    // tail would be noticed.
    EXPECT_EQ(call("modify_audio", modify_args(dir / "text.mp3", nested)).payload, "null");
    EXPECT_EQ(slurp(nested), "just text\n");
    // A missing input writes nothing.
    EXPECT_EQ(error_of(call("modify_audio", modify_args(dir / "none.mp3", dir / "fresh" / "o.mp3"))),
              "No such file or directory (os error 2)");
    // Only the file is checked; whether the folder "fresh" was made is left open.
    EXPECT_FALSE(std::filesystem::exists(dir / "fresh" / "o.mp3"));
}

// A write that fails halfway (the file-size limit standing in for a full disk) leaves the old
// output whole and no temporary file behind; in place, the file is never at risk.
TEST(ModifyAudio, FailedWriteLosesNothing) {
    TempDir dir;
    const std::string bytes = mp3_bytes();
    put(dir / "line.mp3", bytes);
    put(dir / "old.mp3", "old contents");
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG (27) instead of killing the
    // test program. The old limit is kept here to be put back.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Lowers the soft limit only, since an ordinary process could not raise the hard one again.
    // The 4004-byte input is larger than 1000 bytes, so copying it must fail partway.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit binds the whole process, redirected test output included, so only the two calls
    // run under it and their replies are checked after it is lifted.
    auto in_place = call("modify_audio", modify_args(dir / "line.mp3", dir / "line.mp3"));
    auto other = call("modify_audio", modify_args(dir / "line.mp3", dir / "old.mp3"));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Success under the limit shows that the in-place case does not write the 4004 bytes again.
    EXPECT_EQ(in_place.payload, "null");
    EXPECT_EQ(slurp(dir / "line.mp3"), bytes);
    EXPECT_EQ(error_of(other), "File too large (os error 27)");
    EXPECT_EQ(slurp(dir / "old.mp3"), "old contents");
    // Compares the complete listing, so a temporary file left by the failed copy would appear as
    // an extra name.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"line.mp3", "old.mp3"}));
}

TEST(ModifyAudio, ReadOnlyFolderInPlace) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    TempDir dir;
    put(dir / "ro" / "line.mp3", mp3_bytes());
    // Read and execute permission still let the file be found and read, but no entry can be
    // created or renamed in the folder. An in-place run that went through a temporary file there
    // would fail.
    std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto r = call("modify_audio", modify_args(dir / "ro" / "line.mp3", dir / "ro" / "line.mp3"));
    // Write permission comes back right after the call, because without it the entries of the
    // folder could not be removed.
    std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_all);
    EXPECT_EQ(r.payload, "null");
    EXPECT_EQ(slurp(dir / "ro" / "line.mp3"), mp3_bytes());
}

TEST(BatchModifyAudio, OutputsAndProgress) {
    TempDir dir;
    put(dir / "one" / "x.mp3", "xx");
    put(dir / "two" / "y.mp3", "yyy");
    auto out = dir / "out";
    // Builds the arguments from a JSON array of paths; a braced list of strings at the call turns
    // into such an array.
    auto args = [&](const nlohmann::json& inputs) {
        return "{\"inputFiles\":" + inputs.dump() + ",\"outputDir\":" + q(out.string()) + ",\"params\":" + kParams + "}";
    };
    ::testing::internal::CaptureStdout();
    // Standard output is captured around the call because the progress lines are printed there,
    // not returned in the reply.
    auto r = call("batch_modify_audio", args({(dir / "one" / "x.mp3").string(), (dir / "two" / "y.mp3").string()}));
    auto printed = ::testing::internal::GetCapturedStdout();
    // Output paths follow the order of the inputs, each made of the output folder, "modified_" and
    // the input's file name.
    EXPECT_EQ(value_of(r), nlohmann::json({(out / "modified_x.mp3").string(), (out / "modified_y.mp3").string()}));
    EXPECT_EQ(printed, "处理进度: 1/2\n处理进度: 2/2\n");
    EXPECT_EQ(slurp(out / "modified_x.mp3"), "xx");
    EXPECT_EQ(slurp(out / "modified_y.mp3"), "yyy");

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(call("batch_modify_audio", args(nlohmann::json::array())).payload, "[]");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    std::filesystem::remove_all(out);
    // The inputs are handled in order and nothing is rolled back: y.mp3 is copied, none.mp3 then
    // fails the whole call, and the first copy stays.
    EXPECT_EQ(error_of(call("batch_modify_audio", args({(dir / "two" / "y.mp3").string(), (dir / "none.mp3").string()}))),
              "No such file or directory (os error 2)");
    EXPECT_EQ(slurp(out / "modified_y.mp3"), "yyy");
    // None of these paths ends in a usable file name, so no output name can be formed from them.
    for (const char* bad : {"", "/", "a/..", "."})
        EXPECT_EQ(error_of(call("batch_modify_audio", args({bad}))), "无法获取文件名") << bad;
    // x.mp3 is a regular file, and a trailing slash asks for a directory. Just the failure is
    // checked, not its text.
    EXPECT_EQ(call("batch_modify_audio", args({(dir / "one" / "x.mp3/").string()})).ok, false);  // no such file
}

TEST(GetAudioInfo, KeysInOrder) {
    TempDir dir;
    put(dir / "a.mp3", std::string(100, 'a'));
    auto p = (dir / "a.mp3").string();
    // The reply is compared as text, not as parsed JSON, so the order of the keys counts.
    EXPECT_EQ(call("get_audio_info", "{\"filePath\":" + q(p) + "}").payload,
              "{\"file_size\":100,\"file_path\":" + q(p) + ",\"exists\":true}");
    // The size must be that of the target, 100 bytes, not the length of the path stored in the
    // link.
    std::filesystem::create_symlink(dir / "a.mp3", dir / "link.mp3");
    EXPECT_THAT(call("get_audio_info", "{\"filePath\":" + q((dir / "link.mp3").string()) + "}").payload,
                HasSubstr("\"file_size\":100"));
    // A missing file is an error, not a reply with `exists` false.
    EXPECT_EQ(error_of(call("get_audio_info", "{\"filePath\":" + q((dir / "none").string()) + "}")),
              "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tolvany::test
