// placeholder until the listing lands
#include "port_list.h"
namespace tavrin::port {
int32_t EnumeratePorts(char*, size_t) { return -1; }
}
