// snmp: the SNMP agent (program id 34).
#include "snmplooper.h"

int main() { return runAgent(); }
