// SPDX-License-Identifier: MIT
// A host that loads the installed library at run time by path (or, without
// an argument, by its SONAME through the loader's search path) and resolves
// the entry points by name. It needs the headers only.
#include "exchanges.h"

#include <dlfcn.h>

template <typename F> bool resolve(void *handle, const char *name, F *f) {
    *f = reinterpret_cast<F>(dlsym(handle, name));
    if (!*f)
        std::fprintf(stderr, "entry point %s not found\n", name);
    return *f != nullptr;
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : OS350_LIBRARY_SONAME;
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    consumer::Api api{};
    if (!resolve(handle, "SetComInfo", &api.setComInfo) ||
        !resolve(handle, "RegistCallBackFuncIntf", &api.registCallBackFuncIntf) ||
        !resolve(handle, "ComCommunication", &api.comCommunication) ||
        !resolve(handle, "DataCom", &api.dataCom) ||
        !resolve(handle, "AddListOnceReadVar", &api.addListOnceReadVar) ||
        !resolve(handle, "ReCreatReadVarList", &api.reCreatReadVarList) ||
        !resolve(handle, "AddListReadVar", &api.addListReadVar) ||
        !resolve(handle, "GetRegisterData", &api.getRegisterData) ||
        !resolve(handle, "SetRegisterData", &api.setRegisterData))
        return 1;
    // The library stays loaded: the driver's records must outlive our use.
    return consumer::run(api, "dlopen");
}
