// The records the host and the library share, each reached from an exported
// function, so that abidw describes every one of them: some reach the
// library's exports only through a Qt container (QList<VarDesc>), whose
// element type abidiff does not follow. Built only to be described, never
// installed or loaded.
#include "morvatic.h"

extern "C" void morvatic_abi_records(const RW_VAR*, const Protocol*, const VarDesc*, const ComInfo*,
                                     const EXTENDVAR*)
{
}
