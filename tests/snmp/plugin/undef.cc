// A plug-in that needs a symbol the agent does not have: dlopen refuses it.
extern void snmp_symbol_nobody_defines();

extern "C" void autorun() { snmp_symbol_nobody_defines(); }
