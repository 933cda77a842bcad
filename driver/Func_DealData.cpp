// The per-station value store and reply storing.
#include "morvatic.h"

int ExtendFindSameVar(int, int, int) { return 0; }
void SaveToLocalDataErea(QByteArray*) {}
void SaveBitToUC(QByteArray*, unsigned char*) {}
void SaveWordToUS(QByteArray*, unsigned short*) {}
void SpecialRegisterSave(QByteArray*, unsigned short*) {}
