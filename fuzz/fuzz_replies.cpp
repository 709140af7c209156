// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary reply bytes and lengths for the requests of one
// item, over several exchanges, under settings the input chooses.
#include "fuzz/fuzz_support.h"

#include <memory>

namespace {

void noteOutcome(int, int, int, int outcome) {
    if (outcome != 1 && outcome != 2)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    auto driver = std::make_unique<Ostrel_OS350>();
    ComInfo info{};
    info.encapsulated = in.flag();
    info.multiStation = in.flag();
    info.blockSize = int(in.u8() % 130) - 2;
    info.retryLimit = in.u8() % 4;
    info.linkId = in.u8() % 3;
    info.defaultStation = in.u8() % 4;
    info.writeMode = 2;
    driver->setComInfo(&info);
    driver->registCallBackFuncIntf(noteOutcome, 0);

    VarRecord item = fuzz::makeItem(in, 64, false);
    switch (in.u8() % 3) {
    case 0:
        if (item.operation)
            driver->addListWriteVar(&item, 1);
        else
            driver->addListReadVar(&item);
        break;
    case 1:
        driver->addListOnceReadVar(&item, in.u8() & 1);
        break;
    default:
        driver->addListReadVar(&item);
        break;
    }

    fuzz::AreaShadow shadow;
    for (int exchange = 0; exchange < 12 && !in.empty(); ++exchange) {
        if (in.u8() % 4 == 0)
            info.linkId = in.u8() % 3;
        shadow.take(*driver);
        RequestRecord *request = driver->comCommunication();
        fuzz::checkRequest(request);
        const int area = request ? request->item.areaType : item.areaType;
        shadow.check(*driver, area);

        // A reply of the expected length with a good CRC now and then, so that
        // the decoder sees payloads; otherwise anything.
        QByteArray reply = in.bytes(255);
        int length = reply.size();
        const std::uint8_t mode = in.u8();
        if (mode % 3 == 0 && request) {
            reply = fuzz::withGoodCrc(reply, *request);
            length = reply.size();
        } else if (mode % 3 == 1) {
            length = in.number();
        }
        shadow.take(*driver);
        const bool nullReply = mode == 0xFF;
        VarRecord *result = driver->dataCom(nullReply ? nullptr : &reply, length);
        fuzz::checkResult(result);
        shadow.check(*driver, area);
        if (driver->writeList.size() > 1 || driver->onceReadList.size() > 1024)
            std::abort();
    }
    return 0;
}
