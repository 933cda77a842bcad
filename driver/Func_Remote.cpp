// Remote request frames.
#include "morvatic.h"

void Remote_ReadVar(RW_VAR*) {}
void Remote_WriteVar(RW_VAR*) {}
