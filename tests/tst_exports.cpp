// SPDX-License-Identifier: MIT
// Loads the built library at run time, as a host does, resolves every entry
// point by name, and checks from the file's own export table (the dynamic
// symbol table of an ELF library, the export directory of a Windows DLL)
// that nothing else is exported. On 32-bit x86 it also checks that every
// entry point leaves the stack to its caller (cdecl).
#include "driver/entry_points.h"
#include "tests/support/bytes.h"
#include "tests/support/library_loader.h"

#include <QtTest>

#if !defined(_WIN32)
#include <elf.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <type_traits>

// The function pointer types of the header are the types of the functions,
// calling convention included (checked in the Windows build too).
static_assert(std::is_same<decltype(&SetComInfo), OS350SetComInfoFn>::value, "SetComInfo");
static_assert(std::is_same<decltype(&RegistCallBackFuncIntf), OS350RegistCallBackFuncIntfFn>::value,
              "RegistCallBackFuncIntf");
static_assert(std::is_same<decltype(&FlashLocalRegister), OS350FlashLocalRegisterFn>::value,
              "FlashLocalRegister");
static_assert(std::is_same<decltype(&QueryFinishFlag), OS350QueryFinishFlagFn>::value,
              "QueryFinishFlag");
static_assert(std::is_same<decltype(&PLCAddressChangeIntef), OS350PLCAddressChangeIntefFn>::value,
              "PLCAddressChangeIntef");
static_assert(std::is_same<decltype(&ComCommunication), OS350ComCommunicationFn>::value,
              "ComCommunication");
static_assert(std::is_same<decltype(&DataCom), OS350DataComFn>::value, "DataCom");
static_assert(std::is_same<decltype(&AddListWriteVar), OS350AddListWriteVarFn>::value,
              "AddListWriteVar");
static_assert(std::is_same<decltype(&AddListOnceReadVar), OS350AddListOnceReadVarFn>::value,
              "AddListOnceReadVar");
static_assert(std::is_same<decltype(&ReCreatReadVarList), OS350ReCreatReadVarListFn>::value,
              "ReCreatReadVarList");
static_assert(std::is_same<decltype(&AddListReadVar), OS350AddListReadVarFn>::value,
              "AddListReadVar");
static_assert(std::is_same<decltype(&GetRegisterData), OS350GetRegisterDataFn>::value,
              "GetRegisterData");
static_assert(std::is_same<decltype(&SetRegisterData), OS350SetRegisterDataFn>::value,
              "SetRegisterData");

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

// The driver class's constructor under the compiler's C++ name mangling.
// GCC and Clang (also for MinGW) export the complete-object and base-object
// forms; MSVC has one form.
#if defined(_MSC_VER) && defined(_M_IX86)
const char *const constructors[] = {"??0Ostrel_OS350@@QAE@XZ"};
#elif defined(_MSC_VER)
const char *const constructors[] = {"??0Ostrel_OS350@@QEAA@XZ"};
#else
const char *const constructors[] = {"_ZN12Ostrel_OS350C1Ev", "_ZN12Ostrel_OS350C2Ev"};
#endif

std::set<std::string> expectedExports() {
    std::set<std::string> expected(std::begin(entryPoints), std::end(entryPoints));
    expected.insert(std::begin(constructors), std::end(constructors));
    return expected;
}

#if defined(_WIN32)

// Little-endian fields of a file read into memory, with bounds checks: a
// read outside the file fails the parse instead of reading past the buffer.
class FileView {
  public:
    explicit FileView(const QByteArray &bytes) : bytes(bytes) {}
    bool fits(std::uint32_t offset, std::uint32_t size) const {
        return offset <= std::uint32_t(bytes.size()) &&
               size <= std::uint32_t(bytes.size()) - offset;
    }
    std::uint32_t u16(std::uint32_t offset) { return read(offset, 2); }
    std::uint32_t u32(std::uint32_t offset) { return read(offset, 4); }
    // A NUL-terminated string at `offset`; empty and !ok when it runs off
    // the end.
    std::string text(std::uint32_t offset) {
        if (!fits(offset, 1)) {
            ok = false;
            return {};
        }
        const char *start = bytes.constData() + offset;
        const void *end = std::memchr(start, 0, std::size_t(bytes.size()) - offset);
        if (!end) {
            ok = false;
            return {};
        }
        return std::string(start, static_cast<const char *>(end));
    }
    bool ok = true;

  private:
    std::uint32_t read(std::uint32_t offset, int width) {
        if (!fits(offset, std::uint32_t(width))) {
            ok = false;
            return 0;
        }
        std::uint32_t value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = value << 8 | std::uint8_t(bytes.at(int(offset) + i));
        return value;
    }
    const QByteArray &bytes;
};

struct PeExports {
    unsigned machine = 0;            // COFF machine type: 0x14c for 32-bit x86
    std::uint32_t functionCount = 0; // entries in the export address table
    std::set<std::string> names;     // exported names
    QByteArray error;
};

// Reads the export directory of a PE image (DLL) file.
PeExports peExports(const QByteArray &bytes) {
    PeExports out;
    FileView file(bytes);
    if (file.u16(0) != 0x5A4D) { // "MZ"
        out.error = "no MZ header";
        return out;
    }
    const std::uint32_t pe = file.u32(0x3C);
    if (file.u32(pe) != 0x00004550) { // "PE\0\0"
        out.error = "no PE signature";
        return out;
    }
    const std::uint32_t coff = pe + 4;
    out.machine = file.u16(coff);
    const std::uint32_t sectionCount = file.u16(coff + 2);
    const std::uint32_t optionalSize = file.u16(coff + 16);
    const std::uint32_t optional = coff + 20;
    const std::uint32_t magic = file.u16(optional);
    // Data directory 0 is the export table: after 96 bytes of the PE32
    // optional header, 112 of PE32+.
    const std::uint32_t directories = optional + (magic == 0x20B ? 112 : 96);
    const std::uint32_t exportRva = file.u32(directories);
    const std::uint32_t sections = optional + optionalSize;
    if (!file.ok || (magic != 0x10B && magic != 0x20B)) {
        out.error = "bad optional header";
        return out;
    }
    if (exportRva == 0) {
        out.error = "no export directory";
        return out;
    }

    // Relative virtual address to file offset through the section table.
    auto offsetOf = [&](std::uint32_t rva, std::uint32_t *offset) {
        for (std::uint32_t i = 0; i < sectionCount; ++i) {
            const std::uint32_t header = sections + 40 * i;
            const std::uint32_t virtualSize = file.u32(header + 8);
            const std::uint32_t address = file.u32(header + 12);
            const std::uint32_t rawSize = file.u32(header + 16);
            const std::uint32_t raw = file.u32(header + 20);
            const std::uint32_t size = virtualSize > rawSize ? virtualSize : rawSize;
            if (rva >= address && rva - address < size) {
                *offset = raw + (rva - address);
                return file.ok;
            }
        }
        return false;
    };

    std::uint32_t directory = 0;
    if (!offsetOf(exportRva, &directory)) {
        out.error = "export directory outside every section";
        return out;
    }
    out.functionCount = file.u32(directory + 20);
    const std::uint32_t nameCount = file.u32(directory + 24);
    std::uint32_t names = 0;
    if (nameCount > 0 && !offsetOf(file.u32(directory + 32), &names)) {
        out.error = "name table outside every section";
        return out;
    }
    for (std::uint32_t i = 0; i < nameCount && file.ok; ++i) {
        std::uint32_t name = 0;
        if (!offsetOf(file.u32(names + 4 * i), &name)) {
            out.error = "name outside every section";
            return out;
        }
        out.names.insert(file.text(name));
    }
    if (!file.ok)
        out.error = "export table runs past the end of the file";
    return out;
}

#else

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

#endif

#if defined(__i386__) && defined(__GNUC__)
#define OS350_CHECK_STACK_CLEANUP 1

// Calls `function` with `count` zero arguments on a 16-byte aligned stack
// and returns how many bytes of them it removed from the stack itself: 0
// for a caller-cleans (cdecl) function, 4 * count for a callee-cleans
// (stdcall) one.
__attribute__((noinline)) int bytesPoppedByCallee(void *function, int count) {
    int frame = (4 * count + 15) & ~15;
    asm volatile("movl %%esp, %%esi\n\t" // the stack pointer to restore
                 "andl $-16, %%esp\n\t"
                 "subl %%eax, %%esp\n\t"
                 "movl %%esp, %%edi\n\t"
                 "xorl %%eax, %%eax\n\t"
                 "rep stosl\n\t"         // the arguments: `count` zeros
                 "movl %%esp, %%edi\n\t" // the stack pointer at the call
                 "call *%%edx\n\t"
                 "movl %%esp, %%eax\n\t"
                 "subl %%edi, %%eax\n\t"
                 "movl %%esi, %%esp\n\t"
                 : "+a"(frame), "+c"(count), "+d"(function)
                 :
                 : "esi", "edi", "memory", "cc");
    return frame;
}
#endif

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

    os350test::Library *library = nullptr;

    template <typename F> F resolve(const char *name) { return library->function<F>(name); }

  private slots:
    void initTestCase() {
        library = new os350test::Library(OS350_LIBRARY_PATH);
        QVERIFY2(library->isLoaded(), library->errorText().constData());
    }
    void cleanupTestCase() { delete library; }

    void everyEntryPointResolves() {
        for (const char *name : entryPoints)
            QVERIFY2(library->symbol(name), name);
        for (const char *name : constructors)
            QVERIFY2(library->symbol(name), name);
    }

    void nothingElseIsExported() {
        QFile file(QStringLiteral(OS350_LIBRARY_PATH));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
#if defined(_WIN32)
        const PeExports table = peExports(bytes);
        QVERIFY2(table.error.isEmpty(), table.error.constData());
        if (sizeof(void *) == 4)
            QCOMPARE(table.machine, 0x14Cu);
        // No entry is exported by ordinal only: every one has a name.
        QCOMPARE(table.functionCount, std::uint32_t(table.names.size()));
        const std::set<std::string> &found = table.names;
#else
        QVERIFY(bytes.size() > EI_NIDENT && bytes.startsWith(ELFMAG));
        const std::set<std::string> found =
            bytes.at(EI_CLASS) == ELFCLASS64
                ? exportedSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym, bind64>(bytes)
                : exportedSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym, bind32>(bytes);
#endif
        // Exact names: a decorated one (_SetComInfo, SetComInfo@4) is
        // unexpected and leaves the undecorated one missing.
        const std::set<std::string> expected = expectedExports();
        for (const std::string &name : found)
            QVERIFY2(expected.count(name), ("unexpected export " + name).c_str());
        for (const std::string &name : expected)
            QVERIFY2(found.count(name), ("missing export " + name).c_str());
    }

    // Every entry point, called with null or zero arguments (which each
    // refuses), returns with the arguments still on the stack.
    void entryPointsLeaveTheStackToTheCaller_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("arguments");
        QTest::newRow("SetComInfo") << QByteArray("SetComInfo") << 1;
        QTest::newRow("RegistCallBackFuncIntf") << QByteArray("RegistCallBackFuncIntf") << 2;
        QTest::newRow("FlashLocalRegister") << QByteArray("FlashLocalRegister") << 3;
        QTest::newRow("QueryFinishFlag") << QByteArray("QueryFinishFlag") << 0;
        QTest::newRow("PLCAddressChangeIntef") << QByteArray("PLCAddressChangeIntef") << 2;
        QTest::newRow("ComCommunication") << QByteArray("ComCommunication") << 0;
        QTest::newRow("DataCom") << QByteArray("DataCom") << 2;
        QTest::newRow("AddListWriteVar") << QByteArray("AddListWriteVar") << 2;
        QTest::newRow("AddListOnceReadVar") << QByteArray("AddListOnceReadVar") << 2;
        QTest::newRow("ReCreatReadVarList") << QByteArray("ReCreatReadVarList") << 1;
        QTest::newRow("AddListReadVar") << QByteArray("AddListReadVar") << 1;
        QTest::newRow("GetRegisterData") << QByteArray("GetRegisterData") << 6;
        QTest::newRow("SetRegisterData") << QByteArray("SetRegisterData") << 8;
    }
    void entryPointsLeaveTheStackToTheCaller() {
#if defined(OS350_CHECK_STACK_CLEANUP)
        QFETCH(QByteArray, name);
        QFETCH(int, arguments);
        void *function = library->symbol(name.constData());
        QVERIFY2(function, name.constData());
        QCOMPARE(bytesPoppedByCallee(function, arguments), 0);
#else
        QSKIP("one calling convention on this architecture");
#endif
    }

    // The resolved functions are the library's own driver, not a copy.
    void entryPointsAnswer() {
        auto setComInfo = resolve<decltype(&SetComInfo)>("SetComInfo");
        auto query = resolve<decltype(&QueryFinishFlag)>("QueryFinishFlag");
        auto flash = resolve<decltype(&FlashLocalRegister)>("FlashLocalRegister");
        auto regist = resolve<decltype(&RegistCallBackFuncIntf)>("RegistCallBackFuncIntf");
        auto address = resolve<decltype(&PLCAddressChangeIntef)>("PLCAddressChangeIntef");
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
        auto setComInfo = resolve<decltype(&SetComInfo)>("SetComInfo");
        auto regist = resolve<decltype(&RegistCallBackFuncIntf)>("RegistCallBackFuncIntf");
        auto next = resolve<decltype(&ComCommunication)>("ComCommunication");
        auto dataCom = resolve<decltype(&DataCom)>("DataCom");
        api.addWrite = resolve<decltype(&AddListWriteVar)>("AddListWriteVar");
        api.addOnceRead = resolve<decltype(&AddListOnceReadVar)>("AddListOnceReadVar");
        api.rebuild = resolve<decltype(&ReCreatReadVarList)>("ReCreatReadVarList");
        api.addRead = resolve<decltype(&AddListReadVar)>("AddListReadVar");
        api.setData = resolve<decltype(&SetRegisterData)>("SetRegisterData");
        api.getData = resolve<decltype(&GetRegisterData)>("GetRegisterData");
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
