// tolvany-call CMD [ARGS_JSON]: passes one call through the dispatcher without a display and
// prints the reply as JSON: {"ok":true,"value":...} or {"ok":false,"error":"..."}. A name
// "host:<service>" runs that page service of the window host (those that need no window).
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "core/reply.hpp"
#include "host/services/services.hpp"
#include "main/settings.hpp"
#include "testkit.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tolvany-call CMD [ARGS_JSON | -]\n");
        return 2;
    }
    std::string args = "{}";
    if (argc >= 3) {
        args = argv[2];
        if (args == "-") args.assign(std::istreambuf_iterator<char>(std::cin), {});
    }
    tolvany::use_settings_file(tolvany::program_settings_file());
    tolvany::Reply r;
    try {
        std::string_view cmd = argv[1];
        const auto* service = cmd.starts_with("host:") ? tolvany::services::find_service(cmd.substr(5)) : nullptr;
        if (service) {
            auto obj = tolvany::RawObject::parse(args);
            if (!obj) throw std::invalid_argument("test call arguments are not a JSON object");
            tolvany::Call c;
            c.cmd = std::string(cmd);
            c.args = std::move(*obj);
            try {
                r = service->fn(c);
            } catch (const std::exception& e) {  // as the window host's service runner answers
                r = tolvany::Reply::error(e.what());
            }
            tolvany::to_json_payload(r);
        } else {
            r = tolvany::test::call(cmd, args);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    std::string out = r.ok ? "{\"ok\":true,\"value\":" + r.payload + "}"
                           : "{\"ok\":false,\"error\":" + tolvany::json_string(r.payload) + "}";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fputc('\n', stdout);
    return r.ok ? 0 : 1;
}
