// Program entry.
#include "host/application.hpp"

int main(int argc, char** argv) { return tolvany::start_application(argc, argv); }
