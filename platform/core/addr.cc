// placeholder until the address values land
#include "vo/addr.h"
