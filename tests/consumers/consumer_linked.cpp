// SPDX-License-Identifier: MIT
// A host linked to the installed library (through its CMake package or its
// pkg-config module).
#include "exchanges.h"

int main() {
    const consumer::Api api{&SetComInfo,     &RegistCallBackFuncIntf, &ComCommunication,
                            &DataCom,        &AddListOnceReadVar,     &ReCreatReadVarList,
                            &AddListReadVar, &GetRegisterData,        &SetRegisterData};
    return consumer::run(api, CONSUMER_NAME);
}
