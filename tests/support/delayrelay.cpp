// morlaken_delayrelay LISTEN_PORT TARGET_PORT DELAY_MS [COUNTS_FILE]
//
// A TCP relay on 127.0.0.1 that gives a link the latency of a slow network: every connection
// accepted on LISTEN_PORT is joined to a new connection to TARGET_PORT, and each chunk read on
// either side is written to the other DELAY_MS milliseconds after it was read. Chunks keep their
// order; the delays do not add up (latency, not a limit on throughput). An end of data on one
// side is passed on once what was read before it has been written. Prints nothing; ends on
// SIGTERM, or when the process that started it ends. Exit status 2 for bad arguments, 1 when
// the port or COUNTS_FILE cannot be opened.
//
// With COUNTS_FILE, the bytes passed on so far are kept there, up to date after every write:
// two unsigned 64-bit numbers in this machine's byte order, first towards the target (what the
// clients sent), then towards the clients (what the target sent). Anyone may read them at any
// time; the file is shared memory of the relay.

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What one direction may hold before it stops reading from its source.
constexpr std::size_t kMaxQueued = 8u << 20;
constexpr std::size_t kReadSize = 64u << 10;

// The bytes passed on in each direction, where COUNTS_FILE keeps them; nothing without one.
std::uint64_t* counts = nullptr;

struct Chunk {
    Clock::time_point due;
    std::vector<char> data;
};

// One direction of a connection: what was read from `from`, waiting to be written to `to`.
struct Direction {
    int from = -1;
    int to = -1;
    int countAt = 0; // its slot in `counts`
    std::deque<Chunk> queue;
    std::size_t queued = 0;
    std::size_t written = 0; // of the front chunk
    bool ended = false;      // `from` has sent its end of data
    bool closed = false;     // ... and it has been passed on
    bool blocked = false;    // `to` took no more; wait until it is writable

    bool wantsRead() const { return !ended && queued < kMaxQueued; }
};

struct Connection {
    int client = -1;
    int server = -1;
    Direction up;   // client to server
    Direction down; // server to client
    bool failed = false;

    ~Connection() {
        if (client >= 0)
            ::close(client);
        if (server >= 0)
            ::close(server);
    }
    bool finished() const { return failed || (up.closed && down.closed); }
};

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

bool parsePort(const char* text, int& port) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 65535)
        return false;
    port = static_cast<int>(v);
    return true;
}

void setNoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Joins an accepted client to a new connection to the target; nothing when the target refuses.
std::unique_ptr<Connection> join(int client, int targetPort) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopback(targetPort);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        if (server >= 0)
            ::close(server);
        ::close(client);
        return nullptr;
    }
    for (const int fd : {client, server}) {
        setNoDelay(fd);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    auto c = std::make_unique<Connection>();
    c->client = client;
    c->server = server;
    c->up.from = client;
    c->up.to = server;
    c->down.from = server;
    c->down.to = client;
    c->down.countAt = 1;
    return c;
}

// Reads what `d.from` has now into one chunk due `delay` from now. False on a failure.
bool readInto(Direction& d, std::chrono::microseconds delay) {
    static char buf[kReadSize];
    const ssize_t n = ::recv(d.from, buf, sizeof buf, 0);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) {
        d.ended = true;
        return true;
    }
    d.queued += static_cast<std::size_t>(n);
    d.queue.push_back({Clock::now() + delay, std::vector<char>(buf, buf + n)});
    return true;
}

// Writes every chunk that is due, then passes an end of data on. False on a failure.
bool writeDue(Direction& d, Clock::time_point now) {
    d.blocked = false;
    while (!d.queue.empty() && d.queue.front().due <= now) {
        Chunk& front = d.queue.front();
        const ssize_t n = ::send(d.to, front.data.data() + d.written, front.data.size() - d.written,
                                 MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                d.blocked = true;
                return true;
            }
            return false;
        }
        d.written += static_cast<std::size_t>(n);
        if (counts)
            __atomic_fetch_add(&counts[d.countAt], static_cast<std::uint64_t>(n), __ATOMIC_RELAXED);
        if (d.written == front.data.size()) {
            d.queued -= front.data.size();
            d.written = 0;
            d.queue.pop_front();
        }
    }
    if (d.ended && d.queue.empty() && !d.closed) {
        ::shutdown(d.to, SHUT_WR);
        d.closed = true;
    }
    return true;
}

short eventsFor(int fd, const Direction& a, const Direction& b) {
    short events = 0;
    for (const Direction* d : {&a, &b}) {
        if (d->from == fd && d->wantsRead())
            events |= POLLIN;
        if (d->to == fd && d->blocked)
            events |= POLLOUT;
    }
    return events;
}

} // namespace

int main(int argc, char** argv) {
    int listenPort = 0, targetPort = 0;
    char* end = nullptr;
    const long delayMs = argc == 4 || argc == 5 ? std::strtol(argv[3], &end, 10) : -1;
    if ((argc != 4 && argc != 5) || !parsePort(argv[1], listenPort) ||
        !parsePort(argv[2], targetPort) || end == argv[3] || *end != '\0' || delayMs < 0 ||
        delayMs > 60000)
        return 2;
    const std::chrono::microseconds delay = std::chrono::milliseconds(delayMs);

    // A relay whose starter is gone serves nobody.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1)
        return 0;
    ::signal(SIGPIPE, SIG_IGN);
    if (argc == 5) {
        const int fd = ::open(argv[4], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        constexpr std::size_t size = 2 * sizeof(std::uint64_t);
        void* map = fd >= 0 && ::ftruncate(fd, size) == 0
                        ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                        : MAP_FAILED;
        if (fd >= 0)
            ::close(fd);
        if (map == MAP_FAILED)
            return 1;
        counts = static_cast<std::uint64_t*>(map);
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    const sockaddr_in address = loopback(listenPort);
    if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0)
        return 1;

    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<pollfd> fds;
    for (;;) {
        // Sleep until something can be read or written, or until the next chunk is due.
        fds.assign(1, pollfd{listener, POLLIN, 0});
        Clock::time_point next = Clock::time_point::max();
        for (const auto& c : connections) {
            for (const int fd : {c->client, c->server}) {
                const short events = eventsFor(fd, c->up, c->down);
                // An fd asked for nothing is left out, so that its hang-up cannot wake the loop
                // again and again while its last chunks wait for their time.
                fds.push_back(pollfd{events != 0 ? fd : -1, events, 0});
            }
            for (const Direction* d : {&c->up, &c->down})
                if (!d->blocked && !d->queue.empty() && d->queue.front().due < next)
                    next = d->queue.front().due;
        }
        timespec timeout{};
        timespec* wait = nullptr;
        if (next != Clock::time_point::max()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now());
            const long long ns = left.count() > 0 ? left.count() : 0;
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            wait = &timeout;
        }
        if (::ppoll(fds.data(), fds.size(), wait, nullptr) < 0 && errno != EINTR)
            return 1;

        if (fds[0].revents & POLLIN) {
            for (int client; (client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
                if (auto c = join(client, targetPort))
                    connections.push_back(std::move(c));
        }
        // The poll entries of connections accepted just now are not in `fds`.
        const std::size_t polled = (fds.size() - 1) / 2;
        for (std::size_t i = 0; i < polled; ++i) {
            Connection& c = *connections[i];
            const pollfd& pc = fds[1 + 2 * i];
            const pollfd& ps = fds[2 + 2 * i];
            const auto readable = [](const pollfd& p) {
                return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            };
            if ((readable(pc) && c.up.wantsRead() && !readInto(c.up, delay)) ||
                (readable(ps) && c.down.wantsRead() && !readInto(c.down, delay)))
                c.failed = true;
        }
        const Clock::time_point now = Clock::now();
        for (auto& c : connections)
            if (!c->failed && (!writeDue(c->up, now) || !writeDue(c->down, now)))
                c->failed = true;
        std::erase_if(connections,
                      [](const std::unique_ptr<Connection>& c) { return c->finished(); });
    }
}
