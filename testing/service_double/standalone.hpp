// The standalone service double program: serves on 127.0.0.1 until its
// standard input closes or it receives SIGTERM (or SIGINT).
#pragma once

namespace qm::testing {

// Runs the program with its command line; returns the exit status (0 after a
// clean stop, 1 when it could not start, 2 for a usage error).
int run_service_double_program(int argc, char** argv);

}  // namespace qm::testing
