// OZTAHelperTool: the shell's command-line client of the privileged helper daemon.
#include "helper/app/helper_app.h"

int main(int argc, char** argv) { return wm::helper::run_helper_app(argc, argv); }
