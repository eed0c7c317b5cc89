#pragma once
/// Owners for handles of the cryptographic library, each freed by its own free function.
#include <memory>

namespace zarn::support {

/// The deleter of OsslPtr: hands the handle to `Free`.
template <class T, void (*Free)(T*)>
struct OsslFree {
  void operator()(T* p) const { Free(p); }
};

/// A handle freed by `Free` when it goes, e.g. `OsslPtr<EVP_PKEY, EVP_PKEY_free>`.
template <class T, void (*Free)(T*)>
using OsslPtr = std::unique_ptr<T, OsslFree<T, Free>>;

}  // namespace zarn::support
