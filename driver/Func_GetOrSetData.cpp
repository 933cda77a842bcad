// Image packing, WriteDataToLocal and the host's data access.
#include "morvatic.h"

void SetBitToUC(int, unsigned char*, QByteArray*, int) {}
void SetBitToUS(int, unsigned short*, QByteArray*, int) {}
void SetWordToUS(int, unsigned short*, QByteArray*, int) {}
void SetWordToUI(int, unsigned short*, QByteArray*, int) {}
void GetBitFromUC(QByteArray&, unsigned char*, int, int) {}
void GetBitFromUS(QByteArray&, unsigned short*, int, int) {}
void GetWordFromUS(QByteArray&, unsigned short*, int, int) {}
void GetWordFromUI(QByteArray&, unsigned short*, int, int) {}
void WriteDataToLocal(RW_VAR*) {}
int GetRegisterData(QString*, int, QString*, int, QByteArray*, int) { return 0; }
int SetRegisterData(QString*, int, QString*, int, QByteArray*, int, int, int) { return 0; }
