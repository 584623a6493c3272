// quillmesh-service-double: the Quillmesh service on loopback, for the demo and for trying things by hand.
#include "testing/service_double/standalone.hpp"

int main(int argc, char** argv) { return qm::testing::run_service_double_program(argc, argv); }
