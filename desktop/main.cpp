// quillmesh-tray: the desktop tray application.
#include <string>
#include <vector>

#include "desktop/tray/run_tray.hpp"

int main(int argc, char** argv) { return qm::tray::run_tray(std::vector<std::string>(argv, argv + argc)); }
