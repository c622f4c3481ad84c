/*
 * Runs a Node.js server as a child process and steers it over HTTP on loopback. The first
 * AiPeer::get() creates certificates, starts the server, reads its port numbers from the child's
 * standard output and changes this process's proxy and CA variables, so it must come before the
 * requests that rely on them. Afterwards tests reset the peer, hand it rules and read back the
 * requests it recorded, all through control_call. The single instance is never destroyed; its
 * certificate folder is removed by an exit handler.
 */
#include "ai_peer.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <curl/curl.h>

#include "testkit.hpp"

namespace tolvany::test {
namespace {

// libcurl takes any return value other than the number of bytes offered as a write error and
// aborts the transfer.
size_t collect(char* p, size_t s, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, s * n);
    return s * n;
}

// One control call, direct to loopback (never through a proxy).
std::string control_call(int port, const std::string& method, const std::string& path, const std::string& body) {
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    std::string out;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Needed because the constructor sets http_proxy to the peer itself; "*" bypasses proxies for
    // every host, whatever the environment says.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // libcurl doesn't copy POSTFIELDS, so body has to live until the transfer is done.
    if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    // Only transport failures throw; a reply with an HTTP error status is returned like any other.
    if (rc != CURLE_OK) throw std::runtime_error("peer control call failed: " + path);
    return out;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, hence the cast of bytes from 0x80 up.
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

std::string g_cert_dir;  // removed when the test program ends

void remove_cert_dir() {
    // The error_code overload reports a failed removal without throwing during exit.
    std::error_code ec;
    if (!g_cert_dir.empty()) std::filesystem::remove_all(g_cert_dir, ec);
}

}  // namespace

AiPeer& AiPeer::get() {
    static AiPeer* peer = new AiPeer();  // lives until the test program ends; the peer follows
    return *peer;
}

AiPeer::AiPeer() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tolvany-ai-certs-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    cert_dir_ = tmpl;
    g_cert_dir = cert_dir_;
    std::atexit(&remove_cert_dir);
    auto peers = source_dir() / "tests" / "peers" / "ai";
    std::string gen = "sh '" + (peers / "make_certs.sh").string() + "' '" + cert_dir_ + "'";
    if (std::system(gen.c_str()) != 0) throw std::runtime_error("make_certs.sh failed");

    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::string script = (peers / "server.js").string();
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // If the child kept this write end, its standard input would never reach end of file.
        close(in[1]);
        close(out[0]);
        execlp("node", "node", script.c_str(), cert_dir_.c_str(), static_cast<char*>(nullptr));
        // _exit skips the exit handlers inherited from the parent, one of which would delete the
        // certificate folder.
        _exit(127);
    }
    close(in[0]);
    // With the parent's write end closed, the read loop below also ends when the child dies early;
    // the empty line then makes the JSON parse throw.
    close(out[1]);
    stdin_fd_ = in[1];  // the peer exits when this closes, i.e. with the test program
    std::string line;
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    close(out[0]);
    auto ports = nlohmann::json::parse(line);
    https_ = ports.at("https").get<int>();
    http_ = ports.at("http").get<int>();
    control_ = ports.at("control").get<int>();
    raw_ = ports.at("raw").get<int>();

    std::string proxy = "http://127.0.0.1:" + std::to_string(http_);
    setenv("CURL_CA_BUNDLE", (cert_dir_ + "/ca.pem").c_str(), 1);
    setenv("HTTPS_PROXY", proxy.c_str(), 1);
    setenv("http_proxy", proxy.c_str(), 1);  // libcurl reads only the lower-case name for http
    setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    // libcurl tries the lower-case name first, so an inherited https_proxy would win over the
    // HTTPS_PROXY set above.
    unsetenv("https_proxy");
    unsetenv("ALL_PROXY");
    unsetenv("all_proxy");
    unsetenv("NO_PROXY");
}

std::string AiPeer::local_https(const std::string& path) const {
    return "https://localhost:" + std::to_string(https_) + path;
}

std::string AiPeer::raw_http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(raw_) + path;
}

void AiPeer::reset() { control_call(control_, "POST", "/reset", "{}"); }

void AiPeer::script(const nlohmann::json& rules) {
    control_call(control_, "POST", "/script", nlohmann::json{{"rules", rules}}.dump());
}

nlohmann::json AiPeer::requests() { return nlohmann::json::parse(control_call(control_, "GET", "/requests", "")); }

nlohmann::json AiPeer::last_request() {
    auto all = requests();
    // Searches from the end and skips the tunnel records that https requests through the proxy
    // leave; the result is a JSON null if nothing else was recorded.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if ((*it)["scheme"] != "connect") return *it;
    return nullptr;
}

std::optional<std::string> recorded_header(const nlohmann::json& request, const std::string& name) {
    // Headers are [name, value] pairs; for a repeated name the first one wins.
    for (const auto& pair : request.at("headers"))
        if (lower(pair[0].get<std::string>()) == lower(name)) return pair[1].get<std::string>();
    return std::nullopt;
}

}  // namespace tolvany::test
