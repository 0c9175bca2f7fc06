#pragma once

#include <gssapi/gssapi.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace veltrin::platform::gss {

// One GSSAPI handle (a name, a credential, a context), released by `Release` when it goes.
template <typename Handle, auto Release>
class Owned {
 public:
  Owned() = default;
  Owned(Owned&& other) noexcept : handle_(std::exchange(other.handle_, Handle{})) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, Handle{});
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  Handle get() const { return handle_; }
  // For the calls that fill it in or carry it on, as gss_accept_sec_context does its context.
  Handle* address() { return &handle_; }

 private:
  void reset() {
    if (handle_ == Handle{}) return;
    OM_uint32 minor = 0;
    (void)Release(&minor, &handle_);
    handle_ = Handle{};
  }
  Handle handle_{};
};

inline OM_uint32 delete_context(OM_uint32* minor, gss_ctx_id_t* context) {
  return gss_delete_sec_context(minor, context, GSS_C_NO_BUFFER);
}

using Name = Owned<gss_name_t, gss_release_name>;
using Credential = Owned<gss_cred_id_t, gss_release_cred>;
using Context = Owned<gss_ctx_id_t, delete_context>;

// A buffer the library allocated, such as an output token or a displayed name.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    OM_uint32 minor = 0;
    (void)gss_release_buffer(&minor, &buffer_);
  }

  gss_buffer_t out() { return &buffer_; }
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(buffer_.value), buffer_.length};
  }

 private:
  gss_buffer_desc buffer_{0, nullptr};
};

// "<call>: <messages of the major status>[: <messages of the minor status>]"; without a call
// the text starts with the first message.
std::string status_text(std::string_view call, OM_uint32 major, OM_uint32 minor);

}  // namespace veltrin::platform::gss
