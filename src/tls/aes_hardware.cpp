// AES-GCM is fast only with both halves in hardware: the AES rounds and the
// carry-less multiplication GHASH is built on. Without either, ChaCha20 is
// the faster and the constant-time choice, so order B leads with it.
#include "tls/policy.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace onesite::tls {
namespace {

bool probe() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & bit_AES) != 0 && (ecx & bit_PCLMUL) != 0;
#elif defined(__aarch64__) && defined(__linux__)
  unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) != 0 && (caps & HWCAP_PMULL) != 0;
#else
  return false;
#endif
}

}  // namespace

bool hasAesHardware() {
  static const bool present = probe();
  return present;
}

}  // namespace onesite::tls
