// A filter of system calls that answers openat2 with an errno of its
// choosing, as the seccomp profile of a container runtime older than
// openat2 answers EPERM for it. Installed in a child process (it cannot be
// taken away again), between fork and exec or in a forked test body.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>

namespace halvex::testing {

// The filter's program, made before the fork: installing it is then two
// system calls, safe in a child of a process with threads.
class Openat2Refusal {
 public:
  explicit Openat2Refusal(int errnum)
      : filter_{
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(errnum) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        },
        program_{sizeof filter_ / sizeof filter_[0], filter_} {}
  Openat2Refusal(const Openat2Refusal&) = delete;
  Openat2Refusal& operator=(const Openat2Refusal&) = delete;

  // Installs it in this process for good: false where the system will not.
  bool install() const {
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program_) == 0;
  }

 private:
  struct sock_filter filter_[4];
  struct sock_fprog program_;
};

}  // namespace halvex::testing
