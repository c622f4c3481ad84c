#pragma once
// run_edge_tts: one text to one mp3 file through the read-aloud speech service.
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/call.hpp"
#include "core/result.hpp"

namespace tolvany {

Reply cmd_run_edge_tts(const Call& call);

namespace edge_tts {

struct EdgeTtsOptions {
    std::string voice;
    std::string rate;    // normalised
    std::string volume;  // normalised
    std::string output_format = "audio-24khz-48kbitrate-mono-mp3";
    std::chrono::milliseconds timeout{120000};
};

// Fails when the voice or a normalised prosody value holds a character that would change the
// SSML document around it (' " < > & or a control character).
Result<EdgeTtsOptions> edge_tts_options(std::string_view voice, std::string_view rate, std::string_view volume);

// Trimmed; empty or "default" (any ASCII case) -> "+0%"; a leading sign kept, else "+" prepended.
std::string normalize_prosody_value(std::string_view value);
// Whether `v` may stand in an SSML attribute as it is: none of ' " < > & and no control character.
bool safe_in_attribute(std::string_view v);
// & -> &amp;, then < -> &lt;, then > -> &gt;.
std::string escape_ssml_text(std::string_view text);

// "Sun Dec 20 2026 01:36:10 GMT+0000 (Coordinated Universal Time)" for the given or current time.
std::string js_utc_date_string(std::time_t t);
std::string js_utc_date_string();
// 16 random bytes as 32 upper-case hexadecimal digits.
std::string random_muid();

// The payload of a binary message when it is an audio message (Path:audio in a header of at
// least 10 bytes whose big-endian length leads the message); nullopt otherwise.
std::optional<std::string_view> audio_payload(std::string_view message);

// The SSML document sent for one text.
std::string ssml_document(const EdgeTtsOptions& o, std::string_view text);

// The whole call: "TTS completed successfully" or the cause of the failure (without the
// "TTS failed: " prefix the command puts before it).
Result<std::string> run_edge_tts(const std::string& text, const std::string& outputfile, const std::string& voice,
                                 const std::string& rate, const std::string& volume);

}  // namespace edge_tts
}  // namespace tolvany
