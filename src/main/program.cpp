// Program entry.
#include "host/application.hpp"
#include "main/settings.hpp"

int main(int argc, char** argv) {
    tolvany::use_settings_file(tolvany::program_settings_file());
    return tolvany::start_application(argc, argv);
}
