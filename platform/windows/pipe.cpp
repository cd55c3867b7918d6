// The named pipe: not there yet, and says so plainly.
#include "platform/pipe.h"

#include "platform/windows/win.h"

namespace k7::platform {
namespace {
Error NotYet(std::string_view what) { return Errorf("{}: not supported on Windows yet", what); }
}  // namespace

std::string PipePath(std::string_view name) { return std::string(name); }
Result<std::unique_ptr<PipeListener>> PipeListener::Listen(std::string_view name) { return NotYet(name); }
PipeListener::~PipeListener() = default;
Result<std::unique_ptr<PipeConnection>> PipeListener::Accept() { return ErrPipeClosed(); }
Error PipeListener::Close() { return {}; }
Result<std::unique_ptr<PipeConnection>> DialPipe(std::string_view name) { return NotYet(name); }

}  // namespace k7::platform
