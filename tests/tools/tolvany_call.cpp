// tolvany-call CMD [ARGS_JSON]: passes one call through the dispatcher without a display and
// prints the reply as JSON: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "core/reply.hpp"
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
        r = tolvany::test::call(argv[1], args);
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
