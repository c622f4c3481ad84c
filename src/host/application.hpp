#pragma once
// The window host: builds the application (windows, page scheme, call bridge, events), runs the
// set-up step and the main loop. Returns when the last window has closed.
namespace tolvany {

int start_application(int argc, char** argv);

}  // namespace tolvany
