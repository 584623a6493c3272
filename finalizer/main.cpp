// quillmesh-uninstall-finalizer: completes an uninstall after the tray exits.
#include "finalizer/finalizer.hpp"

int main(int argc, char** argv) { return qm::finalizer::finalizer_main(argc, argv); }
