// A plug-in without autorun: loaded, said so, nothing run.
extern "C" {
int snmp_noautorun_marker = 1;
}
