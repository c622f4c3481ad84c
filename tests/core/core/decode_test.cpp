// Argument decoding: every kind against absent, null, wrong-typed, out-of-range and array-form values.
#include <gtest/gtest.h>

#include <functional>

#include "core/args.hpp"
#include "core/reply.hpp"

namespace tolvany {
namespace {

// A fixture that does not parse throws a plain runtime_error, so a typo in a row cannot pass for
// an argument failure.
RawObject obj(const std::string& text) {
    auto o = RawObject::parse(text);
    if (!o) throw std::runtime_error("bad fixture: " + text);
    return *o;
}

// Runs one decoder and returns "" on success, else the invalid-args text.
std::string decode(const std::string& args, const std::function<void(const Args&)>& f) {
    // Parsed outside the try block: only failures raised by the decoder itself become the returned
    // text.
    auto o = obj(args);
    Args a(o, "cmd_x");
    try {
        f(a);
        return "";
    } catch (const InvalidArgs& e) {
        // Other exception types pass through and fail the test.
        return e.what();
    }
}

// One table row. The decoders drop what they read, so a row proves that the input is accepted or
// which text refuses it, not which value comes out.
struct Case {
    const char* name;
    std::function<void(const Args&)> decode;
    const char* args;
    const char* expected;  // "" = decodes
};

// The key and command named here must match the "k" that the decoders below read and the "cmd_x"
// that decode() passes to Args.
const std::string P = "invalid args `k` for command `cmd_x`: ";
// Built from P, which has to be defined first: objects at namespace scope in one file are
// initialised in the order they are written.
const std::string MISSING = P + "command cmd_x missing required key k";

class KindTest : public ::testing::TestWithParam<Case> {};

// Rows hold only the part of the message that varies. "MISSING" expands to the missing-key text,
// any other non-empty text gets the prefix P, and "" stays empty because decode() returns "" on
// success. So "invalid type: null, expected u16" is compared as "invalid args `k` for command
// `cmd_x`: invalid type: null, expected u16".
TEST_P(KindTest, DecodesOrFailsWithTheExactText) {
    const auto& c = GetParam();
    std::string want = c.expected;
    if (want == "MISSING") want = MISSING;
    else if (!want.empty()) want = P + want;
    EXPECT_EQ(decode(c.args, c.decode), want) << c.name << " " << c.args;
}

// One decoder for each kind, all reading the key "k". The opt_ forms accept an absent or null key
// but still refuse a wrong type or a number out of range.
auto text = [](const Args& a) { (void)a.text("k"); };
auto opt_text = [](const Args& a) { (void)a.opt_text("k"); };
auto port = [](const Args& a) { (void)a.port("k"); };
auto opt_port = [](const Args& a) { (void)a.opt_port("k"); };
auto flag = [](const Args& a) { (void)a.flag("k"); };
auto number = [](const Args& a) { (void)a.number("k"); };
auto bytes = [](const Args& a) { (void)a.bytes("k"); };
auto ports = [](const Args& a) { (void)a.ports("k"); };
auto texts = [](const Args& a) { (void)a.texts("k"); };

// Numbers are judged by how they are written as well as by value: 80.0 is refused as floating
// point although it is integral, and 1e2 is refused and shown as 100.0, while -0 passes as an
// integer. Integers beyond 64 bits count as out of range, not as floats, and appear in the message
// digit for digit. In lists the message names the failing element, so [0,255,256] reports 256.
INSTANTIATE_TEST_SUITE_P(
    Kinds, KindTest,
    ::testing::Values(
        Case{"text", text, R"({"k":"abc"})", ""},
        Case{"text empty", text, R"({"k":""})", ""},
        Case{"text absent", text, R"({})", "MISSING"},
        Case{"text other case", text, R"({"K":"x"})", "MISSING"},
        Case{"text null", text, R"({"k":null})", "invalid type: null, expected a string"},
        Case{"text number", text, R"({"k":5})", "invalid type: integer `5`, expected a string"},
        Case{"text array", text, R"({"k":["a"]})", "invalid type: sequence, expected a string"},
        Case{"opt text absent", opt_text, R"({})", ""},
        Case{"opt text null", opt_text, R"({"k":null})", ""},
        Case{"opt text bool", opt_text, R"({"k":true})", "invalid type: boolean `true`, expected a string"},
        Case{"port 0", port, R"({"k":0})", ""},
        Case{"port 65535", port, R"({"k":65535})", ""},
        Case{"port 65536", port, R"({"k":65536})", "invalid value: integer `65536`, expected u16"},
        Case{"port -1", port, R"({"k":-1})", "invalid value: integer `-1`, expected u16"},
        Case{"port fraction", port, R"({"k":80.5})", "invalid type: floating point `80.5`, expected u16"},
        Case{"port integral float", port, R"({"k":80.0})", "invalid type: floating point `80.0`, expected u16"},
        Case{"port minus zero", port, R"({"k":-0})", ""},
        Case{"port beyond 64 bits", port, R"({"k":100000000000000000000})",
             "invalid value: integer `100000000000000000000`, expected u16"},
        Case{"port far below", port, R"({"k":-100000000000000000000})",
             "invalid value: integer `-100000000000000000000`, expected u16"},
        // Named as sent, not as the float the literal rounds to (nor clamped to the 64-bit range).
        Case{"port just below 64 bits", port, R"({"k":-9223372036854775809})",
             "invalid value: integer `-9223372036854775809`, expected u16"},
        Case{"port far below as sent", port, R"({"k": -99999999999999999999 })",
             "invalid value: integer `-99999999999999999999`, expected u16"},
        Case{"port far above as sent", port, R"({"k":99999999999999999999})",
             "invalid value: integer `99999999999999999999`, expected u16"},
        Case{"port string", port, R"({"k":"80"})", "invalid type: string \"80\", expected u16"},
        Case{"port null", port, R"({"k":null})", "invalid type: null, expected u16"},
        Case{"port absent", port, R"({})", "MISSING"},
        Case{"opt port null", opt_port, R"({"k":null})", ""},
        Case{"opt port absent", opt_port, R"({"x":1})", ""},
        Case{"opt port big", opt_port, R"({"k":70000})", "invalid value: integer `70000`, expected u16"},
        Case{"flag", flag, R"({"k":false})", ""},
        Case{"flag string", flag, R"({"k":"false"})", "invalid type: string \"false\", expected a boolean"},
        Case{"flag 0", flag, R"({"k":0})", "invalid type: integer `0`, expected a boolean"},
        Case{"flag null", flag, R"({"k":null})", "invalid type: null, expected a boolean"},
        Case{"number int", number, R"({"k":900})", ""},
        Case{"number float", number, R"({"k":-1.25e3})", ""},
        Case{"number string", number, R"({"k":"1"})", "invalid type: string \"1\", expected f64"},
        Case{"bytes", bytes, R"({"k":[0, 255 ,7]})", ""},
        Case{"bytes empty", bytes, R"({"k":[]})", ""},
        Case{"bytes 256", bytes, R"({"k":[0,255,256]})", "invalid value: integer `256`, expected u8"},
        Case{"bytes negative", bytes, R"({"k":[1,-1]})", "invalid value: integer `-1`, expected u8"},
        Case{"bytes fraction", bytes, R"({"k":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
        Case{"bytes minus zero", bytes, R"({"k":[7, -0 ,8]})", ""},
        Case{"bytes 1000", bytes, R"({"k":[1000]})", "invalid value: integer `1000`, expected u8"},
        Case{"bytes huge", bytes, R"({"k":[1180591620717411303424]})",
             "invalid value: integer `1180591620717411303424`, expected u8"},
        Case{"bytes exponent", bytes, R"({"k":[1e2]})", "invalid type: floating point `100.0`, expected u8"},
        Case{"bytes string elem", bytes, R"({"k":[1,"2"]})", "invalid type: string \"2\", expected u8"},
        Case{"bytes string", bytes, R"({"k":"abc"})", "invalid type: string \"abc\", expected a sequence"},
        Case{"bytes null", bytes, R"({"k":null})", "invalid type: null, expected a sequence"},
        Case{"bytes absent", bytes, R"({})", "MISSING"},
        Case{"ports", ports, R"({"k":[1,2,65535]})", ""},
        Case{"ports minus zero", ports, R"({"k":[-0]})", ""},
        Case{"ports null element", ports, R"({"k":[1,null]})", "invalid type: null, expected u16"},
        Case{"ports below 64 bits", ports, R"({"k":[1,-18446744073709551617]})",
             "invalid value: integer `-18446744073709551617`, expected u16"},
        Case{"bytes below 64 bits", bytes, R"({"k":[1,-18446744073709551617]})",
             "invalid value: integer `-18446744073709551617`, expected u8"},
        Case{"ports bad", ports, R"({"k":[1,65536]})", "invalid value: integer `65536`, expected u16"},
        Case{"ports object", ports, R"({"k":{}})", "invalid type: map, expected a sequence"},
        Case{"texts", texts, R"({"k":["a",""]})", ""},
        Case{"texts bad", texts, R"({"k":["a",1]})", "invalid type: integer `1`, expected a string"}),
    [](const auto& info) {
        // GoogleTest takes only letters, digits and underscores in these names and needs them
        // unique. "port -1" becomes "port__1", so two rows whose names differ only in punctuation
        // would collide.
        std::string n = info.param.name;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

struct Rec {
    std::string name;
    std::optional<std::uint16_t> port;
};

Rec decode_rec(const nlohmann::json& j) {
    // The field list also gives the array form its positions: in ["a",8] element 0 is name and
    // element 1 is port. Its length is the 2 in "with 2 elements", and "Rec" is the name shown in
    // "expected struct Rec".
    RecordReader r(j, "Rec", {"name", "port"});
    // Braced initialisers run left to right, so name is read before port and is the one reported
    // when both are bad.
    return Rec{r.text("name"), r.opt_u16("port")};
}

TEST(RecordTest, ObjectAndArrayFormsDecodeAlike) {
    std::function<Rec(const nlohmann::json&)> d = decode_rec;
    for (const char* text : {R"({"r":{"name":"a","port":8}})", R"({"r":["a",8]})"}) {
        auto o = obj(text);
        Args a(o, "c");
        Rec r = a.record<Rec>("r", d);
        EXPECT_EQ(r.name, "a");
        // An empty optional never equals 8, so this also proves that the port was present.
        EXPECT_EQ(r.port, 8);
    }
}

TEST(RecordTest, FieldFailuresAreTheRecordsOwnReasons) {
    std::function<Rec(const nlohmann::json&)> d = decode_rec;
    // The row with digits inside name guards the number quoting: the message must repeat port's
    // own literal, not the look-alike in the string, whose escaped quotes must not end it early. A
    // JSON number that far below 64 bits is held as a double, so its exact digits can only come
    // from the raw text.
    struct {
        const char* args;
        const char* reason;
    } cases[] = {
        {R"({"r":{"port":8}})", "missing field `name`"},
        {R"({"r":{"name":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"r":{"name":"a","port":-3}})", "invalid value: integer `-3`, expected u16"},
        {R"({"r":{"name":"-1e20 \"-99999999999999999999\"","port":-99999999999999999999}})",
         "invalid value: integer `-99999999999999999999`, expected u16"},
        {R"({"r":["a",-9223372036854775809]})", "invalid value: integer `-9223372036854775809`, expected u16"},
        {R"({"r":null})", "invalid type: null, expected struct Rec"},
        {R"({"r":"x"})", "invalid type: string \"x\", expected struct Rec"},
        {R"({"r":[]})", "invalid length 0, expected struct Rec with 2 elements"},
        {R"({"r":["a",1,2]})", "invalid length 3, expected struct Rec with 2 elements"},
    };
    for (const auto& c : cases) {
        auto o = obj(c.args);
        Args a(o, "c");
        try {
            (void)a.record<Rec>("r", d);
            // Reached only when a bad record decodes without throwing.
            ADD_FAILURE() << c.args;
        } catch (const InvalidArgs& e) {
            // The prefix names the argument r that holds the record, even when one of its fields
            // is at fault.
            EXPECT_EQ(std::string(e.what()), std::string("invalid args `r` for command `c`: ") + c.reason) << c.args;
        }
    }
}

// The plain record() refuses null with "expected struct Rec"; here null counts as absent.
TEST(RecordTest, OptionalRecordAbsentOrNullIsNone) {
    std::function<Rec(const nlohmann::json&)> d = decode_rec;
    for (const char* text : {R"({})", R"({"r":null})"}) {
        auto o = obj(text);
        Args a(o, "c");
        EXPECT_FALSE(a.opt_record<Rec>("r", d).has_value()) << text;
    }
}

// Both keys are missing, and the throw for path skips the read of content. The order in which a
// command reads its arguments therefore decides which key the caller hears about.
TEST(DecodeTest, FirstFailingKeyIsReportedAndLaterOnesAreNotExamined) {
    auto o = obj(R"({})");
    Args a(o, "write_file");
    try {
        (void)a.text("path");
        (void)a.text("content");
        FAIL();
    } catch (const InvalidArgs& e) {
        EXPECT_STREQ(e.what(), "invalid args `path` for command `write_file`: command write_file missing required key path");
    }
}

TEST(RawObjectTest, ParsesMembersAndRejectsBrokenText) {
    auto o = RawObject::parse(R"( {"a" : [1, {"b": "}"}], "k\u0041": "v", "n": -1.5e+3, "t": true} )");
    ASSERT_TRUE(o);
    EXPECT_EQ(*o->find("a"), R"([1, {"b": "}"}])");
    EXPECT_EQ(*o->find("kA"), R"("v")");
    EXPECT_EQ(*o->find("n"), "-1.5e+3");
    // b exists only inside a's value; find looks at top-level members alone.
    EXPECT_FALSE(o->find("b"));
    RawObject copy = *o;  // spans must point into the copy's own text
    EXPECT_EQ(*copy.find("t"), "true");
    // Besides cut-off text these cover a non-object root, a trailing comma, a leading zero, an
    // unknown escape, text after the object and a raw control character in a string.
    for (const char* bad : {"", "[]", "{", R"({"a":})", R"({"a":1,})", R"({"a":01})", R"({"a":"x\q"})", R"({"a":1} x)",
                            R"({"a":tru})", "{\"a\":\"\x01\"}"})
        EXPECT_FALSE(RawObject::parse(bad)) << bad;
}

TEST(BytesCodecTest, RoundTripsEveryByteValue) {
    std::vector<std::uint8_t> all(256 * 3);
    // 7 is odd, so i * 7 modulo 256 visits all 256 values once per 256 steps, three times over the
    // 768 bytes.
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
    std::string text = bytes_to_json(all);
    // Pins the compact form without spaces, [0,7,14,...], to what the JSON library writes.
    EXPECT_EQ(text, nlohmann::json(all).dump());
    std::vector<std::uint8_t> back;
    std::string why;
    ASSERT_TRUE(bytes_from_json(text, back, why)) << why;
    EXPECT_EQ(back, all);
    EXPECT_EQ(bytes_to_json({}), "[]");
}

// 0xff and 0xfe never occur in valid UTF-8, and the JSON library's default dump throws on them.
// Each bad byte becomes one U+FFFD, written EF BF BD, and the text around it survives.
TEST(ReplyTest, InvalidUtf8NeverThrowsAndKeepsTheReply) {
    std::string bad = "ok \xff\xfe end";
    std::string s = json_string(bad);
    EXPECT_EQ(s, "\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\"");
    // A plain nlohmann::json would sort the keys and put a before z.
    nlohmann::ordered_json j;
    j["z"] = bad;
    j["a"] = 1;
    EXPECT_EQ(json_text(j), "{\"z\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\",\"a\":1}");  // declared order kept
    Reply r = to_reply(Result<std::string>(bad));
    EXPECT_TRUE(r.ok);
    // The parse would throw if the payload still held the bad bytes, so this also checks that the
    // reply is valid JSON.
    EXPECT_FALSE(nlohmann::json::parse(r.payload).get<std::string>().empty());
}

}  // namespace
}  // namespace tolvany
