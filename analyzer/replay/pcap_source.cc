#include "pcap_source.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace replay {

namespace {

constexpr size_t readBuffer = size_t(1) << 20;
// libpcap's bound on a record, which it also takes for a snapshot length
// of 0 or above it.
constexpr uint32_t maxSnapshot = 262144;

// Standard input as libpcap reads it: where a read would wait, the caller
// writes out what it holds first, and a stop ends the input.
ssize_t readStandardInput(void* cookie, char* buf, size_t size) {
    const auto& control = *static_cast<const ReadControl*>(cookie);
    bool idle_done = false;
    for ( ;; ) {
        if ( control.stopped() )
            return 0;
        pollfd fds[2] = {{0, POLLIN, 0}, {control.stop_fd, POLLIN, 0}};
        int ready = ::poll(fds, control.stop_fd >= 0 ? 2 : 1, idle_done ? -1 : 0);
        if ( ready < 0 ) {
            if ( errno == EINTR )
                continue;
            return -1;
        }
        if ( ready == 0 ) {
            if ( control.idle )
                control.idle();
            idle_done = true;
            continue;
        }
        if ( fds[1].revents )
            continue; // (the stop, seen above)
        ssize_t n = ::read(0, buf, size);
        if ( n < 0 && errno == EINTR )
            continue;
        return n;
    }
}

// libpcap reads a file through stdio, whose buffer of one page costs a
// system call every few packets; a larger one makes that one in hundreds.
// Reads the packets from the `skip`+1st on.
std::string readWithLibpcap(const std::string& path, uint64_t skip, const std::function<void(const TcpSegment&)>& f,
                            const ReadControl& control) {
    char err[PCAP_ERRBUF_SIZE];
    std::unique_ptr<char[]> buffer; // outlives the file, which pcap_close closes
    pcap_t* pc = nullptr;
    if ( path == "-" ) {
        // Standard input stays open when libpcap refuses it; its buffer is
        // kept to the end of the program.
        static char* const input_buffer = new char[readBuffer];
        cookie_io_functions_t io{readStandardInput, nullptr, nullptr, nullptr};
        FILE* in = ::fopencookie(const_cast<ReadControl*>(&control), "r", io);
        if ( ! in )
            return std::strerror(errno);
        std::setvbuf(in, input_buffer, _IOFBF, readBuffer);
        pc = ::pcap_fopen_offline(in, err);
        if ( ! pc )
            std::fclose(in);
    }
    else if ( FILE* file = std::fopen(path.c_str(), "rb") ) {
        buffer.reset(new char[readBuffer]); // left unfilled: stdio writes every byte before it is read
        std::setvbuf(file, buffer.get(), _IOFBF, readBuffer);
        pc = ::pcap_fopen_offline(file, err);
        if ( ! pc )
            std::fclose(file);
    }
    else
        // The caller names the file.
        std::snprintf(err, PCAP_ERRBUF_SIZE, "%s", std::strerror(errno));
    if ( ! pc )
        return err;
    int dlt = ::pcap_datalink(pc);
    struct pcap_pkthdr* hdr;
    const u_char* data;
    int rc = 0;
    while ( ! control.stopped() && (rc = ::pcap_next_ex(pc, &hdr, &data)) == 1 ) {
        if ( skip ) {
            skip--;
            continue;
        }
        decodeFrame(dlt, data, hdr->caplen, int64_t(hdr->ts.tv_sec) * 1000000 + hdr->ts.tv_usec, f);
    }
    std::string result;
    // (A stop may cut the input inside a record.)
    if ( rc == -1 && ! control.stopped() )
        result = ::pcap_geterr(pc);
    ::pcap_close(pc);
    return result;
}

// A classic pcap file read in large pieces, its records used where they
// lie in the buffer: libpcap would copy each from stdio's buffer into its
// own once more. (Mapping the file instead costs more than both copies:
// the faults and the unmapping of every page.) Only records that libpcap
// takes as they stand are read here; at the first of any other kind, and
// for every file that is not classic pcap of a link type listed in
// decodeFrame(), the rest is libpcap's, with its own handling and error texts.
class RecordReader {
public:
    // Only a regular file: where the records end, libpcap reads it again
    // from its start.
    explicit RecordReader(const std::string& path) : _fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        if ( _fd >= 0 && (::fstat(_fd, &st) != 0 || ! S_ISREG(st.st_mode)) ) {
            ::close(_fd);
            _fd = -1;
        }
    }
    ~RecordReader() {
        if ( _fd >= 0 )
            ::close(_fd);
    }
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // The next n bytes, or nullptr when the file ends before them (or a
    // read fails).
    const uint8_t* take(size_t n) {
        if ( _end - _pos < n && ! fill(n) )
            return nullptr;
        const uint8_t* p = _buf.get() + _pos;
        _pos += n;
        return p;
    }

    // True when the file has ended (no read failed) and every byte of it
    // was taken.
    bool endedOnRecord() const { return _eof && _pos == _end; }

private:
    // Read a piece that stays in the cache until its records are parsed
    // at a time, into room for the largest record libpcap takes.
    static constexpr size_t readChunk = size_t(256) << 10;
    static constexpr size_t capacity = readChunk + maxSnapshot + 16;

    bool fill(size_t n) {
        if ( _fd < 0 || n > capacity )
            return false;
        if ( ! _buf )
            _buf.reset(new uint8_t[capacity]);
        std::memmove(_buf.get(), _buf.get() + _pos, _end - _pos);
        _end -= _pos;
        _pos = 0;
        while ( _end < n ) {
            ssize_t r = ::read(_fd, _buf.get() + _end, std::min(readChunk, capacity - _end));
            if ( r < 0 && errno == EINTR )
                continue;
            if ( r <= 0 ) {
                _eof = r == 0;
                return false;
            }
            _end += static_cast<size_t>(r);
        }
        return true;
    }

    int _fd;
    std::unique_ptr<uint8_t[]> _buf;
    size_t _pos = 0;
    size_t _end = 0;
    bool _eof = false;
};

// Reads what it can of a classic pcap file in place: the number of
// packets read, and in `whole` whether that was all of the file (or all
// that is to be read, where reading stopped).
uint64_t readInPlace(const std::string& path, bool& whole, const std::function<void(const TcpSegment&)>& f,
                     const ReadControl& control) {
    whole = false;
    RecordReader r(path);
    const uint8_t* h = r.take(24);
    if ( ! h )
        return 0;
    uint32_t magic;
    std::memcpy(&magic, h, 4);
    bool swap;
    if ( magic == 0xa1b2c3d4 || magic == 0xa1b23c4d )
        swap = false;
    else if ( magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1 )
        swap = true;
    else
        return 0;
    // Time stamps in nanoseconds or microseconds.
    bool nano = magic == 0xa1b23c4d || magic == 0x4d3cb2a1;
    auto u32 = [swap](const uint8_t* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return swap ? __builtin_bswap32(v) : v;
    };
    auto u16 = [swap](const uint8_t* p) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return swap ? __builtin_bswap16(v) : v;
    };
    uint32_t snaplen = u32(h + 16), linktype = u32(h + 20);
    switch ( linktype ) {
        case DLT_NULL:
        case DLT_EN10MB:
        case DLT_LOOP:
        case DLT_LINUX_SLL:
        case DLT_LINUX_SLL2:
        case DLT_IPV4:
        case DLT_IPV6:
        case 101: break; // (these link types' numbers in a file are their DLT numbers, 101 aside)
        default: return 0;
    }
    if ( u16(h + 4) != 2 || u16(h + 6) != 4 )
        return 0;
    if ( snaplen == 0 || snaplen > maxSnapshot )
        snaplen = maxSnapshot;
    uint64_t packets = 0;
    const volatile std::sig_atomic_t* stop = control.stop;
    for ( ;; ) {
        if ( stop && *stop ) {
            whole = true;
            return packets;
        }
        const uint8_t* rec = r.take(16);
        if ( ! rec ) {
            // The end of the file, or of what could be read.
            whole = r.endedOnRecord();
            return packets;
        }
        uint32_t caplen = u32(rec + 8), len = u32(rec + 12);
        int64_t time = int64_t(u32(rec)) * 1000000 + (nano ? u32(rec + 4) / 1000 : u32(rec + 4));
        const uint8_t* p = caplen <= snaplen && len >= caplen ? r.take(caplen) : nullptr;
        if ( ! p )
            return packets;
        decodeFrame(static_cast<int>(linktype), p, caplen, time, f);
        packets++;
    }
}

} // namespace

std::string readCapture(const std::string& path, const std::function<void(const TcpSegment&)>& f,
                        const ReadControl& control) {
    bool whole = false;
    uint64_t packets = path == "-" ? 0 : readInPlace(path, whole, f, control);
    if ( whole )
        return {};
    return readWithLibpcap(path, packets, f, control);
}

} // namespace replay
