#include "streams.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <cstdio>
#include <iostream>

#include "checks.hpp"

namespace pg {

nb::object sys_stream(const char *name) {
    PyObject *s = PySys_GetObject(name); // borrowed, may be NULL
    return s ? nb::borrow(s) : nb::object();
}

void set_sys_stream(const char *name, nb::handle value) {
    if (PySys_SetObject(name, value.ptr()) < 0)
        throw_error();
}

namespace {

void flush(nb::handle stream) {
    if (!stream.is_none() && nb::hasattr(stream, "flush"))
        stream.attr("flush")();
}

// Buffers of native code reach the descriptor they were meant for.
void flush_native() {
    std::cout.flush();
    std::fflush(stdout);
}

// Python's standard error and the C library's, written out.
void flush_stderr() {
    nb::object err = sys_stream("stderr");
    if (err.is_valid())
        flush(err);
    std::fflush(stderr);
}

// Copies what `from` holds, from its start, to `to`.
void copy_out(int from, int to) {
    char buffer[8192];
    if (lseek(from, 0, SEEK_SET) < 0)
        return;
    for (;;) {
        ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return;
            done += w;
        }
    }
}

} // namespace

void hold_stderr(const std::function<bool()> &body) {
    if (!on_main_thread()) {
        body();
        return;
    }
    flush_stderr();
    // An anonymous file: nothing is left behind, and a body that prints a
    // lot fills no pipe that nobody reads.
    std::FILE *held = std::tmpfile();
    int saved_fd = held ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0) : -1;
    if (saved_fd >= 0 && dup2(fileno(held), STDERR_FILENO) < 0) {
        close(saved_fd);
        saved_fd = -1;
    }
    bool keep = true;
    auto restore = [&] {
        // The descriptor comes back first: nothing below may leave it held.
        std::fflush(stderr);
        if (saved_fd >= 0) {
            dup2(saved_fd, STDERR_FILENO);
            close(saved_fd);
            if (keep)
                copy_out(fileno(held), STDERR_FILENO);
        }
        if (held)
            std::fclose(held);
        flush_stderr();
    };
    try_finally([&] { keep = body(); }, restore);
}

void stdout_to_stderr(const std::function<void()> &body) {
    // A missing stream counts as None here, both while the body runs and
    // once standard output is restored.
    nb::object saved_out = sys_stream("stdout");
    nb::object err = sys_stream("stderr");
    if (!saved_out.is_valid())
        saved_out = nb::none();
    if (!err.is_valid())
        err = nb::none();
    flush(saved_out);
    flush_native();
    // Without a descriptor 1 or 2 (a daemon, an embedding host) only the
    // Python stream is redirected.
    // The saved descriptor is no program's business: one that the body starts
    // could write into the document through it, or hold the reader's pipe open.
    int saved_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved_fd >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(saved_fd);
        saved_fd = -1;
    }
    try_finally(
        [&] {
            set_sys_stream("stdout", err);
            body();
        },
        [&] {
            flush_native();
            if (saved_fd >= 0) {
                dup2(saved_fd, STDOUT_FILENO);
                close(saved_fd);
            }
            set_sys_stream("stdout", saved_out);
            flush(err);
        });
}

void exit_now(int status) {
    // The streams in use (perhaps a build log standing in for the console)
    // and the console's own; a stream that cannot be flushed (closed, or a
    // reader gone) keeps its text, and the process ends all the same.
    for (const char *name : {"stdout", "stderr", "__stdout__", "__stderr__"}) {
        nb::object stream = sys_stream(name);
        if (!stream.is_valid() || stream.is_none())
            continue;
        PyObject *done = PyObject_CallMethod(stream.ptr(), "flush", nullptr);
        if (done)
            Py_DECREF(done);
        else
            PyErr_Clear();
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    run_abrupt_end_hooks();
    _exit(status);
}

namespace {

// What the signal handler and the deadline's thread share: plain memory,
// never freed, as the thread may run while the process exits.
struct Deadline {
    std::atomic<int> first{0};
    sem_t wake;
    struct sigaction previous[NSIG];
};
Deadline *deadline = nullptr;

constexpr int deadline_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Async-signal-safe: an atomic exchange and sem_post, then the handler the
// signal had (the interpreter's, which notes it for Python code).
void on_deadline_signal(int signum, siginfo_t *info, void *context) {
    int saved_errno = errno;
    int none = 0;
    if (deadline->first.compare_exchange_strong(none, signum))
        sem_post(&deadline->wake);
    errno = saved_errno;
    const struct sigaction &before = deadline->previous[signum];
    if (before.sa_flags & SA_SIGINFO)
        before.sa_sigaction(signum, info, context);
    else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN)
        before.sa_handler(signum);
}

} // namespace

void arm_exit_deadline(double seconds) {
    if (deadline)
        return;
    deadline = new Deadline;
    if (sem_init(&deadline->wake, 0, 0) != 0)
        return;
    // The thread takes no signal itself: they stay the main thread's, whose
    // sleep they cut short.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    std::thread timer;
    try {
        timer = std::thread([seconds] {
            while (sem_wait(&deadline->wake) != 0) {
            }
            auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            while (std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_until(until);
            run_abrupt_end_hooks();
            int signum = deadline->first.load();
            _exit(signum == SIGINT ? 0 : 128 + signum);
        });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        throw;
    }
    timer.detach();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    for (int signum : deadline_signals) {
        struct sigaction before{};
        if (sigaction(signum, nullptr, &before) != 0)
            continue;
        if (!(before.sa_flags & SA_SIGINFO) && (before.sa_handler == SIG_DFL || before.sa_handler == SIG_IGN))
            continue;
        deadline->previous[signum] = before;
        struct sigaction ours = before;
        ours.sa_sigaction = on_deadline_signal;
        ours.sa_flags = before.sa_flags | SA_SIGINFO;
        sigaction(signum, &ours, nullptr);
    }
}

} // namespace pg
