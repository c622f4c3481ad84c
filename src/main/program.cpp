// Program entry and start-up wiring: what the whole program needs before the window host runs.
#include <csignal>

#include "command/proxy/proxy_commands.hpp"
#include "host/application.hpp"
#include "main/commands.hpp"
#include "main/settings.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
    tolvany::use_settings_file(tolvany::program_settings_file());
    // A child or peer that closes its end must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    // Every close request stops the proxy cores of the process table before the close proceeds.
    tolvany::set_close_cleanup([] { tolvany::cleanup_core_processes(); });
    return tolvany::start_application(
        argc, argv, {tolvany::invoke_handler, [](tolvany::AppHost& app) { tolvany::setup_app(app); }});
}
