#include "atomic_file.hpp"

#include "builtins.hpp"
#include "checks.hpp"
#include "open_file.hpp"

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace pg {

namespace {

bool is_hex_tag(const std::string &s) {
    if (s.size() != 12)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::string random_tag() {
    static const char digits[] = "0123456789abcdef";
    std::random_device device;
    std::uint64_t bits = ((std::uint64_t) device() << 32) ^ device();
    std::string tag;
    for (int i = 0; i < 12; ++i, bits >>= 4)
        tag += digits[bits & 0xf];
    return tag;
}

} // namespace

BackgroundSync::~BackgroundSync() {
    if (!worker_.joinable())
        return;
    PyThreadState *state = Py_IsInitialized() && PyGILState_Check() ? PyEval_SaveThread() : nullptr;
    {
        std::unique_lock lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
    if (state)
        PyEval_RestoreThread(state);
}

void BackgroundSync::add(int fd, std::string tmp, std::string target) {
    if (!worker_.joinable())
        worker_ = std::thread([this] { run(); });
    {
        std::unique_lock lock(mutex_);
        jobs_.push_back(Job{fd, std::move(tmp), std::move(target)});
    }
    wake_.notify_one();
}

void BackgroundSync::run() {
    // No Python here: plain system calls on paths and descriptors.
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) {
            if (stop_)
                return;
            continue;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        lock.unlock();
        int failed = 0;
        bool in_rename = false;
        if (::fsync(job.fd) != 0)
            failed = errno;
        if (::close(job.fd) != 0 && !failed)
            failed = errno;
        if (!failed && ::rename(job.tmp.c_str(), job.target.c_str()) != 0) {
            failed = errno;
            in_rename = true;
        }
        if (failed)
            ::unlink(job.tmp.c_str());
        lock.lock();
        busy_ = false;
        if (failed && !error_) {
            error_ = failed;
            error_in_rename_ = in_rename;
            error_tmp_ = job.tmp;
            error_path_ = job.target;
        }
        if (jobs_.empty())
            idle_.notify_all();
    }
}

void BackgroundSync::wait_idle() {
    if (!worker_.joinable())
        return;
    PyThreadState *state = PyEval_SaveThread();
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return jobs_.empty() && !busy_; });
    }
    PyEval_RestoreThread(state);
}

void BackgroundSync::check() {
    int error;
    bool in_rename;
    std::string tmp, path;
    {
        std::unique_lock lock(mutex_);
        error = error_;
        in_rename = error_in_rename_;
        tmp = error_tmp_;
        path = error_path_;
    }
    if (!error)
        return;
    auto decode = [](const std::string &s) {
        return steal(PyUnicode_DecodeFSDefaultAndSize(s.data(), (Py_ssize_t) s.size()));
    };
    nb::object target = decode(path);
    errno = error;
    // as os.replace and os.fsync would have said it, naming the file concerned
    if (in_rename)
        PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, decode(tmp).ptr(), target.ptr());
    else
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, target.ptr());
    throw_error();
}

void BackgroundSync::finish() {
    wait_idle();
    check();
}

std::string fs_bytes(nb::handle path) {
    nb::object b = steal(PyUnicode_EncodeFSDefault(nb::str(path).ptr()));
    return std::string(PyBytes_AS_STRING(b.ptr()), (size_t) PyBytes_GET_SIZE(b.ptr()));
}

void name_file_in_error(nb::python_error &e, nb::handle path, nb::handle tmp) {
    if (!e.matches(PyExc_OSError))
        return;
    nb::handle error = e.value();
    // An OSError without an error number carries a message of its own in
    // place of the system's, which a file name would push out of its text.
    if (error.attr("errno").is_none())
        return;
    nb::object filename = error.attr("filename");
    bool unnamed = filename.is_none() || (tmp.is_valid() && filename.equal(tmp));
    if (unnamed && error.attr("filename2").is_none())
        error.attr("filename") = path;
}

void write_text_atomic(nb::handle path, nb::handle content, int mode, BackgroundSync *sync) {
    nb::object os = import("os");
    nb::object ospath = py::os_path();
    nb::object target = ospath.attr("abspath")(path);
    nb::object folder = ospath.attr("dirname")(target);
    // Keep the temporary name within the file-name length limit.
    nb::object base = ospath.attr("basename")(target)[nb::slice(nb::none(), nb::int_(100), nb::none())];

    int keep_mode = -1;
    if (mode < 0) {
        try {
            nb::object st = os.attr("stat")(target);
            keep_mode = as_long(st.attr("st_mode")) & 07777;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_FileNotFoundError))
                throw;
        }
    }
    long flags = os_flag(os, "O_WRONLY") | os_flag(os, "O_CREAT") | os_flag(os, "O_EXCL") |
                 os_flag(os, "O_NOFOLLOW") | os_flag(os, "O_CLOEXEC");
    int create_mode = mode < 0 ? 0666 : mode;

    nb::object tmp, fd;
    for (int attempt = 0; !fd.is_valid(); ++attempt) {
        std::string suffix = ".";
        suffix += random_tag();
        suffix += ".tmp";
        tmp = ospath.attr("join")(folder, concat(concat(text("."), base), text(suffix)));
        try {
            fd = os.attr("open")(tmp, flags, create_mode);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_FileExistsError) || attempt >= 100) {
                name_file_in_error(e, target, tmp);
                throw;
            }
        }
    }

    // The descriptor goes to the file object straight from here, not
    // through os.fdopen: that is Python code, where an interrupt (Ctrl-C,
    // SIGTERM) can strike after the new file object has taken the
    // descriptor and closed it again on the way out.
    nb::object file;
    try {
        file = file_from_descriptor(as_long(fd), "w", tmp);
    } catch (abi::__forced_unwind &) {
        on_forced_unwind();
        throw;
    } catch (...) {
        os.attr("unlink")(tmp);
        throw;
    }
    int handed = -1; // a descriptor for the background flush, until handed over
    std::string tmp_name = fs_bytes(tmp);
    // Runs while an exception is on its way out, perhaps a Ctrl-C after a
    // SIGTERM: a further interrupt raised meanwhile (by the close, which may
    // run signal handlers) is dropped, and the removal, a plain system call,
    // runs no Python that could be cut short.
    auto clean_up = [&] {
        if (handed >= 0)
            ::close(handed);
        try {
            if (file.is_valid())
                file.attr("close")();
        } catch (nb::python_error &) {
        }
        ::unlink(tmp_name.c_str());
    };
    try {
        file.attr("write")(content);
        file.attr("flush")();
        if (sync) {
            sync->check(); // an earlier file that failed stops the batch before this one
            handed = ::fcntl(as_long(file.attr("fileno")()), F_DUPFD_CLOEXEC, 0);
            if (handed < 0) {
                PyErr_SetFromErrno(PyExc_OSError);
                throw_error();
            }
        } else {
            os.attr("fsync")(file.attr("fileno")());
        }
        nb::object f = file;
        file = nb::object();
        f.attr("close")();
        if (keep_mode >= 0)
            os.attr("chmod")(tmp, keep_mode);
        if (sync) {
            std::string from = fs_bytes(tmp), to = fs_bytes(target);
            sync->add(handed, std::move(from), std::move(to));
            handed = -1;
        } else {
            os.attr("replace")(tmp, target);
        }
    } catch (nb::python_error &e) {
        {
            HandlingScope handling(e.value());
            clean_up();
        }
        name_file_in_error(e, target, tmp);
        throw;
    } catch (abi::__forced_unwind &) {
        // the temporary file goes all the same: a plain system call
        if (handed >= 0)
            ::close(handed);
        ::unlink(tmp_name.c_str());
        on_forced_unwind();
        throw;
    } catch (...) {
        clean_up();
        throw;
    }
}

void remove_abandoned_temporaries(const std::string &target) {
    size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty())
        return;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    while (dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() < 2 || name[0] != '.')
            continue;
        size_t suffix = name.size() >= 7 && name.compare(name.size() - 7, 7, ".tmp.gz") == 0 ? 7
                        : name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0   ? 4
                                                                                                : 0;
        if (!suffix || name.size() < 1 + 1 + 12 + suffix)
            continue;
        std::string stem = name.substr(1, name.size() - 1 - suffix); // "<name>.<tag>"
        std::string tag = stem.substr(stem.size() - 12);
        if (stem[stem.size() - 13] != '.' || !is_hex_tag(tag))
            continue;
        std::string written = stem.substr(0, stem.size() - 13);
        // The writers keep the name's first 100 characters (perhaps more bytes).
        bool ours = written == base || (written.size() >= 100 && base.compare(0, written.size(), written) == 0);
        if (ours)
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

} // namespace pg
