// Setup exports, address parsing, the request lists and the read-list rebuilding.
#include "morvatic.h"

void SetComInfo(ComInfo* info)
{
    info->resetWord1 = 0;
    PLC_driver.settings = info;
    info->resetWord2 = 0;
}

void RegistCallBackFuncIntf(CallBackFunc callback, int32_t context)
{
    PLC_driver.callbackContext = context;
    PLC_driver.callback = callback;
}

void FlashLocalRegister(int32_t lb, int32_t lw, int32_t rwi)
{
    LB = lb;
    LW = lw;
    RWI = rwi;
}

int QueryFinishFlag() { return 1; }

int BlockSizeOrOne(const ComInfo* info) { return info->blockSize < 1 ? 1 : info->blockSize; }

int StringAddressToInt(int, QString) { return -1; }
int PLCAddressChangeIntef(int area, QString* text) { return StringAddressToInt(area, *text); }
int AddListReadVar(RW_VAR*) { return 0; }
int AppendReadVar(RW_VAR*) { return 0; }
int AddListWriteVar(RW_VAR*, int) { return 0; }
int AddListOnceReadVar(RW_VAR*, int) { return 0; }
int ReCreatReadVarList(QList<VarDesc>*) { return 0; }
void WhetherGroup(int, int, RW_VAR*, QList<RW_VAR>*) {}
void Bubble_Sort(QList<RW_VAR>*) {}
int WordVarReCreat(QList<RW_VAR>*, int, int index) { return index; }
int BitVarReCreat(QList<RW_VAR>*, int, int index) { return index; }
int ByteVarReCreat(QList<RW_VAR>*, int, int index) { return index; }
