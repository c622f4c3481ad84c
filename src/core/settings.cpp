#include "core/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>


namespace tolvany {

extern const char* const kDefaultSettings;

namespace {

std::mutex g_mu;
nlohmann::json* g_settings = nullptr;
SettingsFile g_file;
std::string g_path;
bool g_for_test = false;  // the tree came from load_settings_for_test, not from the file

// Deeper than any setting: a file nested further is refused before it is built into a tree, whose
// copies and merges would recurse once per level.
constexpr std::size_t kMaxDepth = 64;

struct TooDeep {};

// The settings file's text as JSON (discarded when it is none), refusing (TooDeep) at the first level
// past kMaxDepth while it is read.
nlohmann::json parse_settings(const std::string& text) {
    return nlohmann::json::parse(
        text,
        [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > static_cast<int>(kMaxDepth)) throw TooDeep{};
            return true;
        },
        false, true);
}

void merge(nlohmann::json& base, const nlohmann::json& over) {
    if (!base.is_object() || !over.is_object()) {
        base = over;
        return;
    }
    for (auto it = over.begin(); it != over.end(); ++it) {
        auto b = base.find(it.key());
        if (b != base.end() && b->is_object() && it->is_object())
            merge(*b, *it);
        else
            base[it.key()] = *it;
    }
}

// The kind of a value as the readers see it: any number is a number.
const char* kind(const nlohmann::json& v) {
    if (v.is_number()) return "a number";
    switch (v.type()) {
        case nlohmann::json::value_t::object: return "an object";
        case nlohmann::json::value_t::array: return "an array";
        case nlohmann::json::value_t::string: return "a string";
        case nlohmann::json::value_t::boolean: return "true or false";
        case nlohmann::json::value_t::null: return "null";
        default: return "of another kind";
    }
}

// Drops from `over` every member whose kind differs from its built-in value's, reporting each on
// standard error, so that its built-in value is used and no reader meets a value of the wrong kind.
// Members the defaults do not name are kept as they are.
void drop_wrong_kinds(nlohmann::json& over, const nlohmann::json& defaults, const std::string& prefix,
                      const std::string& source) {
    for (auto it = over.begin(); it != over.end();) {
        auto d = defaults.find(it.key());
        const std::string dotted = prefix + it.key();
        if (d == defaults.end()) {
            ++it;
            continue;
        }
        const char* want = kind(*d);
        const char* got = kind(*it);
        if (std::string_view(want) != got) {
            std::fprintf(stderr, "settings file %s: `%s` should be %s, not %s; using its built-in value\n",
                         source.c_str(), dotted.c_str(), want, got);
            it = over.erase(it);
            continue;
        }
        if (it->is_object()) drop_wrong_kinds(*it, *d, dotted + ".", source);
        ++it;
    }
}

// Writes the defaults as a starting point the user can edit; owner-only, since keys may be added.
void create_settings_file(const std::string& path, const nlohmann::json& defaults) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = defaults.dump(2) + "\n";
    ssize_t off = 0;
    while (off < static_cast<ssize_t>(text.size())) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - static_cast<std::size_t>(off));
        if (n <= 0) break;
        off += n;
    }
    ::close(fd);
}

nlohmann::json load(const SettingsFile& file) {
    nlohmann::json s = nlohmann::json::parse(kDefaultSettings);
    if (file.path.empty()) return s;
    const std::string& path = file.path;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (file.create_when_missing) create_settings_file(path, s);
        return s;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    nlohmann::json over;
    try {
        over = parse_settings(buf.str());
    } catch (const TooDeep&) {
        std::fprintf(stderr, "settings file %s nests deeper than %zu levels; using the built-in settings\n", path.c_str(),
                     kMaxDepth);
        return s;
    }
    if (over.is_discarded() || !over.is_object()) {
        std::fprintf(stderr, "settings file %s is not a JSON object; using the built-in settings\n", path.c_str());
        return s;
    }
    drop_wrong_kinds(over, s, "", path);
    merge(s, over);
    return s;
}

}  // namespace

void use_settings_file(SettingsFile file) {
    std::lock_guard lock(g_mu);
    g_file = std::move(file);
    g_for_test = false;
    // The old tree is kept alive: callers may still hold pointers into it.
    g_settings = nullptr;
}

const nlohmann::json& settings() {
    std::lock_guard lock(g_mu);
    if (!g_settings) {
        g_path = g_file.path;
        g_settings = new nlohmann::json(load(g_file));
    }
    return *g_settings;
}

nlohmann::json fresh_settings() {
    SettingsFile file;
    {
        std::lock_guard lock(g_mu);
        if (g_for_test && g_settings) return *g_settings;
        file = g_file;
    }
    file.create_when_missing = false;
    return load(file);
}

const nlohmann::json* setting(std::string_view dotted) { return setting_in(settings(), dotted); }

std::string setting_text(std::string_view dotted, std::string_view fallback) {
    return setting_text_in(settings(), dotted, fallback);
}

const nlohmann::json* setting_in(const nlohmann::json& tree, std::string_view dotted) {
    const nlohmann::json* cur = &tree;
    std::size_t start = 0;
    while (start <= dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        std::string part(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(part);
        if (it == cur->end()) return nullptr;
        cur = &*it;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return cur;
}

std::string setting_text_in(const nlohmann::json& tree, std::string_view dotted, std::string_view fallback) {
    const auto* v = setting_in(tree, dotted);
    if (v && v->is_string()) return v->get<std::string>();
    return std::string(fallback);
}

std::string app_identifier() { return setting_text("app.identifier", "com.quillmere.tolvany"); }

nlohmann::json page_settings() {
    const auto& s = settings();
    // The tree holds the built-in kinds (load drops the others); each member is still read checked.
    const auto* section = setting_in(s, "page");
    nlohmann::json page = section && section->is_object() ? *section : nlohmann::json::object();
    page["app"] = {{"product_name", setting_text_in(s, "app.product_name", "Tolvany")},
                   {"version", setting_text_in(s, "app.version", "0.0.3")}};
    // The proxy pages' availability check asks the same IP-echo service as the core's probes.
    if (!page["proxy"].is_object()) page["proxy"] = nlohmann::json::object();
    page["proxy"]["echo_host"] = setting_text("proxy.echo_host");
    return page;
}

void load_settings_for_test(const std::string& overlay_json) {
    nlohmann::json s = nlohmann::json::parse(kDefaultSettings);
    nlohmann::json over = nlohmann::json::parse(overlay_json);
    if (over.is_object()) drop_wrong_kinds(over, s, "", "(test)");
    merge(s, over);
    std::lock_guard lock(g_mu);
    // The old tree is kept alive: callers may still hold pointers into it.
    g_settings = new nlohmann::json(std::move(s));
    g_path = "(test)";
    g_for_test = true;
}

std::string settings_path() {
    settings();
    std::lock_guard lock(g_mu);
    return g_path;
}

}  // namespace tolvany
