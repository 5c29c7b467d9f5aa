#pragma once

#include <memory>

namespace base {

// Owner of a C library handle, released with the library's own free function:
//   using GitRepository = base::CPtr<git_repository, git_repository_free>;
template <auto Free>
struct CDeleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

template <class T, auto Free>
using CPtr = std::unique_ptr<T, CDeleter<Free>>;

}  // namespace base
