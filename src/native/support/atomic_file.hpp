// Whole-file text writes that never leave a truncated file behind.
//
// The text goes to a fresh temporary file in the target's own folder, is
// flushed to disk, and then renamed over the target. Readers see either the
// old content or the new, a failure part-way leaves the old file untouched,
// and a symbolic link planted at the target is replaced, never followed.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "py.hpp"

namespace pg {

// The flush to disk and the rename of a batch of whole-file writes, done on
// a worker thread in the order the files were handed over, so that a batch
// does not wait for the disk after every file. A file is still renamed over
// its target only once its content is on disk. A failure of that second half
// is raised, as the OSError the write itself would have raised, by the next
// check() or by finish(), which waits for every file handed over; when the
// object goes away without finish() (an error is already on its way out),
// it still waits, and drops failures.
class BackgroundSync {
public:
    BackgroundSync() = default;
    ~BackgroundSync();
    BackgroundSync(const BackgroundSync &) = delete;
    BackgroundSync &operator=(const BackgroundSync &) = delete;

    // Raises the first failure so far, if any.
    void check();
    // Waits until every file is flushed and renamed, then check().
    void finish();
    // Takes over `fd`, open on the fully written temporary file `tmp`.
    void add(int fd, std::string tmp, std::string target);

private:
    struct Job {
        int fd;
        std::string tmp, target;
    };
    void run();
    void wait_idle();

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<Job> jobs_;
    bool busy_ = false, stop_ = false;
    int error_ = 0;
    bool error_in_rename_ = false;
    std::string error_tmp_, error_path_;
    std::thread worker_;
};

// A failed write, flush or close raises an OSError that names no file; this
// names `path` in it (also in place of `tmp`, a hidden temporary file the
// user never asked for), so that "No space left on device" says where. An
// OSError without an error number (raised by code with a message of its
// own) is left as it is.
void name_file_in_error(nb::python_error &e, nb::handle path, nb::handle tmp = nb::handle());

// Writes `content` (a str, in the platform's default encoding) to `path`.
// mode < 0: an existing file keeps its permission bits and a new one gets
// 0666 less the umask, as open(path, "w") would give; otherwise the file
// gets exactly `mode` (less the umask).
// With `sync`, the flush to disk and the rename are left to it. A failure
// names `path`, unless it is the rename's (both files named).
void write_text_atomic(nb::handle path, nb::handle content, int mode = -1, BackgroundSync *sync = nullptr);

// A path as the file system takes it: its bytes in the file-system encoding.
std::string fs_bytes(nb::handle path);

// Removes the hidden temporary files that interrupted writes of `target`
// (file-system bytes) left beside it: ".<name>.<12 hex digits>.tmp", or
// ".tmp.gz", as this writer and the layout writer name them. Plain system
// calls only, so it may run where Python may not.
void remove_abandoned_temporaries(const std::string &target);

} // namespace pg
