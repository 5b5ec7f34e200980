/*
 * Hands the process arguments to loaderMain and returns its exit status.
 */
#include "startup.h"

int main(int argc, char** argv) { return loader::startup::loaderMain(argc, argv); }
