// Loads the built library at run time, as a host does, resolves every entry
// point by name, and checks from the file's dynamic symbol table that
// nothing else is exported.
#include "driver/entry_points.h"
#include "tests/support/bytes.h"

#include <QtTest>

#include <dlfcn.h>
#include <elf.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace {

const char *const entryPoints[] = {
    "SetComInfo",
    "RegistCallBackFuncIntf",
    "FlashLocalRegister",
    "QueryFinishFlag",
    "PLCAddressChangeIntef",
    "ComCommunication",
    "DataCom",
    "AddListWriteVar",
    "AddListOnceReadVar",
    "ReCreatReadVarList",
    "AddListReadVar",
    "GetRegisterData",
    "SetRegisterData",
};

// The driver class's constructor, complete-object and base-object forms.
const char *const constructors[] = {"_ZN12Ostrel_OS350C1Ev", "_ZN12Ostrel_OS350C2Ev"};

// Defined symbols of default or protected visibility in .dynsym.
template <typename Ehdr, typename Shdr, typename Sym, unsigned char (*bind)(unsigned char)>
std::set<std::string> exportedSymbols(const QByteArray &file) {
    std::set<std::string> names;
    const char *base = file.constData();
    const auto *eh = reinterpret_cast<const Ehdr *>(base);
    const auto *sections = reinterpret_cast<const Shdr *>(base + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM)
            continue;
        const Shdr &strtab = sections[sections[i].sh_link];
        const auto *syms = reinterpret_cast<const Sym *>(base + sections[i].sh_offset);
        const std::size_t n = sections[i].sh_size / sizeof(Sym);
        for (std::size_t k = 0; k < n; ++k) {
            const Sym &s = syms[k];
            const unsigned b = bind(s.st_info);
            if (s.st_shndx == SHN_UNDEF || (b != STB_GLOBAL && b != STB_WEAK))
                continue;
            const unsigned visibility = s.st_other & 0x3;
            if (visibility == STV_HIDDEN || visibility == STV_INTERNAL)
                continue;
            names.insert(base + strtab.sh_offset + s.st_name);
        }
    }
    return names;
}

unsigned char bind32(unsigned char info) {
    return ELF32_ST_BIND(info);
}
unsigned char bind64(unsigned char info) {
    return ELF64_ST_BIND(info);
}

// The library's entry points as the callback below calls them.
struct Api {
    decltype(&AddListWriteVar) addWrite = nullptr;
    decltype(&AddListOnceReadVar) addOnceRead = nullptr;
    decltype(&ReCreatReadVarList) rebuild = nullptr;
    decltype(&AddListReadVar) addRead = nullptr;
    decltype(&SetRegisterData) setData = nullptr;
    decltype(&GetRegisterData) getData = nullptr;
} api;

// Results of the calls the callback makes into the library, in order.
QList<int> insideResults;

void callIntoTheLibrary(int, int, int, int outcome) {
    VarRecord item;
    item.addressText = QStringLiteral("5");
    item.areaType = 7;
    item.count = 1;
    item.station = 1;
    QList<HostVarDesc> list;
    list.append(HostVarDesc{});
    const QString name = QStringLiteral("n"), address = QStringLiteral("5");
    const QByteArray value = QByteArray::fromHex("3412");
    QByteArray out;
    insideResults = {outcome,
                     api.addWrite(&item, 0),
                     api.addOnceRead(&item, 0),
                     api.rebuild(&list),
                     api.addRead(&item),
                     api.setData(&name, 7, &address, 1, &value, 1, 0, 0),
                     api.getData(0, 7, &address, 1, &out, 1)};
}

} // namespace

class ExportsTest : public QObject {
    Q_OBJECT

    void *handle = nullptr;

  private slots:
    void initTestCase() {
        handle = dlopen(OS350_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        QVERIFY2(handle, dlerror());
    }
    void cleanupTestCase() {
        if (handle)
            dlclose(handle);
    }

    void everyEntryPointResolves() {
        for (const char *name : entryPoints)
            QVERIFY2(dlsym(handle, name), name);
        for (const char *name : constructors)
            QVERIFY2(dlsym(handle, name), name);
    }

    void nothingElseIsExported() {
        QFile file(QStringLiteral(OS350_LIBRARY_PATH));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.size() > EI_NIDENT && bytes.startsWith(ELFMAG));
        const std::set<std::string> found =
            bytes.at(EI_CLASS) == ELFCLASS64
                ? exportedSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, bind64>(bytes)
                : exportedSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, bind32>(bytes);
        std::set<std::string> expected(std::begin(entryPoints), std::end(entryPoints));
        expected.insert(std::begin(constructors), std::end(constructors));
        for (const std::string &name : found)
            QVERIFY2(expected.count(name), ("unexpected export " + name).c_str());
        for (const std::string &name : expected)
            QVERIFY2(found.count(name), ("missing export " + name).c_str());
    }

    // The resolved functions are the library's own driver, not a copy.
    void entryPointsAnswer() {
        auto setComInfo = reinterpret_cast<decltype(&SetComInfo)>(dlsym(handle, "SetComInfo"));
        auto query = reinterpret_cast<decltype(&QueryFinishFlag)>(dlsym(handle, "QueryFinishFlag"));
        auto flash =
            reinterpret_cast<decltype(&FlashLocalRegister)>(dlsym(handle, "FlashLocalRegister"));
        auto regist = reinterpret_cast<decltype(&RegistCallBackFuncIntf)>(
            dlsym(handle, "RegistCallBackFuncIntf"));
        auto address = reinterpret_cast<decltype(&PLCAddressChangeIntef)>(
            dlsym(handle, "PLCAddressChangeIntef"));
        QVERIFY(setComInfo && query && flash && regist && address);

        QCOMPARE(query(), 1);
        ComInfo info{};
        info.reserved40 = info.reserved52 = 9;
        QCOMPARE(setComInfo(&info), &info);
        QCOMPARE(info.reserved40 + info.reserved52, 0);
        QCOMPARE(query(), 1);
        QCOMPARE(flash(4, 5, 6), 6);
        QCOMPARE(regist(nullptr, 77), 77);
        const QString text = QStringLiteral("100");
        QCOMPARE(address(0, &text), 99);
        QCOMPARE(address(0, nullptr), -1);
        QCOMPARE(setComInfo(nullptr), nullptr);
    }

    // Through the exported functions: from inside the completion callback the
    // list functions and SetRegisterData with writeMode 2 return 0 at once,
    // and GetRegisterData works.
    void callsFromInsideTheCallback() {
        auto setComInfo = reinterpret_cast<decltype(&SetComInfo)>(dlsym(handle, "SetComInfo"));
        auto regist = reinterpret_cast<decltype(&RegistCallBackFuncIntf)>(
            dlsym(handle, "RegistCallBackFuncIntf"));
        auto next =
            reinterpret_cast<decltype(&ComCommunication)>(dlsym(handle, "ComCommunication"));
        auto dataCom = reinterpret_cast<decltype(&DataCom)>(dlsym(handle, "DataCom"));
        api.addWrite =
            reinterpret_cast<decltype(&AddListWriteVar)>(dlsym(handle, "AddListWriteVar"));
        api.addOnceRead =
            reinterpret_cast<decltype(&AddListOnceReadVar)>(dlsym(handle, "AddListOnceReadVar"));
        api.rebuild =
            reinterpret_cast<decltype(&ReCreatReadVarList)>(dlsym(handle, "ReCreatReadVarList"));
        api.addRead = reinterpret_cast<decltype(&AddListReadVar)>(dlsym(handle, "AddListReadVar"));
        api.setData =
            reinterpret_cast<decltype(&SetRegisterData)>(dlsym(handle, "SetRegisterData"));
        api.getData =
            reinterpret_cast<decltype(&GetRegisterData)>(dlsym(handle, "GetRegisterData"));
        QVERIFY(setComInfo && regist && next && dataCom && api.addWrite && api.addOnceRead &&
                api.rebuild && api.addRead && api.setData && api.getData);

        ComInfo info{};
        info.blockSize = 8;
        info.defaultStation = 1;
        info.writeMode = 2;
        setComInfo(&info);
        QCOMPARE(regist(callIntoTheLibrary, 0), 0);
        VarRecord once;
        once.addressText = QStringLiteral("1");
        once.areaType = 7;
        once.count = 1;
        QCOMPARE(api.addOnceRead(&once, 0), 1);

        // The exchange on a thread of its own, so that a hang fails the run.
        int status = -1;
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        std::thread exchange([&] {
            RequestRecord *request = next();
            if (request) {
                const QByteArray reply =
                    os350test::bytes::withCrc(QByteArray::fromHex("010302002a"));
                status = dataCom(&reply, int(reply.size()))->status;
            }
            done.set_value();
        });
        if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            qFatal("the exchange did not return: a call from the callback hung");
        exchange.join();
        regist(nullptr, 0);
        setComInfo(nullptr);

        QCOMPARE(status, 1);
        QCOMPARE(insideResults, QList<int>({1, 0, 0, 0, 0, 0, 1}));
    }
};

QTEST_APPLESS_MAIN(ExportsTest)
#include "tst_exports.moc"
