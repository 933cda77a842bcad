// Modbus RTU read request frames.
#include "morvatic.h"

void ReadRegister(RW_VAR*) {}
void ReadBool(RW_VAR*) {}
void ReadAnalog(RW_VAR*) {}
