// SPDX-License-Identifier: MIT
#include "simulated/simulated_plc.h"

#include "areas.h"
#include "line/master.h"

#include <modbus.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

namespace os350host {

namespace {

// A partial frame that has seen no byte for this long is complete (for an
// unknown function code) or line noise.
constexpr int frameGapMs = 20;

// Takes the descriptor by reference and leaves it at -1, so a second call on the same field does
// nothing.
void closeFd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Adds the flag to those already set. On the line thread's end of the socket pair it lets the read
// loops in serve() end when the socket is empty instead of blocking.
void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The CRC goes on low byte first, as Modbus RTU wants it: 0x1234 is appended as 34 12.
QByteArray withCrc(QByteArray bytes) {
    const quint16 crc = crc16(bytes);
    bytes.append(char(crc & 0xFF));
    bytes.append(char(crc >> 8));
    return bytes;
}

// High byte first, the opposite order to the CRC: 0x1234 is appended as 12 34.
void appendWord(QByteArray &bytes, int value) {
    bytes.append(char((value >> 8) & 0xFF));
    bytes.append(char(value & 0xFF));
}

} // namespace

// Example: default station 1 and variables naming 3, 1, 0 and 3 give {1, 3}.
QList<int> SimulatedPlc::stationsFor(const QList<HostVariable> &variables, int defaultStation) {
    QList<int> stations;
    if (defaultStation != 0)
        stations.append(defaultStation);
    for (const HostVariable &v : variables)
        if (v.station != 0 && !stations.contains(v.station))
            stations.append(v.station);
    if (stations.isEmpty())
        stations.append(1);
    return stations;
}

// The same value of draws gives the same generator sequence, so a run's faults can be repeated.
SimulatedPlc::SimulatedPlc(const SimulatedPlcOptions &options)
    : options_(options), random_(options.draws) {}

SimulatedPlc::~SimulatedPlc() {
    // The line thread uses the contexts and memories freed below, so it has to be joined first.
    stop();
    for (auto &entry : stations_) {
        // modbus_free() does not close the socket. All contexts share pair_[0], which is closed
        // once further down.
        modbus_free(entry.second.context);
        modbus_mapping_free(entry.second.memory);
    }
    // This is -1 after takeMasterFd(), so a descriptor handed to the caller stays open.
    closeFd(masterFd_);
    closeFd(slaveFd_);
    closeFd(pair_[0]);
    closeFd(pair_[1]);
}

// Everything the line thread uses is built before the thread starts, so no lock is taken here. On
// failure the result is false, error holds the message and no thread is running.
bool SimulatedPlc::start(QString *error) {
    masterFd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    // The slave side can be opened only after the master has been granted and unlocked.
    if (masterFd_ < 0 || ::grantpt(masterFd_) != 0 || ::unlockpt(masterFd_) != 0) {
        *error = QStringLiteral("cannot open a pseudo-terminal: %1")
                     .arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    slaveName_ = QString::fromLocal8Bit(::ptsname(masterFd_));
    // Non-blocking, so that neither run() nor putOnLine() can hang in a read or write; both deal
    // with EAGAIN.
    slaveFd_ = ::open(::ptsname(masterFd_), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slaveFd_ < 0) {
        *error = QStringLiteral("cannot open %1: %2")
                     .arg(slaveName_, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // Raw bytes both ways: no echo, no line editing, no character mapping.
    termios tio{};
    ::tcgetattr(slaveFd_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slaveFd_, TCSANOW, &tio);

    // The pipe lets stop() interrupt a poll that has no timeout. The socket pair carries requests
    // to libmodbus and its replies back.
    if (::pipe(wake_) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_) != 0) {
        *error = QStringLiteral("cannot set up the simulated line");
        return false;
    }
    setNonBlocking(pair_[1]);

    // Modbus addresses have 16 bits, so the size is held to 1 to 65536: 0 becomes 1 and 100000
    // becomes 65536.
    const int size = qBound(1, options_.memorySize, 65536);
    for (int id : options_.stations) {
        // A station listed twice is set up once; a second pass would overwrite the map entry and
        // lose its context and memory.
        if (stations_.count(id))
            continue;
        Station s;
        s.id = id;
        // The context is never connected: requests reach it through the
        // socket pair, one at a time.
        s.context = modbus_new_rtu("/dev/null", 19200, 'N', 8, 1);
        // The last argument leaves out input registers, so a function 4 request gets an exception
        // reply.
        s.memory = modbus_mapping_new(size, size, size, 0);
        if (!s.context || !s.memory) {
            // The station is not in the map yet, so the destructor would not free it. Both calls
            // accept null, whichever allocation failed.
            modbus_free(s.context);
            modbus_mapping_free(s.memory);
            *error = QStringLiteral("cannot set up simulated station %1").arg(id);
            return false;
        }
        modbus_set_slave(s.context, id);
        // Every context uses the same socket. That works because only the line thread calls
        // serve(), one request at a time.
        modbus_set_socket(s.context, pair_[0]);
        // Wait at most 200 ms for a request to begin and, below, 50 ms between its bytes, so a
        // truncated request cannot hold the line thread for good.
        modbus_set_indication_timeout(s.context, 0, 200000);
        modbus_set_byte_timeout(s.context, 0, 50000);
        // libmodbus pauses for the response timeout before some exception
        // replies; keep that short.
        modbus_set_response_timeout(s.context, 0, 1000);
        // Link recovery would make libmodbus close and reopen its connection after an error, and
        // with it the socket all stations share.
        modbus_set_error_recovery(s.context, MODBUS_ERROR_RECOVERY_NONE);
        for (int a = 0; a < size; ++a) {
            s.memory->tab_bits[a] = initialCoil(id, a) ? 1 : 0;
            s.memory->tab_input_bits[a] = initialInput(id, a) ? 1 : 0;
            s.memory->tab_registers[a] = initialHolding(id, a);
        }
        // Presets come after the pattern so that they win, and a later preset wins over an earlier
        // one. Values past the end are cut off: with size 100, three values from address 98 set
        // only 98 and 99.
        for (const SimulatedPlcOptions::Registers &preset : options_.presetRegisters)
            for (int i = 0; i < preset.values.size() && preset.address + i < size; ++i)
                s.memory->tab_registers[preset.address + i] = preset.values.at(i);
        // The map now owns the context and memory through the copied pointers; the destructor
        // frees them.
        stations_[id] = s;
    }
    // From here on the map gains and loses no entries, which is why the line thread may look
    // stations up without the mutex. Code that adds or removes stations later would need a lock
    // there.
    thread_ = std::thread([this] { run(); });
    return true;
}

// Does nothing if the thread never started or was already joined, so it can be called before the
// destructor calls it again.
void SimulatedPlc::stop() {
    if (!thread_.joinable())
        return;
    const char byte = 1;
    // A write interrupted by a signal is tried again: without the byte, an idle run() would stay
    // in poll() and the join would never return.
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    // Closed only after the join, because the thread polls this descriptor until it ends.
    closeFd(wake_[0]);
    closeFd(wake_[1]);
}

int SimulatedPlc::takeMasterFd() {
    const int fd = masterFd_;
    masterFd_ = -1;
    return fd;
}

// Takes no lock itself. The memory accessors call it with mutex_ held, and a std::mutex cannot be
// locked twice by one thread.
const SimulatedPlc::Station *SimulatedPlc::find(int id) const {
    const auto it = stations_.find(id);
    return it == stations_.end() ? nullptr : &it->second;
}

bool SimulatedPlc::coil(int station, int address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Station *s = find(station);
    return s && address >= 0 && address < s->memory->nb_bits && s->memory->tab_bits[address];
}

bool SimulatedPlc::input(int station, int address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Station *s = find(station);
    return s && address >= 0 && address < s->memory->nb_input_bits &&
           s->memory->tab_input_bits[address];
}

// A result of 0 can mean an unknown station, an address out of range or a register that holds 0.
quint16 SimulatedPlc::holding(int station, int address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Station *s = find(station);
    return s && address >= 0 && address < s->memory->nb_registers
               ? s->memory->tab_registers[address]
               : 0;
}

// A write to an unknown station or outside the memory is silently ignored.
void SimulatedPlc::setHolding(int station, int address, quint16 value) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Station *s = find(station);
    if (s && address >= 0 && address < s->memory->nb_registers)
        s->memory->tab_registers[address] = value;
}

void SimulatedPlc::setCoil(int station, int address, bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Station *s = find(station);
    if (s && address >= 0 && address < s->memory->nb_bits)
        s->memory->tab_bits[address] = on ? 1 : 0;
}

// Returns a copy made under the lock, so the figures belong together and do not change afterwards.
SimulatedPlc::Counters SimulatedPlc::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

// A positive result is the length of the whole frame, which may not have arrived yet. -1 means the
// length is not known yet, and 0 that the buffer does not begin with a frame.
int SimulatedPlc::frameLength(const QByteArray &buffer) const {
    if (options_.gateway) {
        if (buffer.isEmpty())
            return -1;
        const int length = quint8(buffer.at(0));
        return length < 22 ? 0 : length; // no frame is shorter than 22 bytes
    }
    if (buffer.size() < 2)
        return -1;
    const int function = quint8(buffer.at(1));
    // Unit, function, two 16-bit fields and the CRC: 1 + 1 + 4 + 2 = 8 bytes.
    if (function >= 1 && function <= 6)
        return 8;
    // Byte 6 counts the data bytes, between 7 bytes of header and 2 of CRC. Writing two registers
    // has 4 there, so the frame is 9 + 4 = 13 bytes.
    if (function == 15 || function == 16)
        return buffer.size() < 7 ? -1 : 9 + quint8(buffer.at(6));
    return -1; // unknown: ended by line silence
}

// Collects bytes until frameLength() finds a full frame or the line falls silent, then handles the
// frame on this same thread. Ends when stop() writes to the wake pipe.
void SimulatedPlc::run() {
    QByteArray buffer;
    bool lineOpen = true;
    for (;;) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {slaveFd_, POLLIN, 0}};
        // With nothing buffered it waits without limit; a partial frame sets the silence timeout.
        // Once the line has closed only the wake pipe is polled, as the closed terminal would make
        // poll() return at once each time.
        const int ready = ::poll(fds, lineOpen ? 2 : 1, buffer.isEmpty() ? -1 : frameGapMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (fds[0].revents)
            return;
        if (ready == 0) {
            // The line fell silent in the middle of a frame.
            if (!options_.gateway && buffer.size() >= 4)
                handleFrame(buffer);
            else {
                std::lock_guard<std::mutex> lock(mutex_);
                ++counters_.rejected;
            }
            buffer.clear();
            continue;
        }
        if (lineOpen && fds[1].revents) {
            char bytes[512];
            const ssize_t n = ::read(slaveFd_, bytes, sizeof bytes);
            if (n > 0)
                buffer.append(bytes, int(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                lineOpen = false; // the master side is closed
        }
        // One read can bring several frames, or the end of one and the start of the next, so
        // frames are taken off until only an incomplete one is left.
        for (;;) {
            const int length = frameLength(buffer);
            if (length < 0 || buffer.size() < length)
                break;
            if (length == 0) { // not a frame start: resynchronise on silence
                buffer.clear();
                break;
            }
            handleFrame(buffer.left(length));
            buffer.remove(0, length);
        }
        // Bytes with an unknown function code that keep coming without a pause would otherwise
        // grow the buffer without end.
        if (buffer.size() > 1024)
            buffer.clear();
    }
}

// In gateway mode unwrap() has three outcomes: a Modbus request to serve, a ready reply to send,
// or neither, which counts as rejected.
void SimulatedPlc::handleFrame(const QByteArray &frame) {
    if (!options_.gateway) {
        handleRtu(frame);
        return;
    }
    int station = 0;
    QByteArray direct;
    const QByteArray request = unwrap(frame, &station, &direct);
    if (request.isEmpty() && direct.isEmpty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.frames;
        ++counters_.rejected;
        return;
    }
    if (!direct.isEmpty()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counters_.frames;
            ++counters_.encapsulated;
        }
        // This path bypasses handleRtu(), so the check for an absent or silent station is made
        // here as well.
        const Station *s = find(station);
        if (!s || isSilent(station)) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counters_.unanswered;
            return;
        }
        putOnLine(direct);
        return;
    }
    {
        // Only the unwrapping is counted here; handleRtu() counts the frame itself.
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.encapsulated;
    }
    handleRtu(request);
}

// Fields used: byte 0 length, 2 operation (0 read, 1 write), 4 station, 5-6 area, 7-10 address,
// 11-12 count, data from 21, checksum last. Multi-byte fields have the high byte first. An empty
// result with directReply also empty means the frame was refused.
QByteArray SimulatedPlc::unwrap(const QByteArray &frame, int *station, QByteArray *directReply) {
    const int length = int(frame.size());
    if (length < 22 || quint8(frame.at(0)) != length)
        return {};
    int sum = 0;
    for (int i = 0; i < length - 1; ++i)
        sum += quint8(frame.at(i));
    // Only the low eight bits of the sum count: a sum of 0x1A3 matches a checksum byte of 0xA3.
    if ((sum & 0xFF) != quint8(frame.at(length - 1)))
        return {};
    auto byte = [&](int i) { return int(quint8(frame.at(i))); };
    const int operation = byte(2);
    *station = byte(4);
    const int area = byte(5) << 8 | byte(6);
    const qint64 address = qint64(quint32(byte(7) << 24 | byte(8) << 16 | byte(9) << 8 | byte(10)));
    const int count = byte(11) << 8 | byte(12);
    const QByteArray data = frame.mid(21, length - 22);
    const os350::AreaInfo *info = os350::areaInfo(area);
    if (!info)
        return {};
    // The sum wraps at 16 bits: address 65530 with an offset of 10 gives 4.
    const int at = int((address + info->addressOffset) & 0xFFFF);
    const bool inputs = info->readFunction == os350::ReadDiscreteInputs;

    QByteArray request;
    request.append(char(*station));
    if (operation == 0) {
        request.append(char(info->readFunction));
        appendWord(request, at);
        // For bit areas the count is in bytes while Modbus counts bits, so 2 becomes 16.
        appendWord(request, info->bits ? count * 8 : count);
        return withCrc(request);
    }
    if (operation != 1)
        return {};
    if (inputs) {
        // Discrete inputs cannot be written.
        QByteArray reply;
        reply.append(char(*station));
        // Function 5 with the top bit set, the form of an exception reply to a single coil write.
        reply.append(char(0x85));
        reply.append(char(MODBUS_EXCEPTION_ILLEGAL_FUNCTION));
        *directReply = withCrc(reply);
        return {};
    }
    if (info->bits) {
        request.append(char(os350::WriteSingleCoil));
        appendWord(request, at);
        // Modbus has just two values for this request, 0xFF00 for on and 0x0000 for off. Only a
        // first data byte of exactly 1 means on.
        appendWord(request, !data.isEmpty() && data.at(0) == 1 ? 0xFF00 : 0x0000);
        return withCrc(request);
    }
    // Words: the host's layout is low byte first.
    auto word = [&](int k) {
        // Bytes missing from the data count as 0. Data 34 12 gives 0x1234, which appendWord() then
        // sends as 12 34.
        const int lo = 2 * k < data.size() ? quint8(data.at(2 * k)) : 0;
        const int hi = 2 * k + 1 < data.size() ? quint8(data.at(2 * k + 1)) : 0;
        return hi << 8 | lo;
    };
    if (count == 1) {
        request.append(char(os350::WriteSingleRegister));
        appendWord(request, at);
        appendWord(request, word(0));
    } else {
        request.append(char(os350::WriteMultipleRegisters));
        appendWord(request, at);
        appendWord(request, count);
        request.append(char((2 * count) & 0xFF));
        for (int k = 0; k < count; ++k)
            appendWord(request, word(k));
    }
    return withCrc(request);
}

// Passes one request through the station's context and returns the reply bytes, or nothing when
// libmodbus refuses the frame.
QByteArray SimulatedPlc::serve(Station &station, const QByteArray &request) {
    // Anything left over from an earlier request goes first.
    char scratch[512];
    // Without this, leftover bytes would be taken for part of the reply to this request.
    while (::read(pair_[1], scratch, sizeof scratch) > 0) {
    }
    if (::write(pair_[1], request.constData(), std::size_t(request.size())) != request.size())
        return {};
    std::uint8_t message[MODBUS_RTU_MAX_ADU_LENGTH];
    {
        // Held through the reply, because modbus_reply() reads and writes the memory that the
        // public accessors use from other threads.
        std::lock_guard<std::mutex> lock(mutex_);
        const int length = modbus_receive(station.context, message);
        if (length <= 0) {
            ++counters_.rejected;
            return {};
        }
        // Byte 0 is the unit and byte 1 the function code. The count also includes requests that
        // end in an exception reply.
        ++counters_.functions[message[1]];
        modbus_reply(station.context, message, length, station.memory);
    }
    QByteArray reply;
    // modbus_reply() has already written its answer, so reading until the socket is empty gets all
    // of it.
    for (;;) {
        const ssize_t n = ::read(pair_[1], scratch, sizeof scratch);
        if (n <= 0)
            break;
        reply.append(scratch, int(n));
    }
    return reply;
}

// Locks mutex_ itself, so it must not be called with the lock held.
bool SimulatedPlc::isSilent(int station) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return options_.silentStations.contains(station);
}

void SimulatedPlc::setSilent(int station, bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (silent)
        options_.silentStations.insert(station);
    else
        options_.silentStations.remove(station);
}

void SimulatedPlc::handleRtu(const QByteArray &request) {
    const int id = quint8(request.at(0));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.frames;
    }
    // What serve() returns is thrown away, so a broadcast changes memory but puts nothing on the
    // line. It counts as one frame however many stations carry it out.
    if (id == 0) {
        for (auto &entry : stations_)
            if (!isSilent(entry.first))
                serve(entry.second, request);
        return;
    }
    auto it = stations_.find(id);
    if (it == stations_.end() || isSilent(id)) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.unanswered;
        return;
    }
    const QByteArray reply = serve(it->second, request);
    // A refused frame leaves the line quiet, so the host sees no answer at all.
    if (!reply.isEmpty())
        putOnLine(reply);
}

void SimulatedPlc::putOnLine(QByteArray reply) {
    std::uniform_real_distribution<double> share(0.0, 1.0);
    // Both draws are made before either is acted on, so a dropped reply uses as many as one sent
    // undamaged. A share of 0 draws nothing.
    const bool drop = options_.dropShare > 0 && share(random_) < options_.dropShare;
    const bool corrupt = options_.corruptShare > 0 && share(random_) < options_.corruptShare;
    if (drop) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.dropped;
        return;
    }
    if (corrupt) {
        const int at = std::uniform_int_distribution<int>(0, int(reply.size()) - 1)(random_);
        // The mask is never 0, so the chosen byte really changes: 0x03 with mask 1 becomes 0x02.
        const int flip = std::uniform_int_distribution<int>(1, 255)(random_);
        reply[at] = char(quint8(reply.at(at)) ^ flip);
    }
    // Sleeps without the mutex, so accessors are not held up, but the line thread takes no further
    // request meanwhile.
    if (options_.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options_.delayMs));
    qsizetype done = 0;
    while (done < reply.size()) {
        // The terminal may accept only part of the reply; done records how far it got, and a full
        // line is polled for room before the next try.
        const ssize_t n =
            ::write(slaveFd_, reply.constData() + done, std::size_t(reply.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd p{slaveFd_, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A damaged reply counts both as answered and as corrupted; one cut short by a write error
    // counts as neither.
    ++counters_.answered;
    if (corrupt)
        ++counters_.corrupted;
}

} // namespace os350host
