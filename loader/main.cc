#include "startup.h"

int main(int argc, char** argv) { return startup::loaderMain(argc, argv); }
