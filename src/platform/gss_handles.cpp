#include "platform/gss_handles.h"

namespace veltrin::platform::gss {
namespace {

// Every message the library has for one status code, in its order, each after ": " (the first
// only when something precedes it).
void append_status(std::string& text, OM_uint32 code, int type) {
  OM_uint32 more = 0;
  do {
    OM_uint32 minor = 0;
    Buffer message;
    if (GSS_ERROR(gss_display_status(&minor, code, type, GSS_C_NO_OID, &more, message.out()))) {
      return;
    }
    const auto bytes = message.bytes();
    if (!text.empty()) text += ": ";
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } while (more != 0);
}

}  // namespace

std::string status_text(std::string_view call, OM_uint32 major, OM_uint32 minor) {
  std::string text(call);
  append_status(text, major, GSS_C_GSS_CODE);
  if (minor != 0) append_status(text, minor, GSS_C_MECH_CODE);
  return text;
}

}  // namespace veltrin::platform::gss
