// The named pipe: a byte-mode pipe with overlapped I/O, so that every wait can also
// end on a close from another thread or on the read time-out. Its access list admits
// the system, the administrators and the account the service runs as, and no one
// else; remote clients are refused. A client checks who owns the pipe it reached.
#include "platform/pipe.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <vector>

#include "platform/windows/win.h"

namespace k7::platform {

namespace {

constexpr std::wstring_view kPipePrefix = L"\\\\.\\pipe\\";
// Room for the largest frame (64 KiB): a client's whole-frame write is taken even when
// the service ends the connection over it, as a socket's buffer takes it on Linux.
constexpr DWORD kBufferSize = 64 * 1024;
// How long a client waits for a free instance when all are busy (one is made ready
// again right after each accept, so a live server frees one within moments).
constexpr DWORD kDialWaitMs = 2000;

// "\\.\pipe\" in any letter case, and a name after it.
bool isPipeName(std::wstring_view name) {
  if (name.size() <= kPipePrefix.size()) return false;
  for (size_t i = 0; i < kPipePrefix.size(); ++i) {
    wchar_t c = name[i];
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != kPipePrefix[i]) return false;
  }
  return true;
}

Result<std::wstring> widePipeName(std::string_view name) {
  auto w = win::Wide(name);
  if (!w.ok()) return w.error();
  if (!isPipeName(*w)) {
    return Error::Code(fmt::format("{}: not a pipe name (\\\\.\\pipe\\NAME)", name), "os", ERROR_BAD_PATHNAME,
                       ERROR_BAD_PATHNAME);
  }
  return std::move(*w);
}

Result<win::Handle> newEvent() {
  win::Handle e(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!e.valid()) return win::WinError("create", "event", ::GetLastError());
  return e;
}

// Waits for an overlapped operation on `h` until it completes, `cancel` is signalled
// or `timeoutMs` passes. Returns the wait's outcome; in every case but completion the
// operation is cancelled and has ended when this returns (the OVERLAPPED may go).
enum class Wait { kDone, kCancelled, kTimedOut };
Wait waitOverlapped(HANDLE h, OVERLAPPED& ov, HANDLE cancel, DWORD timeoutMs) {
  HANDLE events[2] = {ov.hEvent, cancel};
  DWORD r = ::WaitForMultipleObjects(2, events, FALSE, timeoutMs);
  if (r == WAIT_OBJECT_0) return Wait::kDone;
  ::CancelIoEx(h, &ov);
  DWORD ignored = 0;
  // Waits for the cancelled operation to end; it may have completed meanwhile.
  if (::GetOverlappedResult(h, &ov, &ignored, TRUE) || ::GetLastError() != ERROR_OPERATION_ABORTED) {
    return Wait::kDone;
  }
  return r == WAIT_TIMEOUT ? Wait::kTimedOut : Wait::kCancelled;
}

// Anyone may create a pipe under a name nobody holds: while the service is down, a
// local user could take its name and collect sign-in exchanges (enough to guess a
// password offline). The service's pipe is owned by the system, the administrators or
// the account the service runs as; a client takes a pipe owned by one of those or by
// its own account, and no other.
Error checkPipeOwner(HANDLE pipe, const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return win::WinError("dial: owner of", path, rc);
  std::unique_ptr<void, decltype(&::LocalFree)> hold(sd, &::LocalFree);
  auto ownerText = [&]() -> std::string {
    LPWSTR text = nullptr;
    if (!owner || !::ConvertSidToStringSidW(owner, &text)) return "nobody";
    std::unique_ptr<void, decltype(&::LocalFree)> holdText(text, &::LocalFree);
    return win::Narrow(text).value_or("?");
  };
  auto trusted = win::IsServiceOwner(owner);
  if (!trusted.ok()) return trusted.error();
  if (*trusted) return {};
  return Error::Code(fmt::format("dial {}: the pipe belongs to {}, not to the system, the administrators or this "
                                 "account",
                                 path, ownerText()),
                     "os", ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED);
}

// The access list of every instance: full access for the local system, the
// administrators and the account this process runs as, by SID, nothing for anyone else.
class PipeSecurity {
 public:
  static Result<std::unique_ptr<PipeSecurity>> Make() {
    std::unique_ptr<PipeSecurity> s(new PipeSecurity());
    auto system = win::WellKnownSid(WinLocalSystemSid);
    if (!system.ok()) return system.error();
    auto admins = win::WellKnownSid(WinBuiltinAdministratorsSid);
    if (!admins.ok()) return admins.error();
    auto user = win::ProcessUserSid();
    if (!user.ok()) return user.error();
    s->system_ = std::move(*system);
    s->admins_ = std::move(*admins);
    s->user_ = std::move(*user);

    std::vector<PSID> sids = {s->system_.data(), s->admins_.data()};
    // A service running as the system itself needs no second entry.
    if (!::EqualSid(s->user_.data(), s->system_.data()) && !::EqualSid(s->user_.data(), s->admins_.data())) {
      sids.push_back(s->user_.data());
    }
    DWORD aclSize = sizeof(ACL);
    for (PSID sid : sids) aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
    s->acl_.resize((aclSize + sizeof(DWORD) - 1) & ~(sizeof(DWORD) - 1));
    auto* acl = reinterpret_cast<ACL*>(s->acl_.data());
    if (!::InitializeAcl(acl, static_cast<DWORD>(s->acl_.size()), ACL_REVISION)) {
      return win::WinError("pipe security", "access list", ::GetLastError());
    }
    for (PSID sid : sids) {
      if (!::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid)) {
        return win::WinError("pipe security", "access entry", ::GetLastError());
      }
    }
    // Owned by this process's account, stated rather than left to the token's default
    // (which Wine does not record): clients check the owner before they trust the pipe.
    if (!::InitializeSecurityDescriptor(&s->sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&s->sd_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorOwner(&s->sd_, s->user_.data(), FALSE)) {
      return win::WinError("pipe security", "descriptor", ::GetLastError());
    }
    s->sa_.nLength = sizeof(s->sa_);
    s->sa_.lpSecurityDescriptor = &s->sd_;
    s->sa_.bInheritHandle = FALSE;
    return s;
  }
  SECURITY_ATTRIBUTES* attributes() { return &sa_; }

 private:
  PipeSecurity() = default;
  std::vector<BYTE> system_, admins_, user_, acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
};

class PipeConn final : public PipeConnection {
 public:
  PipeConn(win::Handle pipe, std::string name, win::Handle readEvent, win::Handle writeEvent, win::Handle cancel)
      : pipe_(std::move(pipe)),
        name_(std::move(name)),
        readEvent_(std::move(readEvent)),
        writeEvent_(std::move(writeEvent)),
        cancel_(std::move(cancel)) {}
  ~PipeConn() override { (void)Close(); }

  static Result<std::unique_ptr<PipeConnection>> Make(win::Handle pipe, std::string name) {
    auto r = newEvent();
    if (!r.ok()) return r.error();
    auto w = newEvent();
    if (!w.ok()) return w.error();
    auto c = newEvent();
    if (!c.ok()) return c.error();
    return std::unique_ptr<PipeConnection>(
        new PipeConn(std::move(pipe), std::move(name), std::move(*r), std::move(*w), std::move(*c)));
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!begin()) return win::WinError("read", name_, ERROR_INVALID_HANDLE);
    Result<size_t> out = read(buf);
    end();
    return out;
  }

  Error Write(std::span<const uint8_t> data) override {
    if (!begin()) return win::WinError("write", name_, ERROR_INVALID_HANDLE);
    Error err = write(data);
    end();
    return err;
  }

  // A byte pipe has no half close: ending only this side's sending is not possible, and
  // closing the whole connection would break the peer's answer. Say so instead.
  Error CloseWrite() override {
    return Error::Code(fmt::format("close write {}: a Windows pipe has no half close", name_), "os",
                       ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED);
  }

  Error Close() override {
    std::lock_guard g(mu_);
    if (closed_) return {};
    closed_ = true;
    // An operation under way on another thread ends at once and closes the handle.
    ::SetEvent(cancel_.get());
    if (active_ == 0) pipe_.reset();
    return {};
  }

  Error SetReadTimeout(Duration timeout) override {
    std::lock_guard g(mu_);
    timeoutMs_ = toMs(timeout);
    return {};
  }

  Error SetWriteTimeout(Duration timeout) override {
    std::lock_guard g(mu_);
    writeTimeoutMs_ = toMs(timeout);
    return {};
  }

  PipePeer Peer() const override {
    PipePeer peer;
    ULONG pid = 0;
    // The server's end names its client, the client's end its server.
    if (::GetNamedPipeClientProcessId(pipe_.get(), &pid) && pid != ::GetCurrentProcessId()) {
      peer.process = pid;
    } else if (::GetNamedPipeServerProcessId(pipe_.get(), &pid)) {
      peer.process = pid;
    }
    return peer;
  }

 private:
  bool begin() {
    std::lock_guard g(mu_);
    if (closed_ || !pipe_.valid()) return false;
    ++active_;
    return true;
  }
  void end() {
    std::lock_guard g(mu_);
    if (--active_ == 0 && closed_) pipe_.reset();
  }
  // Close has begun on another thread.
  bool closing() const { return ::WaitForSingleObject(cancel_.get(), 0) == WAIT_OBJECT_0; }
  DWORD timeout() {
    std::lock_guard g(mu_);
    return timeoutMs_;
  }
  DWORD writeTimeout() {
    std::lock_guard g(mu_);
    return writeTimeoutMs_;
  }
  static DWORD toMs(Duration timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    return ms <= 0 ? INFINITE : static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
  }

  Result<size_t> read(std::span<uint8_t> buf) {
    if (buf.empty()) return size_t{0};
    const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
    for (;;) {
      if (closing()) return win::WinError("read", name_, ERROR_OPERATION_ABORTED);
      OVERLAPPED ov{};
      ov.hEvent = readEvent_.get();
      ::ResetEvent(ov.hEvent);
      DWORD n = 0;
      BOOL ok = ::ReadFile(pipe_.get(), buf.data(), want, nullptr, &ov);
      DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
      if (!ok && err == ERROR_IO_PENDING) {
        switch (waitOverlapped(pipe_.get(), ov, cancel_.get(), timeout())) {
          case Wait::kDone:
            break;
          case Wait::kTimedOut:
            return ErrPipeTimeout();
          case Wait::kCancelled:
            return win::WinError("read", name_, ERROR_OPERATION_ABORTED);
        }
      } else if (!ok && err != ERROR_MORE_DATA) {
        return readError(err);
      }
      if (!::GetOverlappedResult(pipe_.get(), &ov, &n, FALSE)) {
        err = ::GetLastError();
        if (err != ERROR_MORE_DATA) return readError(err);
      }
      // A zero-byte read is a zero-byte write of the peer, not the end: that is
      // reported as a broken pipe.
      if (n > 0) return static_cast<size_t>(n);
    }
  }

  Result<size_t> readError(DWORD err) {
    // The peer went away, cleanly or not: the end of its stream.
    if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA ||
        err == ERROR_HANDLE_EOF) {
      return size_t{0};
    }
    return win::WinError("read", name_, err);
  }

  Error write(std::span<const uint8_t> data) {
    while (!data.empty()) {
      if (closing()) return win::WinError("write", name_, ERROR_OPERATION_ABORTED);
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
      OVERLAPPED ov{};
      ov.hEvent = writeEvent_.get();
      ::ResetEvent(ov.hEvent);
      DWORD n = 0;
      if (!::WriteFile(pipe_.get(), data.data(), chunk, nullptr, &ov)) {
        DWORD err = ::GetLastError();
        if (err != ERROR_IO_PENDING) return win::WinError("write", name_, err);
        switch (waitOverlapped(pipe_.get(), ov, cancel_.get(), writeTimeout())) {
          case Wait::kDone:
            break;
          case Wait::kTimedOut:
            return ErrPipeTimeout();
          case Wait::kCancelled:
            return win::WinError("write", name_, ERROR_OPERATION_ABORTED);
        }
      }
      if (!::GetOverlappedResult(pipe_.get(), &ov, &n, FALSE)) {
        return win::WinError("write", name_, ::GetLastError());
      }
      data = data.subspan(n);
    }
    return {};
  }

  win::Handle pipe_;
  std::string name_;
  win::Handle readEvent_, writeEvent_, cancel_;
  std::mutex mu_;
  bool closed_ = false;
  int active_ = 0;
  DWORD timeoutMs_ = INFINITE;
  DWORD writeTimeoutMs_ = INFINITE;
};

}  // namespace

struct PipeListener::Impl {
  std::wstring name;
  std::unique_ptr<PipeSecurity> security;
  // The instance waiting for the next client, when no Accept holds it.
  win::Handle pending;
  // Signalled by Close: every waiting Accept ends.
  win::Handle cancel;
  int accepting = 0;
  std::condition_variable idle;

  Result<win::Handle> NewInstance(bool first, const std::string& path) {
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    win::Handle h(::CreateNamedPipeW(name.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0,
                                     security->attributes()));
    if (!h.valid()) {
      DWORD err = ::GetLastError();
      // Another server (this process or another) holds the name: the first-instance
      // flag is refused with "access denied".
      if (first && (err == ERROR_ACCESS_DENIED || err == ERROR_PIPE_BUSY)) {
        return Wrapf(ErrPipeBusy(), "listen {}: {}", path, ErrPipeBusy());
      }
      return win::WinError("listen", path, err);
    }
    return h;
  }
};

PipeListener::PipeListener() : impl_(std::make_unique<Impl>()) {}

std::string PipePath(std::string_view name) { return std::string(name); }

Result<std::unique_ptr<PipeListener>> PipeListener::Listen(std::string_view name) {
  std::unique_ptr<PipeListener> l(new PipeListener());
  l->path_ = PipePath(name);
  auto wide = widePipeName(name);
  if (!wide.ok()) return Wrapf(wide.error(), "listen: {}", wide.error());
  l->impl_->name = std::move(*wide);
  auto security = PipeSecurity::Make();
  if (!security.ok()) return security.error();
  l->impl_->security = std::move(*security);
  auto cancel = newEvent();
  if (!cancel.ok()) return cancel.error();
  l->impl_->cancel = std::move(*cancel);
  auto first = l->impl_->NewInstance(true, l->path_);
  if (!first.ok()) return first.error();
  // The first-instance flag refuses a served name; where a system lets the call through
  // anyway (Wine does), the instances already there give the other server away.
  DWORD instances = 0;
  if (::GetNamedPipeHandleStateW(first->get(), nullptr, &instances, nullptr, nullptr, nullptr, 0) && instances > 1) {
    return Wrapf(ErrPipeBusy(), "listen {}: {}", l->path_, ErrPipeBusy());
  }
  l->impl_->pending = std::move(*first);
  return l;
}

PipeListener::~PipeListener() { (void)Close(); }

Result<std::unique_ptr<PipeConnection>> PipeListener::Accept() {
  // Holds the instance; when it goes, the instance is closed first, then Close learns
  // that this Accept holds nothing any more.
  struct Turn {
    PipeListener* l;
    win::Handle inst;
    ~Turn() {
      inst.reset();
      std::lock_guard g(l->mu_);
      if (--l->impl_->accepting == 0) l->impl_->idle.notify_all();
    }
  };
  std::unique_ptr<Turn> turn;
  {
    std::lock_guard g(mu_);
    if (closed_) return ErrPipeClosed();
    ++impl_->accepting;
    turn.reset(new Turn{this, std::move(impl_->pending)});
  }
  win::Handle& inst = turn->inst;
  if (!inst.valid()) {
    // Another Accept took the waiting instance, or making it failed last time.
    auto made = impl_->NewInstance(false, path_);
    if (!made.ok()) return made.error();
    inst = std::move(*made);
  }
  auto event = newEvent();
  if (!event.ok()) return event.error();
  {
    OVERLAPPED ov{};
    ov.hEvent = event->get();
    ::ResetEvent(ov.hEvent);
    DWORD err = ::ConnectNamedPipe(inst.get(), &ov) ? ERROR_SUCCESS : ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      if (waitOverlapped(inst.get(), ov, impl_->cancel.get(), INFINITE) != Wait::kDone) return ErrPipeClosed();
      DWORD ignored = 0;
      err = ::GetOverlappedResult(inst.get(), &ov, &ignored, FALSE) ? ERROR_SUCCESS : ::GetLastError();
    }
    // ERROR_NO_DATA: the client came and already closed its end; what it wrote is still
    // there to be read before the end of its stream.
    if (err != ERROR_SUCCESS && err != ERROR_PIPE_CONNECTED && err != ERROR_NO_DATA) {
      std::lock_guard g(mu_);
      if (closed_) return ErrPipeClosed();
      return win::WinError("accept", path_, err);
    }
  }
  {
    std::lock_guard g(mu_);
    if (closed_) return ErrPipeClosed();
  }
  // The next client's instance, made while this one still holds the name.
  auto next = impl_->NewInstance(false, path_);
  {
    std::lock_guard g(mu_);
    if (next.ok() && !closed_ && !impl_->pending.valid()) impl_->pending = std::move(*next);
  }
  return PipeConn::Make(std::move(inst), path_);
}

Error PipeListener::Close() {
  std::unique_lock g(mu_);
  if (closed_) return {};
  closed_ = true;
  if (impl_->cancel.valid()) ::SetEvent(impl_->cancel.get());
  impl_->pending.reset();
  // A waiting Accept ends at once; once it has closed its instance the name is free
  // (connections already accepted keep theirs until they are closed).
  impl_->idle.wait(g, [this] { return impl_->accepting == 0; });
  return {};
}

Result<std::unique_ptr<PipeConnection>> DialPipe(std::string_view name) {
  const std::string path = PipePath(name);
  auto wide = widePipeName(name);
  if (!wide.ok()) return Wrapf(wide.error(), "dial: {}", wide.error());
  const ULONGLONG deadline = ::GetTickCount64() + kDialWaitMs;
  for (;;) {
    // Identification only: the server may learn who connects, never act as the client.
    // READ_CONTROL: the owner is read before anything is sent.
    win::Handle h(::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (h.valid()) {
      if (Error err = checkPipeOwner(h.get(), path)) return err;
      return PipeConn::Make(std::move(h), path);
    }
    DWORD err = ::GetLastError();
    const ULONGLONG now = ::GetTickCount64();
    if (err != ERROR_PIPE_BUSY || now >= deadline) return win::WinError("dial", path, err);
    // All instances are taken: wait for one, then race for it again.
    if (!::WaitNamedPipeW(wide->c_str(), static_cast<DWORD>(deadline - now))) {
      DWORD werr = ::GetLastError();
      if (werr != ERROR_SEM_TIMEOUT && werr != ERROR_PIPE_BUSY) return win::WinError("dial", path, werr);
    }
  }
}

}  // namespace k7::platform
