// Delivery of viewer messages to the browser viewer on the local machine.
//
// Fire and forget: one WebSocket connection per message, one text frame,
// nothing read back. A failed delivery is printed as one "Error: " line and
// never raised, so a viewer that is not running cannot stop a build.
//
// Whatever listens on the viewer's port may be any local program, and the
// watcher delivers its build failures on the observer's only thread: one
// delivery, connecting, handshake, sending and closing together, never takes
// longer than the deadline nor takes in more than a delivery can need,
// whatever the peer does, and the peer's words reach the console escaped.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/tcp.h>
#include <netinet/in.h>
#endif

#include "support/builtins.hpp"
#include "support/checks.hpp"
#include "support/module.hpp"

namespace {

using namespace pg;
using Clock = std::chrono::steady_clock;

constexpr const char *viewer_host = "127.0.0.1";
constexpr int viewer_port = 7777;
constexpr const char *viewer_url = "ws://127.0.0.1:7777";

// The whole delivery, from connecting to the end of the closing handshake.
constexpr double deadline_seconds = 5.0;

// What is read from the peer during one delivery: the viewer answers the
// opening and the closing handshake in a few hundred bytes. Before the frame
// is sent only the opening answer is read; a cut while closing changes
// nothing for a message already sent.
constexpr std::uint64_t received_budget = 64 * 1024;

// How much of a failure's text is shown when a peer may have written it.
constexpr Py_ssize_t shown_chars = 400;

// Shuts the connection down, from a thread of its own, when the deadline
// passes or the peer has sent more than the budget: every call blocked on the
// socket then returns at once and the delivery fails. It works on a duplicate
// of the socket's descriptor, which stays open until it has stopped, so it
// never touches a descriptor that the socket's owner has closed and the
// system handed to someone else. It never enters the interpreter.
class Watchdog {
public:
    Watchdog(int fd, Clock::time_point deadline) : deadline_(deadline) {
        fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            throw_error();
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            ::close(fd_);
            throw;
        }
    }
    ~Watchdog() { stop(); }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    void stop() {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        thread_.join();
        ::close(fd_);
    }

    // Why the connection was shut down, or nullptr; read after stop().
    const char *fired() const { return reason_; }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopped_) {
            Clock::time_point now = Clock::now();
            if (now >= deadline_)
                return shut("timed out");
            if (received() > received_budget)
                return shut("more than 64 KiB read from ws://127.0.0.1:7777");
            wake_.wait_until(lock, std::min(deadline_, now + std::chrono::milliseconds(10)));
        }
    }

    void shut(const char *reason) {
        reason_ = reason;
        ::shutdown(fd_, SHUT_RDWR);
    }

    // Bytes read from the peer so far: what it has sent, less what still
    // waits unread. A viewer's own frames, which nobody reads, do not count.
    std::uint64_t received() const {
#if defined(__linux__)
        struct tcp_info info{};
        socklen_t size = sizeof info;
        int unread = 0;
        if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
            size >= offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received &&
            ::ioctl(fd_, FIONREAD, &unread) == 0 && unread >= 0 && info.tcpi_bytes_received >= (std::uint64_t) unread)
            return info.tcpi_bytes_received - (std::uint64_t) unread;
#endif
        return 0; // elsewhere the deadline alone bounds it
    }

    int fd_ = -1;
    Clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    const char *reason_ = nullptr;
    std::thread thread_;
};

double seconds_left(Clock::time_point deadline) {
    return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
}

nb::object send_message(Call &call) {
    nb::handle message = call[0];
    Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(deadline_seconds));
    nb::object sock, connection;
    std::unique_ptr<Watchdog> watchdog;
    bool serialising = false;
    try_finally(
        [&] {
            try_except(
                [&] {
                    nb::object websocket = call.g("websocket");
                    // Connected here, so that the watchdog holds the socket
                    // before the handshake starts.
                    sock = import("socket").attr("create_connection")(nb::make_tuple(viewer_host, viewer_port),
                                                                        "timeout"_a = seconds_left(deadline));
                    watchdog = std::make_unique<Watchdog>(nb::cast<int>(sock.attr("fileno")()), deadline);
                    connection = websocket.attr("create_connection")(
                        text(viewer_url), "timeout"_a = seconds_left(deadline), "socket"_a = sock);
                    serialising = true;
                    nb::object payload = message.attr("model_dump_json")();
                    serialising = false;
                    connection.attr("send")(payload);
                },
                [&](nb::python_error &e) {
                    if (watchdog)
                        watchdog->stop();
                    nb::object reason = watchdog && watchdog->fired() ? nb::object(text(watchdog->fired()))
                                                                      : nb::object(str(e.value()));
                    // The message's own failure is shown whole; anything else
                    // may carry the peer's words.
                    py::print(concat(text("Error: "), printable(reason, serialising ? -1 : shown_chars)));
                });
        },
        [&] {
            // The watchdog stays on through the closing handshake.
            try_finally(
                [&] {
                    if (connection.is_valid())
                        connection.attr("close")();
                },
                [&] {
                    if (watchdog)
                        watchdog->stop();
                    if (sock.is_valid())
                        sock.attr("close")();
                });
        });
    return nb::none();
}

} // namespace

PG_MODULE(communication, m) {
    m.import_as("websocket", "websocket");
    m.from_import("plantegra.models", {"Message"});
    m.def({.name = "send_message",
           .params = {arg("message", lookup(m.dict(), "Message"))},
           .return_annotation = nb::none(),
           .impl = send_message});
}
