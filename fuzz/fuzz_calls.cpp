// SPDX-License-Identifier: MIT
// Fuzz target: the input is a sequence of calls to every entry point with
// arbitrary arguments, settings changed between calls, and exchanges
// answered from the input.
#include "fuzz/fuzz_support.h"
#include "lists/address_text.h"

#include <memory>

namespace {

// Counts callbacks across the whole process, since no input resets it; the count picks which call
// callFromInside tries next.
int callbacks = 0;
// The driver being fuzzed, for the callback's own calls into it.
Ostrel_OS350 *current = nullptr;

// From inside the callback the calls that need the list lock are refused
// (they would wait for it forever); the callback tries one of them.
void callFromInside(Ostrel_OS350 &d) {
    // One well-formed item, list and value set serve all the attempts below, so malformed
    // arguments are not what gets a call refused.
    VarRecord item;
    item.addressText = QStringLiteral("1");
    item.count = 1;
    const QString name = QStringLiteral("w"), address = QStringLiteral("1");
    const QByteArray values(2, '\1');
    QList<HostVarDesc> list;
    list.append(HostVarDesc{});
    // Taken before the attempt, so that a call which reports refusal but still queues or drops
    // something shows up as a changed length. Contents are not compared.
    const std::size_t lengths[] = {std::size_t(d.writeList.size()),
                                   std::size_t(d.onceReadList.size()),
                                   std::size_t(d.readList.size())};
    bool refused = false;
    // record() increments the counter first, so the first callback arrives with 1 and takes case
    // 1. The parity follows from the case: multiples of 6 are even, so case 0 passes 0, while 1, 7
    // and 13 are odd, so case 1 passes 1.
    switch (callbacks % 6) {
    case 0:
        refused = d.addListWriteVar(&item, callbacks & 1) == 0;
        break;
    case 1:
        refused = d.addListOnceReadVar(&item, callbacks & 1) == 0;
        break;
    case 2:
        refused = d.reCreatReadVarList(&list) == 0;
        break;
    case 3:
        refused = d.addListReadVar(&item) == 0;
        break;
    case 4:
        refused = d.comCommunication() == nullptr;
        break;
    default:
        // Only writeMode 2 queues (any other stores into the cache).
        if (d.comInfo && d.comInfo->writeMode == 2)
            refused = d.setRegisterData(&name, 7, &address, 1, &values, 1, 0, 0) == 0;
        else
            refused = d.addListWriteVar(&item, 0) == 0;
        break;
    }
    // A call that was let through is as much a failure as a refused one that altered a list;
    // abort() is how the fuzzer learns of either.
    if (!refused || lengths[0] != std::size_t(d.writeList.size()) ||
        lengths[1] != std::size_t(d.onceReadList.size()) ||
        lengths[2] != std::size_t(d.readList.size()))
        std::abort();
}

// The callback registered with the driver. It accepts only outcomes 1 and 2, and calls back into
// the driver while that driver is still inside its own call.
void record(int, int, int, int outcome) {
    if (outcome != 1 && outcome != 2)
        std::abort();
    ++callbacks;
    if (current)
        callFromInside(*current);
}

VarRecord makeItem(fuzz::Input &in) {
    return fuzz::makeItem(in, 40, true);
}

// Changes one setting of a block in place, without a new setComInfo call. An odd first byte draws
// from number(), with its edge values such as -1 and 0x7FFFFFFF; an even one gives 0 to 4. A
// further byte then picks the field.
void setField(ComInfo &info, fuzz::Input &in) {
    const int value = in.u8() % 2 ? in.number() : int(in.u8() % 5);
    switch (in.u8() % 9) {
    case 0:
        info.blockSize = value;
        break;
    case 1:
        info.defaultStation = value;
        break;
    case 2:
        info.retryLimit = value;
        break;
    case 3:
        info.multiStation = value;
        break;
    case 4:
        info.encapsulated = value;
        break;
    case 5:
        info.linkId = value;
        break;
    case 6:
        info.writeMode = value;
        break;
    case 7:
        info.framesPerRequest = value;
        break;
    default:
        info.callbackArg = value;
        break;
    }
}

// A merging add never takes a list past 1024 items (direct appends may).
void checkMergingAdd(int before, int after) {
    // A list already above the limit may stay there but not grow: from 1000 items up to 1024 is
    // accepted, from 1500 at most 1500.
    if (after > std::max(before, 1024))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    auto driver = std::make_unique<Ostrel_OS350>();
    // Must be set before a callback can run, otherwise record() skips its calls into the driver.
    current = driver.get();
    ComInfo blocks[2]{};
    for (ComInfo &info : blocks) {
        info.blockSize = 4;
        info.writeMode = 2;
        info.defaultStation = 1;
    }
    fuzz::AreaShadow shadow;
    // Input yields zeros once used up, so the loop stops there instead of repeating case 0; 64
    // steps bound the time spent on a long input.
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        shadow.take(*driver);
        // Each step starts from a fresh copy of the areas, and the check after the switch lets
        // only area `allowed` differ. The value -1 matches none of the areas 0 to 9, so by default
        // nothing may change.
        int allowed = -1;
        // Values 11 to 15 fall to the default, so 5 of the 16 choices run a request and its reply.
        switch (in.u8() % 16) {
        case 0: {
            const std::uint8_t which = in.u8() % 3;
            driver->setComInfo(which == 2 ? nullptr : &blocks[which]);
            break;
        }
        case 1:
            setField(blocks[in.u8() % 2], in);
            break;
        case 2:
            driver->registCallBackFuncIntf(in.flag() ? record : nullptr, in.number());
            break;
        case 3:
            driver->flashLocalRegister(in.number(), in.number(), in.number());
            // This call may alter any area and the flash arguments, so the shadow is taken again;
            // otherwise the check at the end of the step would abort on a legitimate change.
            shadow.take(*driver);
            break;
        case 4:
            os350::addressFromText(in.text());
            break;
        case 5: {
            const VarRecord item = makeItem(in);
            const int direct = in.u8() % 3;
            const int before = int(driver->writeList.size());
            driver->addListWriteVar(&item, direct);
            // Only direct == 1 is a plain append, which may pass the limit; 0 and 2 are both held
            // to it.
            if (direct != 1)
                checkMergingAdd(before, int(driver->writeList.size()));
            break;
        }
        case 6: {
            VarRecord item = makeItem(in);
            const int direct = in.u8() % 3;
            const int before = int(driver->onceReadList.size());
            driver->addListOnceReadVar(in.u8() % 16 ? &item : nullptr, direct);
            if (direct != 1)
                checkMergingAdd(before, int(driver->onceReadList.size()));
            break;
        }
        case 7: {
            QList<HostVarDesc> list;
            const int n = in.u8() % 24;
            for (int i = 0; i < n; ++i) {
                HostVarDesc d{};
                // Reaches 11, two past the last area (9), so unknown area types are tried as well.
                d.areaType = in.u8() % 12;
                d.station = in.u8() % 4;
                d.addressText = in.text();
                d.count = in.number();
                list.append(d);
            }
            driver->reCreatReadVarList(in.u8() % 16 ? &list : nullptr);
            break;
        }
        case 8: {
            const VarRecord item = makeItem(in);
            driver->addListReadVar(&item);
            break;
        }
        case 9: {
            QByteArray out = in.bytes(8);
            const QString address = in.text();
            // `allowed` stays -1 here: a read must leave the cache as it was, even for areas -2,
            // -1, 10 and 11 or a null output.
            driver->getRegisterData(int(in.u8() % 14) - 2, &address, in.u8() % 4,
                                    in.u8() % 16 ? &out : nullptr, in.number());
            break;
        }
        case 10: {
            const QString name = QStringLiteral("w");
            const QString address = in.text();
            const QByteArray values = in.bytes(40);
            // The written area may change at once, because write modes other than 2 store straight
            // into the cache. An area outside 0 to 9 matches nothing in the check, so such a write
            // must change nothing.
            allowed = int(in.u8() % 14) - 2;
            const int before = int(driver->writeList.size());
            driver->setRegisterData(&name, allowed, &address, in.u8() % 4, &values, in.number(),
                                    in.number(), in.number());
            checkMergingAdd(before, int(driver->writeList.size()));
            break;
        }
        default: {
            // A write that gets no frame still stores its values.
            const int headWrite =
                driver->writeList.isEmpty() ? -1 : driver->writeList.first().areaType;
            RequestRecord *request = driver->comCommunication();
            fuzz::checkRequest(request);
            if (!request) {
                allowed = headWrite;
                break;
            }
            allowed = request->item.areaType;
            // Checks the building of the request by itself. The shadow is taken again before
            // dataCom(), so a change made by the reply is not confused with one made here.
            shadow.check(*driver, allowed);
            QByteArray reply = in.bytes(64);
            int length = reply.size();
            const std::uint8_t mode = in.u8();
            // Even modes give a reply of the expected length with a valid CRC. Mode 1, 5, 9 and so
            // on keep the raw bytes but claim an arbitrary length, possibly negative or longer
            // than the buffer. Mode 3, 7 and so on pass the raw bytes with their true length.
            if (mode % 2 == 0) {
                reply = fuzz::withGoodCrc(reply, *request);
                length = reply.size();
            } else if (mode % 4 == 1) {
                length = in.number();
            }
            shadow.take(*driver);
            fuzz::checkResult(driver->dataCom(&reply, length));
            break;
        }
        }
        shadow.check(*driver, allowed);
    }
    // The driver is destroyed on return; clearing the pointer keeps a later callback from reaching
    // a dead object.
    current = nullptr;
    return 0;
}
