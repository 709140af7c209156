// SPDX-License-Identifier: MIT
// The ten area types of the PLC's memory and how each maps onto Modbus.
//
// Every question about an area type (bit or word, function codes, whether it
// can be written, its address offset on the wire, the size of its
// single-station cache) is answered from this one table. Hosts may include
// it too. Area types 0 to 4 hold bits, 5 to 9 hold 16-bit words.
#pragma once

namespace os350 {

// Modbus function codes the driver sends.
enum FunctionCode : int {
    NoFunction = 0,
    ReadCoils = 1,
    ReadDiscreteInputs = 2,
    ReadHoldingRegisters = 3,
    WriteSingleCoil = 5,
    WriteSingleRegister = 6,
    WriteMultipleRegisters = 16,
};

struct AreaInfo {
    bool bits;                      // bits (else 16-bit words)
    FunctionCode readFunction;      // function of a read request
    FunctionCode writeFunction;     // one bit or one word; NoFunction: not writable
    FunctionCode writeManyFunction; // several words; NoFunction for bits
    int addressOffset;              // added to the item's address on the wire
    int cacheSize;                  // single-station cache: bytes of 8 bits, or words

    constexpr bool writable() const { return writeFunction != NoFunction; }
};

constexpr int areaTypeCount = 10;

constexpr AreaInfo areaTable[areaTypeCount] = {
    {true, ReadDiscreteInputs, NoFunction, NoFunction, 0, 16},
    {true, ReadCoils, WriteSingleCoil, NoFunction, 0, 16},
    {true, ReadCoils, WriteSingleCoil, NoFunction, 2000, 128},
    {true, ReadDiscreteInputs, NoFunction, NoFunction, 2000, 32},
    {true, ReadCoils, WriteSingleCoil, NoFunction, 7000, 32},
    {false, ReadHoldingRegisters, NoFunction, NoFunction, 0, 32},
    {false, ReadHoldingRegisters, WriteSingleRegister, WriteMultipleRegisters, 8000, 32},
    {false, ReadHoldingRegisters, WriteSingleRegister, WriteMultipleRegisters, 0, 1024},
    {false, ReadHoldingRegisters, NoFunction, NoFunction, 2000, 256},
    {false, ReadHoldingRegisters, WriteSingleRegister, WriteMultipleRegisters, 5000, 256},
};

// Whether `areaType` is one of the ten.
constexpr bool isAreaType(int areaType) {
    return areaType >= 0 && areaType < areaTypeCount;
}

// The table entry of an area type, or null for any other value.
constexpr const AreaInfo *areaInfo(int areaType) {
    return isAreaType(areaType) ? &areaTable[areaType] : nullptr;
}

constexpr bool isBitArea(int areaType) {
    return isAreaType(areaType) && areaTable[areaType].bits;
}

constexpr bool isWordArea(int areaType) {
    return isAreaType(areaType) && !areaTable[areaType].bits;
}

// Whether requests can write the area.
constexpr bool isWritableArea(int areaType) {
    return isAreaType(areaType) && areaTable[areaType].writable();
}

static_assert(isBitArea(4) && isWordArea(5) && !isBitArea(10) && !isWordArea(-1),
              "areas 0 to 4 hold bits, 5 to 9 words");

} // namespace os350
