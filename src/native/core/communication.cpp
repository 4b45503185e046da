// Delivery of viewer messages to the browser viewer on the local machine.
//
// Fire and forget: one WebSocket connection per message, one text frame,
// nothing read back. A failed delivery is printed as one "Error: " line and
// never raised, so a viewer that is not running cannot stop a build; an
// interrupt (Ctrl-C, a stop signal) at any step is raised, never taken for a
// failed delivery.
//
// Whatever listens on the viewer's port may be any local program, and the
// watcher delivers its build failures on the observer's only thread: one
// delivery, connecting, handshake, sending and closing together, on every
// path, never takes longer than the deadline nor reads more than a delivery
// can need, whatever the peer does, and the peer's words reach the console
// escaped.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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

// How long the peer's answer to the closing frame is waited for, within the
// deadline, as the WebSocket library's own close() waits.
constexpr double close_wait_seconds = 3.0;

// What is read from the peer during one delivery: the viewer answers the
// opening and the closing handshake in a few hundred bytes. Reads stop at one
// byte more; a cut while closing changes nothing for a message already sent.
constexpr Py_ssize_t received_budget = 64 * 1024;
constexpr const char *over_budget = "more than 64 KiB read from ws://127.0.0.1:7777";

// The WebSocket opcode of a closing frame.
constexpr long close_opcode = 8;

// How much of a failure's text is shown when a peer may have written it.
constexpr Py_ssize_t shown_chars = 400;

Py_ssize_t as_ssize(nb::handle value) {
    Py_ssize_t n = PyLong_AsSsize_t(value.ptr());
    if (n == -1 && PyErr_Occurred())
        throw_error();
    return n;
}

// What a viewer socket has read so far, kept in its one slot.
nb::object received_so_far(nb::handle sock) {
    nb::object count = getattr_or_null(sock, "_received");
    return count.is_valid() ? count : nb::object(nb::int_(0));
}

bool is_over_budget(nb::handle sock) { return as_ssize(received_so_far(sock)) > received_budget; }

// recv() of the viewer connection's socket (_ViewerSocket, a socket.socket):
// it never lets the reader take in more than the budget and one byte. Past
// that, every call raises, without reading, so the bound holds exactly
// whatever reads the WebSocket library makes, and what else the peer sends
// stays in the kernel's buffer until the socket is closed.
nb::object bounded_recv(Call &call) {
    nb::handle self = call[0];
    Py_ssize_t received = as_ssize(received_so_far(self));
    if (received > received_budget)
        raise(PyExc_OSError, over_budget);
    Py_ssize_t wanted = as_ssize(call[1]);
    Py_ssize_t left = received_budget + 1 - received;
    nb::object base = import("socket").attr("socket");
    nb::object data = base.attr("recv")(self, wanted < 0 ? wanted : std::min(wanted, left), call[2]);
    Py_ssize_t n = PyObject_Length(data.ptr());
    if (n < 0)
        throw_error();
    self.attr("_received") = nb::int_(received + n);
    if (received + n > received_budget)
        raise(PyExc_OSError, over_budget);
    return data;
}

// Shuts the connection down, from a thread of its own, when the deadline
// passes: every call blocked on the socket then returns at once and the
// delivery fails. It works on a duplicate of the socket's descriptor, which
// stays open until it has stopped, so it never touches a descriptor that the
// socket's owner has closed and the system handed to someone else. It never
// enters the interpreter.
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

    // Whether the deadline has shut the connection down so far.
    bool fired() const { return fired_.load(); }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopped_) {
            if (Clock::now() >= deadline_) {
                fired_.store(true);
                ::shutdown(fd_, SHUT_RDWR);
                return;
            }
            wake_.wait_until(lock, deadline_);
        }
    }

    int fd_ = -1;
    Clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

double seconds_left(Clock::time_point deadline) {
    return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
}

// The closing handshake: the closing frame sent, and the peer's frames read
// until its own closing frame. The WebSocket library's close() does the same
// but swallows everything, Ctrl-C included; here only a failure
// (Exception) ends it quietly, as there is nothing left to report: the
// message was sent, or its failure said.
void close_handshake(nb::handle connection, nb::handle sock, Clock::time_point deadline) {
    try_except(
        [&] {
            connection.attr("send_close")();
            sock.attr("settimeout")(std::min(close_wait_seconds, seconds_left(deadline)));
            while (!connection.attr("recv_frame")().attr("opcode").equal(nb::int_(close_opcode))) {
            }
        },
        [](nb::python_error &) {});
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
                    nb::object socket = import("socket");
                    // Connected here, so that the watchdog holds the socket
                    // before the handshake starts.
                    sock = call.g("_ViewerSocket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
                    // What the peer sends beyond the bound is never read: a
                    // small receive buffer keeps it from piling up in the
                    // kernel meanwhile.
                    sock.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_RCVBUF"), received_budget);
                    sock.attr("settimeout")(seconds_left(deadline));
                    sock.attr("connect")(nb::make_tuple(viewer_host, viewer_port));
                    watchdog = std::make_unique<Watchdog>(nb::cast<int>(sock.attr("fileno")()), deadline);
                    // The watchdog ends the delivery at the deadline; the
                    // socket's own time-out, a little later, never races it
                    // to say so.
                    connection = websocket.attr("create_connection")(
                        text(viewer_url), "timeout"_a = seconds_left(deadline) + 1.0, "socket"_a = sock);
                    serialising = true;
                    nb::object payload = message.attr("model_dump_json")();
                    serialising = false;
                    connection.attr("send")(payload);
                },
                [&](nb::python_error &e) {
                    nb::object reason = sock.is_valid() && is_over_budget(sock) ? nb::object(text(over_budget))
                                        : watchdog && watchdog->fired() ? nb::object(text("timed out"))
                                                                         : nb::object(str(e.value()));
                    // The message's own failure is shown whole; anything else
                    // may carry the peer's words.
                    py::print(concat(text("Error: "), printable(reason, serialising ? -1 : shown_chars)));
                });
        },
        [&] {
            // The watchdog and the read bound stay on through the closing
            // handshake, after a failure too.
            try_finally(
                [&] {
                    if (connection.is_valid())
                        close_handshake(connection, sock, deadline);
                },
                [&] {
                    if (watchdog)
                        watchdog->stop();
                    try_finally(
                        [&] {
                            if (connection.is_valid())
                                connection.attr("shutdown")();
                        },
                        [&] {
                            if (sock.is_valid())
                                sock.attr("close")();
                        });
                });
        });
    return nb::none();
}

} // namespace

PG_MODULE(communication, m) {
    m.import_as("websocket", "websocket");
    nb::dict ns;
    ns["__qualname__"] = text("_ViewerSocket");
    ns["__slots__"] = nb::make_tuple("_received");
    ns["recv"] = make_function({.name = "recv",
                                .qualname = "_ViewerSocket.recv",
                                .params = {arg("self"), arg("bufsize"), opt("flags", nb::int_(0))},
                                .impl = bounded_recv},
                               m.dict());
    m.def_class("_ViewerSocket", nb::make_tuple(import("socket").attr("socket")), ns);
    m.from_import("plantegra.models", {"Message"});
    m.def({.name = "send_message",
           .params = {arg("message", lookup(m.dict(), "Message"))},
           .return_annotation = nb::none(),
           .impl = send_message});
}
