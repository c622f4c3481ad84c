// Which service key, if any, goes with a request. Keys come from the settings (base64 text) or,
// when none is configured, from the environment; they are never logged.
#include <cstdlib>
#include <string>

#include "command/http/http_command.hpp"
#include "core/base64.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace tolvany::http {
namespace {

struct Service {
    const char* key_setting;
    const char* domain_setting;
    const char* env;
};

constexpr Service kSpeech{"http.speech_service_key", "http.speech_service_domain", "SILICONFLOW_API_KEY"};
constexpr Service kChat{"http.chat_service_key", "http.chat_service_domain", "ALIYUNCS_API_KEY"};

// A configured key: base64 of non-empty UTF-8 text; anything else counts as not configured.
std::optional<std::string> configured_key(const nlohmann::json& settings, const Service& s) {
    auto text = setting_text_in(settings, s.key_setting);
    if (text.empty()) return std::nullopt;
    auto decoded = base64::decode(text);
    if (!decoded.ok() || decoded.value().empty() || !text::valid_utf8(decoded.value())) return std::nullopt;
    return std::move(decoded).value();
}

std::optional<std::string> lookup_key(const nlohmann::json& settings, const Service& s) {
    if (auto k = configured_key(settings, s)) return k;
    const char* env = std::getenv(s.env);
    if (env && text::valid_utf8(env)) return std::string(env);
    return std::nullopt;
}

std::string lower_domain(const nlohmann::json& settings, const Service& s) {
    return text::ascii_lower(setting_text_in(settings, s.domain_setting));
}

}  // namespace

bool host_in_domain(std::string_view host, std::string_view domain) {
    if (domain.empty() || host.size() < domain.size()) return false;
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::optional<std::string> credential_for(std::string_view scheme, std::string_view host) {
    // A key never travels in the clear.
    if (scheme != "https") return std::nullopt;
    // Read anew at every call, like the environment: an edited key or domain applies at once.
    const auto settings = fresh_settings();
    if (host_in_domain(host, lower_domain(settings, kSpeech))) return lookup_key(settings, kSpeech);
    if (host_in_domain(host, lower_domain(settings, kChat))) return lookup_key(settings, kChat);
    return std::nullopt;
}

}  // namespace tolvany::http
