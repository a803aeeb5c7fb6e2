// The kernel's own signal set and sigaction, for the raw rt_sigaction and
// rt_sigprocmask calls: libc's wrappers refuse the signals libc keeps for
// itself, and libc's sigset_t and struct sigaction are not the kernel's.
#pragma once

#include <csignal>
#include <cstddef>

namespace launcher::kernel {

// One bit for each signal from 1 up, in whole longs: 64 signals, 128 on
// mips. The kernel's headers hide its _NSIG from programs on x86, so the
// count is libc's NSIG (which counts signal 0 as well), rounded as libc's
// own raw calls round it.
constexpr std::size_t kLongBits = sizeof(unsigned long) * 8;
constexpr std::size_t kSigsetBytes = (NSIG - 1 + kLongBits - 1) / kLongBits * sizeof(unsigned long);
constexpr int kSignals = static_cast<int>(kSigsetBytes * 8);
#if defined(__mips__)
static_assert(kSigsetBytes == 16, "the kernel has 128 signals on mips");
#else
static_assert(kSigsetBytes == 8, "the kernel has 64 signals here");
#endif

// rt_sigaction's argument, as the kernel lays it out on each architecture:
// the flags first on mips, a restorer only where the kernel has one, the set
// last. Zeroed, it is the default action with no flags.
struct Sigaction {
#if defined(__mips__)
  unsigned int flags;
  void (*handler)(int);
#elif defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
    defined(__powerpc__) || defined(__s390__)
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
#elif defined(__riscv) || defined(__loongarch__)
  void (*handler)(int);
  unsigned long flags;
#else
#error "rt_sigaction's layout is not known for this architecture"
#endif
  unsigned char mask[kSigsetBytes];
};
static_assert(offsetof(Sigaction, mask) + kSigsetBytes == sizeof(Sigaction),
              "the kernel reads the set up to the end of the structure");
static_assert(SIG_DFL == nullptr, "a zeroed handler is the default action");

}  // namespace launcher::kernel
