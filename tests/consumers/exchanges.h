// SPDX-License-Identifier: MIT
// A few exchanges with canned replies, driven through a table of entry
// points: the consumers of the installed library (linked through CMake or
// pkg-config, or loaded at run time) all run the same. Uses only the public
// headers, from the include folder the package gives.
#pragma once

#include <entry_points.h>
#include <os350_version.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <cstdio>

namespace consumer {

struct Api {
    decltype(&SetComInfo) setComInfo;
    decltype(&RegistCallBackFuncIntf) registCallBackFuncIntf;
    decltype(&ComCommunication) comCommunication;
    decltype(&DataCom) dataCom;
    decltype(&AddListOnceReadVar) addListOnceReadVar;
    decltype(&ReCreatReadVarList) reCreatReadVarList;
    decltype(&AddListReadVar) addListReadVar;
    decltype(&GetRegisterData) getRegisterData;
    decltype(&SetRegisterData) setRegisterData;
};

// Modbus CRC-16 (polynomial 0xA001 reflected, start 0xFFFF), low byte first.
inline QByteArray withCrc(QByteArray frame) {
    std::uint16_t crc = 0xFFFF;
    for (char c : frame) {
        crc ^= std::uint8_t(c);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
    }
    frame.append(char(crc & 0xFF));
    frame.append(char(crc >> 8));
    return frame;
}

inline QByteArray bytes(std::initializer_list<int> list) {
    QByteArray b;
    for (int x : list)
        b.append(char(x));
    return b;
}

inline int failures = 0;
inline int onceOutcome = 0;

inline void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

inline void onceReadDone(int callbackArg, int hostKey, int hostSubKey, int outcome) {
    check(callbackArg == 77 && hostKey == 5 && hostSubKey == 6, "callback arguments");
    onceOutcome = outcome;
}

// One request/reply exchange: checks the request frame, hands over the
// reply and returns the result code.
inline int exchange(const Api &api, const QByteArray &frame, const QByteArray &reply,
                    const char *what) {
    RequestRecord *request = api.comCommunication();
    check(request != nullptr, what);
    if (!request)
        return -1;
    check(request->frame == withCrc(frame), what);
    check(request->frameLength == request->frame.size(), what);
    return api.dataCom(&reply, int(reply.size()))->status;
}

inline QByteArray cached(const Api &api, int area, const char *address, int count) {
    const QString text = QString::fromLatin1(address);
    QByteArray out;
    check(api.getRegisterData(0, area, &text, 1, &out, count) == 1, "GetRegisterData");
    return out;
}

// Polls four holding registers, reads a wrong and a good reply, writes one
// register, reads it back, and reads one register once. Returns 0 when all
// went as the driver documents.
inline int run(const Api &api, const char *who) {
    static ComInfo info{};
    info.blockSize = 32;
    info.defaultStation = 1;
    info.retryLimit = 1;
    info.writeMode = 2;
    info.callbackArg = 77;
    check(api.setComInfo(&info) == &info, "SetComInfo");
    check(api.registCallBackFuncIntf(&onceReadDone, 9) == 9, "RegistCallBackFuncIntf");

    QList<HostVarDesc> variables;
    HostVarDesc registers{};
    registers.areaType = 7; // holding registers, read with function 3
    registers.addressText = QStringLiteral("1");
    registers.name = QStringLiteral("registers");
    registers.count = 4;
    variables.append(registers);
    check(api.reCreatReadVarList(&variables) == 1, "ReCreatReadVarList");
    VarRecord coils{};
    coils.areaType = 1; // coils, read with function 1
    coils.address = 0;
    coils.count = 1; // one byte of 8 bits
    coils.station = 1;
    check(api.addListReadVar(&coils) == 2, "AddListReadVar");

    const QByteArray readRegisters = bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x04});
    const QByteArray readCoils = bytes({0x01, 0x01, 0x00, 0x00, 0x00, 0x08});
    const QByteArray words =
        withCrc(bytes({0x01, 0x03, 0x08, 0x12, 0x34, 0x00, 0x02, 0x00, 0x03, 0xAB, 0xCD}));
    QByteArray damaged = words;
    damaged[4] = char(0x35);
    check(exchange(api, readRegisters, damaged, "damaged reply") == 0, "a bad CRC is retried");
    check(exchange(api, readRegisters, words, "repeated request") == 1, "good reply");
    check(cached(api, 7, "1", 4) == bytes({0x34, 0x12, 0x02, 0x00, 0x03, 0x00, 0xCD, 0xAB}),
          "cached words, low byte first");
    check(exchange(api, readCoils, withCrc(bytes({0x01, 0x01, 0x01, 0x05})), "coils") == 1,
          "coils reply");
    check(cached(api, 1, "1", 4) == bytes({1, 0, 1, 0}), "cached bits, one byte each");

    // A write of register 2, queued with writeMode 2 and served first.
    const QString name = QStringLiteral("setpoint"), address = QStringLiteral("2");
    const QByteArray value = bytes({0x63, 0x00});
    check(api.setRegisterData(&name, 7, &address, 1, &value, 1, 1, 0) == 1, "SetRegisterData");
    const QByteArray write = bytes({0x01, 0x06, 0x00, 0x01, 0x00, 0x63});
    check(exchange(api, write, withCrc(write), "write") == 1, "write confirmed");
    const QByteArray readBack =
        withCrc(bytes({0x01, 0x03, 0x08, 0x12, 0x34, 0x00, 0x63, 0x00, 0x03, 0xAB, 0xCD}));
    check(exchange(api, readRegisters, readBack, "read back") == 1, "read back");
    check(cached(api, 7, "2", 1) == bytes({0x63, 0x00}), "written value read back");

    // A one-off read of register 3 reports through the callback.
    VarRecord once{};
    once.addressText = QStringLiteral("3");
    once.areaType = 7;
    once.count = 1;
    once.station = 1;
    once.hostKey = 5;
    once.hostSubKey = 6;
    check(api.addListOnceReadVar(&once, 0) == 1, "AddListOnceReadVar");
    check(exchange(api, bytes({0x01, 0x03, 0x00, 0x02, 0x00, 0x01}),
                   withCrc(bytes({0x01, 0x03, 0x02, 0x00, 0x2A})), "once-read") == 1,
          "once-read reply");
    check(onceOutcome == 1, "once-read callback outcome 1");
    check(cached(api, 7, "3", 1) == bytes({0x2A, 0x00}), "once-read value");

    if (failures)
        std::fprintf(stderr, "%s: %d check(s) failed\n", who, failures);
    else
        std::printf("%s: ostrel_os350 %s for Qt %d, 7 exchanges as documented\n", who,
                    OS350_VERSION_STRING, OS350_QT_MAJOR);
    return failures ? 1 : 0;
}

} // namespace consumer
