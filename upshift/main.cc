// upshift: converts the version-6 routing configuration stores into
// version-7 stores once, at the first start after an upgrade.
#include "driver.h"

int main() { return upshift::runUpshift(); }
