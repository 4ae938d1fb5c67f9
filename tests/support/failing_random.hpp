// Test helper: makes the process's cryptographic random source fail while it lives.
//
// OpenSSL's RAND_bytes goes through the installed random method; this one refuses every request
// and leaves a reason on the error queue, the way a broken system source does. Key generation
// inside OpenSSL's providers is not affected. The previous method is put back at scope exit.
// Tests only: the whole process shares the method, so no other thread may need random bytes
// meanwhile.
#pragma once

#include <openssl/err.h>
#include <openssl/rand.h>

namespace kessimbar::testing {

class FailingRandomSource {
 public:
  FailingRandomSource() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    previous_ = RAND_get_rand_method();
    RAND_set_rand_method(&method_);
#pragma GCC diagnostic pop
  }
  ~FailingRandomSource() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    RAND_set_rand_method(previous_);
#pragma GCC diagnostic pop
  }
  FailingRandomSource(const FailingRandomSource&) = delete;
  FailingRandomSource& operator=(const FailingRandomSource&) = delete;

 private:
  static int refuse(unsigned char*, int) {
    ERR_raise(ERR_LIB_RAND, RAND_R_ERROR_RETRIEVING_ENTROPY);
    return 0;
  }
  static int status() { return 0; }

  static inline RAND_METHOD method_ = {
      nullptr, &FailingRandomSource::refuse, nullptr,
      nullptr, &FailingRandomSource::refuse, &FailingRandomSource::status};
  const RAND_METHOD* previous_ = nullptr;
};

}  // namespace kessimbar::testing
