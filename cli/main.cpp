// The quillmesh program.
#include "cli/entry.hpp"

int main(int argc, char** argv) { return qm::cli::run_cli(argc, argv); }
